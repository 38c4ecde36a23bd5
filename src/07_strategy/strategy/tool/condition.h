// Conditions: how most tools turn their value into a permit.
//
// A condition compares the tool's value v with a target t by an operator.
// The target is a constant, a field of the run's ticker, or a field of one
// of the run's candles (offset 0 the newest); the last two are shifted by
// an additive change (t = field + change) or, with multiply, scaled
// (t = field x change). Every tool kind admits its own target types and
// value ranges, handed to Validate as a ConditionTargetLimits record
// (ConditionLimitsOf gives each kind's).
//
// JSON: {"type": "constant" | "candle" | "ticker" (exactly as written),
// "operator": keyword, and the target's members}; keys are written in
// alphabetical order. An unknown "type" or operator text decodes (without
// a target, or with the unset operator) and is refused by Validate.
//
// A tool calls, over a configuration's life: ConditionFromJSON from its
// decoder; Validate from its Validate (through ConditionRule, the errors
// standing under the tool's key); Bind from Bind; PrepareExec from
// PrepareExec; Eval from Exec with its value; and the report's
// UpdateContext from its own report's UpdateContext.
//
// Thread safety: conditions are read-only after decoding; Eval keeps its
// state in the input and the report it returns.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_CONDITION_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_CONDITION_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "02_util/validation/rules.h"
#include "02_util/validation/value.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/tool/input.h"

namespace qv::tool {

// ---- operators ----

enum class ConditionOperator : uint32_t {
  kUnset = 0,
  kEqual = 1,               // "equal", "==", "eq"
  kGreaterThan = 2,         // "greater-than", ">", "gt"
  kGreaterThanOrEqual = 3,  // "greater-than-or-equal", ">=", "ge"
  kLessThan = 4,            // "less-than", "<", "lt"
  kLessThanOrEqual = 5,     // "less-than-or-equal", "<=", "le"
  kNotEqual = 6,            // "not-equal", "!=", "ne"
};

// The operator a text names (trimmed, lower-cased); kUnset for any other.
ConditionOperator ParseConditionOperator(std::string_view text);
// The written keyword; "" for kUnset and unknown values.
std::string_view ConditionOperatorText(ConditionOperator op);
// v op t by numeric value (1.50 equals 1.5); false for kUnset.
bool Compare(ConditionOperator op, const Decimal& v, const Decimal& t);

// ---- target types ----

inline constexpr std::string_view kTargetConstant = "constant";
inline constexpr std::string_view kTargetCandle = "candle";
inline constexpr std::string_view kTargetTicker = "ticker";

// ---- ranges and limits ----

// "invalid decimal type": a range applied to a value that is not a Decimal.
extern const qv::Error ErrInvalidDecimalType;
// "invalid condition type": a condition rule applied to another value.
extern const qv::Error ErrInvalidConditionType;

// An inclusive decimal range that may be open on either side; the zero
// record (valid false) checks nothing.
struct NullDecimalRange {
  Decimal min{};
  bool minInf = false;
  Decimal max{};
  bool maxInf = false;
  bool valid = false;

  // A set range from two bound texts: "inf" is unbounded on that side, any
  // other text a decimal constant of the program.
  static NullDecimalRange New(std::string_view lower, std::string_view upper);

  // ErrInvalidDecimalType for a non-decimal; then, when set, "must be no
  // less than {{.threshold}}" (min) or "must be no greater than
  // {{.threshold}}" (max), the lower bound checked first.
  qv::Error ValidateInput(const validation::Value& value) const;
};

struct ConditionConstantLimits {
  NullDecimalRange units;
};

struct ConditionTickerLimits {
  std::vector<chartutil::TickerField> fields;  // admitted fields
  NullDecimalRange unitChange;                 // an additive change
  NullDecimalRange multiplier;                 // a multiplying change
};

struct ConditionCandleLimits {
  std::vector<chartutil::CandleField> fields;
  // A minimum for the candle offset. Offsets below 0 are refused whatever
  // this holds: such a target cannot be read from the run's candles.
  std::optional<int64_t> offset;
  NullDecimalRange unitChange;
  NullDecimalRange multiplier;
};

struct ConditionTargetLimits {
  std::vector<std::string> types;  // admitted target types
  ConditionConstantLimits constant;
  ConditionTickerLimits ticker;
  ConditionCandleLimits candle;
};

// The limits a kind validates its condition with; null for kinds without a
// condition. For "order-matcher" this is its "condition"; its "filter" has
// OrderMatcherFilterLimits.
const ConditionTargetLimits* ConditionLimitsOf(std::string_view kind);
const ConditionTargetLimits& OrderMatcherFilterLimits();

// ---- target reports ----

// What a target leaves in the condition report: nothing for a constant, the
// field value read and the target after change for candle and ticker.
struct ConditionTargetReport {
  bool has_values = false;  // false: a constant target
  Decimal Value{};
  Decimal Target{};

  // Publishes prefix + ".value" and prefix + ".target" (only with values).
  void UpdateContext(const stratutil::ContextConfig& config, std::string_view prefix,
                     const stratutil::ContextSetter& setter) const;
};

// ---- targets ----

class ConditionTargetExtractor {
 public:
  struct Extraction {
    ConditionTargetReport report;
    Decimal target;
  };

  virtual ~ConditionTargetExtractor() = default;
  virtual qv::Error Bind(stratutil::BindInput& in) const = 0;
  virtual Result<Extraction> Extract(Input& in) const = 0;
  virtual void PrepareExec(InputState& state) const = 0;
  // A validation error map keyed by the target's JSON keys.
  virtual qv::Error Validate(const ConditionTargetLimits& limits) const = 0;
  // Adds the target's members to a condition's JSON object.
  virtual qv::Error MarshalMembers(nlohmann::ordered_json& out) const = 0;
};

struct ConditionConstantExtractor final : ConditionTargetExtractor {
  Decimal Target{};

  qv::Error Bind(stratutil::BindInput&) const override { return {}; }
  Result<Extraction> Extract(Input& in) const override;
  void PrepareExec(InputState&) const override {}
  qv::Error Validate(const ConditionTargetLimits& limits) const override;
  qv::Error MarshalMembers(nlohmann::ordered_json& out) const override;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Target", "target", &ConditionConstantExtractor::Target));
};

struct ConditionCandleExtractor final : ConditionTargetExtractor {
  chartutil::CandleField Field{};
  int64_t Offset = 0;
  bool Multiply = false;
  Decimal Change{};

  // Subscribes the symbol's candles.
  qv::Error Bind(stratutil::BindInput& in) const override;
  // Reads the candle Offset places before the newest.
  Result<Extraction> Extract(Input& in) const override;
  // Declares Offset + 1 candles.
  void PrepareExec(InputState& state) const override;
  qv::Error Validate(const ConditionTargetLimits& limits) const override;
  qv::Error MarshalMembers(nlohmann::ordered_json& out) const override;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Field", "field", &ConditionCandleExtractor::Field),
                     record::FieldDecl("Offset", "offset", &ConditionCandleExtractor::Offset),
                     record::FieldDecl("Multiply", "multiply", &ConditionCandleExtractor::Multiply),
                     record::FieldDecl("Change", "change", &ConditionCandleExtractor::Change));
};

struct ConditionTickerExtractor final : ConditionTargetExtractor {
  chartutil::TickerField Field{};
  bool Multiply = false;
  Decimal Change{};

  // Subscribes the symbol's ticker.
  qv::Error Bind(stratutil::BindInput& in) const override;
  // Asks the input for the ticker (on its own, apart from the tool).
  Result<Extraction> Extract(Input& in) const override;
  void PrepareExec(InputState&) const override {}
  qv::Error Validate(const ConditionTargetLimits& limits) const override;
  qv::Error MarshalMembers(nlohmann::ordered_json& out) const override;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Field", "field", &ConditionTickerExtractor::Field),
                     record::FieldDecl("Multiply", "multiply", &ConditionTickerExtractor::Multiply),
                     record::FieldDecl("Change", "change", &ConditionTickerExtractor::Change));
};

// ---- the condition and its report ----

// What one evaluation leaves: the target's report, the target type and the
// result. With hide_result set the result is neither written nor published.
struct ConditionReport {
  std::optional<ConditionTargetReport> target;  // none for an unknown type
  std::string Type{};
  bool Result = false;
  bool hide_result = false;

  // Publishes, under prefix ("condition" when empty): prefix.value and
  // prefix.target for a candle or ticker target, then prefix.result unless
  // hidden.
  void UpdateContext(const stratutil::ContextConfig& config, std::string_view prefix,
                     const stratutil::ContextSetter& setter) const;
  // Keys in alphabetical order: "result" (unless hidden), "target", "type",
  // "value" (the last three as the target has them).
  void MarshalJSON(nlohmann::ordered_json& out) const;
  // Reads "type" and "result", and "value" and "target" for "candle" and
  // "ticker" (400 "invalid <key>" for a member of the wrong kind).
  static qv::Result<ConditionReport> FromJSON(const nlohmann::json& j);
};

class Condition {
 public:
  // The target, absent when Type names no known target.
  std::shared_ptr<const ConditionTargetExtractor> target;
  std::string Type{};
  ConditionOperator Operator = ConditionOperator::kUnset;

  // Reads "type" (exactly as written) and "operator" (by keyword), then the
  // whole object again as the target "type" names. A member of the wrong
  // JSON kind fails with 400 "invalid <key>" (a candle or ticker field with
  // its field error); anything but an object with 400 "invalid condition".
  static qv::Result<Condition> FromJSON(const nlohmann::json& j);
  // Fails when a target member cannot be written (an unset field).
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const;

  // The target's errors and the condition's own ("type" required and one of
  // the admitted types, "operator" required), side by side in one map.
  qv::Error Validate(const ConditionTargetLimits& limits) const;
  qv::Error Bind(stratutil::BindInput& in) const;
  void PrepareExec(InputState& state) const;
  // Extracts the target and compares value with it. An extraction failure
  // is returned as it is; the comparison cannot fail.
  qv::Result<ConditionReport> Eval(Input& in, const Decimal& value) const;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Type", "type", &Condition::Type),
                     record::FieldDecl("Operator", "operator", &Condition::Operator));
};

// A validation rule for a tool's condition field: the condition's Validate
// with (a copy of) limits, or ErrInvalidConditionType for a value of another
// type.
validation::Rule ConditionRule(const ConditionTargetLimits& limits);

// ---- input repeater ----

// An Input for one tool run that asks the wrapped input once for candles
// (with the first count it is given) and once for the ticker, and answers
// every later call with the same result; all else passes through. The
// order matcher evaluates its filter on it once per order.
class ConditionInputRepeater final : public Input {
 public:
  explicit ConditionInputRepeater(Input& in) : in_(in) {}

  Result<exchutil::AccountInfo> AccountInfo() override { return in_.AccountInfo(); }
  Result<exchutil::Position> BasePosition() override { return in_.BasePosition(); }
  std::optional<stratutil::Value> CacheData(std::string_view ns, std::string_view key) override {
    return in_.CacheData(ns, key);
  }
  Result<std::span<const chartutil::Candle>> Candles(int64_t n) override;
  qv::Context Context() const override { return in_.Context(); }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override {
    return in_.ContextData(path);
  }
  Time ExecTime() const override { return in_.ExecTime(); }
  std::shared_ptr<httpclient::Client> HTTPClient() const override { return in_.HTTPClient(); }
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) override {
    return in_.Orders(options);
  }
  Result<exchutil::Position> QuotePosition() override { return in_.QuotePosition(); }
  void SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) override {
    in_.SetCacheData(ns, key, std::move(value));
  }
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override {
    in_.SetContextData(id, key, std::move(value));
  }
  asset::Symbol Symbol() const override { return in_.Symbol(); }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override { return in_.Telegram(); }
  Result<chartutil::Ticker> Ticker() override;
  std::string UniqueID(std::string_view text) const override { return in_.UniqueID(text); }

 private:
  Input& in_;
  std::optional<Result<std::span<const chartutil::Candle>>> candles_;
  std::optional<Result<chartutil::Ticker>> ticker_;
};

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_CONDITION_H_
