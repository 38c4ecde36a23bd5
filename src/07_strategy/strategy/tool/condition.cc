/*
 * Decodes, validates and evaluates the comparison of a tool's value with a target that is fixed or
 * read from market data. Condition::FromJSON picks an extractor by the type text; the other
 * Condition methods hand their work to that extractor, and Eval compares the value with the target
 * it extracts. The limits for validation come from a table built on first use and not changed
 * afterwards. Evaluation leaves a report, which can be published to a context, written as JSON and
 * read back. Decoding lets an unknown type or operator through, so Validate belongs between
 * decoding and Eval.
 */
#include "07_strategy/strategy/tool/condition.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/validation/error_object.h"
#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/text.h"
#include "07_strategy/strategy/tool/kind_support.h"
#include "07_strategy/strategy/tool/kinds.h"

namespace qv::tool {

namespace jr = stratutil::jsonread;
namespace v = validation;
using chartutil::CandleField;
using chartutil::TickerField;

const qv::Error ErrInvalidDecimalType = qv::NewError("invalid decimal type");
const qv::Error ErrInvalidConditionType = qv::NewError("invalid condition type");

// ---- operators ----

namespace {

// One row ties an operator to its three accepted spellings. ConditionOperatorText writes the first
// of them, so changing that one changes stored JSON. Spellings must be lower case, because the
// parser compares them with text already lowered.
struct OperatorWords {
  ConditionOperator op;
  std::string_view written;
  std::string_view symbol;
  std::string_view short_form;
};

constexpr OperatorWords kOperators[] = {
    {ConditionOperator::kEqual, "equal", "==", "eq"},
    {ConditionOperator::kGreaterThan, "greater-than", ">", "gt"},
    {ConditionOperator::kGreaterThanOrEqual, "greater-than-or-equal", ">=", "ge"},
    {ConditionOperator::kLessThan, "less-than", "<", "lt"},
    {ConditionOperator::kLessThanOrEqual, "less-than-or-equal", "<=", "le"},
    {ConditionOperator::kNotEqual, "not-equal", "!=", "ne"},
};

}  // namespace

ConditionOperator ParseConditionOperator(std::string_view text) {
  // Normalising first lets the loop compare exactly: " GT " becomes "gt" and matches the short
  // form of kGreaterThan.
  const std::string word = stratutil::Keyword(text);
  for (const OperatorWords& w : kOperators) {
    if (word == w.written || word == w.symbol || word == w.short_form) return w.op;
  }
  return ConditionOperator::kUnset;
}

std::string_view ConditionOperatorText(ConditionOperator op) {
  for (const OperatorWords& w : kOperators) {
    if (w.op == op) return w.written;
  }
  return {};
}

bool Compare(ConditionOperator op, const Decimal& v, const Decimal& t) {
  // The sign of c places v relative to t, with v on the left: for v = 30 and t = 70 it is
  // negative, so less-than and not-equal hold and greater-than does not.
  const int c = v.Cmp(t);
  switch (op) {
    case ConditionOperator::kEqual:
      return c == 0;
    case ConditionOperator::kGreaterThan:
      return c > 0;
    case ConditionOperator::kGreaterThanOrEqual:
      return c >= 0;
    case ConditionOperator::kLessThan:
      return c < 0;
    case ConditionOperator::kLessThanOrEqual:
      return c <= 0;
    case ConditionOperator::kNotEqual:
      return c != 0;
    // An unset operator makes the comparison false whatever the values, even for equal ones, so a
    // condition that skipped validation yields a false result rather than a true one.
    default:
      return false;
  }
}

// ---- ranges and limits ----

NullDecimalRange NullDecimalRange::New(std::string_view lower, std::string_view upper) {
  // Only the exact text "inf" opens a side; any other spelling goes to MustParse as a number. A
  // range open on both sides is still valid, which differs from the zero record: the extractors'
  // Validate looks at the multiplier's valid flag to decide whether multiply may be used at all.
  NullDecimalRange r;
  r.valid = true;
  r.minInf = lower == "inf";
  if (!r.minInf) r.min = Decimal::MustParse(lower);
  r.maxInf = upper == "inf";
  if (!r.maxInf) r.max = Decimal::MustParse(upper);
  return r;
}

qv::Error NullDecimalRange::ValidateInput(const v::Value& value) const {
  // The value may be the decimal itself or something that leads to one, so the direct read is
  // tried first and the indirect one second. A null leaves d unset and ends in the type error
  // below.
  const Decimal* d = value.As<Decimal>();
  if (d == nullptr) {
    auto [target, null] = v::Indirect(value);
    if (!null) d = target.As<Decimal>();
  }
  if (d == nullptr) return ErrInvalidDecimalType;
  // Tested after the type, so an unset range still refuses a value that is not a decimal.
  if (!valid) return {};
  // Both bounds are inclusive: with 0 to 100, the values 0 and 100 pass, while 100.01 fails with
  // 100 as the threshold in the message.
  if (!minInf && d->Cmp(min) < 0) {
    return v::ErrMinGreaterEqualThanRequired.SetParams({{"threshold", min}});
  }
  if (!maxInf && d->Cmp(max) > 0) {
    return v::ErrMaxLessEqualThanRequired.SetParams({{"threshold", max}});
  }
  return {};
}

namespace {

// Arrays, not vectors: the limits may be asked for during start-up, before
// dynamically initialised objects of this file exist.
constexpr CandleField kAllCandleFields[] = {CandleField::kOpen,   CandleField::kHigh,
                                            CandleField::kLow,    CandleField::kClose,
                                            CandleField::kVolume, CandleField::kTypicalPrice};
constexpr TickerField kAllTickerFields[] = {TickerField::kLast,          TickerField::kAsk,
                                            TickerField::kBid,           TickerField::kChange,
                                            TickerField::kPercentChange, TickerField::kVolume};
// Leaves out kChange and kPercentChange, so limits built from this list refuse a target on either.
// In the table below, kTicker is the kind that gets the full list instead.
constexpr TickerField kPriceTickerFields[] = {TickerField::kAsk, TickerField::kBid,
                                              TickerField::kLast, TickerField::kVolume};

// Every target type, a constant from 0 up, and market fields with an open
// additive change or a multiplier from 0 up.
ConditionTargetLimits MarketLimits(std::span<const TickerField> ticker_fields) {
  // Both multiplier ranges are set, which is what permits multiply for these targets. The candle
  // offset limit stays unset, so its minimum falls back to 0 in the candle extractor's Validate.
  ConditionTargetLimits l;
  l.types = {std::string(kTargetConstant), std::string(kTargetTicker), std::string(kTargetCandle)};
  l.constant.units = NullDecimalRange::New("0", "inf");
  l.ticker.fields.assign(ticker_fields.begin(), ticker_fields.end());
  l.ticker.unitChange = NullDecimalRange::New("inf", "inf");
  l.ticker.multiplier = NullDecimalRange::New("0", "inf");
  l.candle.fields.assign(std::begin(kAllCandleFields), std::end(kAllCandleFields));
  l.candle.unitChange = NullDecimalRange::New("inf", "inf");
  l.candle.multiplier = NullDecimalRange::New("0", "inf");
  return l;
}

// Constant targets alone, within units.
ConditionTargetLimits ConstantLimits(NullDecimalRange units) {
  // The ticker and candle parts stay at their zero state: no admitted fields and no valid
  // multiplier range.
  ConditionTargetLimits l;
  l.types = {std::string(kTargetConstant)};
  l.constant.units = units;
  return l;
}

const std::map<std::string_view, ConditionTargetLimits>& LimitsTable() {
  // A function-local static is built on the first call, once even with concurrent callers, so
  // other files can ask for limits during start-up. The map is allocated and not freed, so it also
  // stays usable while the program shuts down. Its keys are views, so the kind texts must outlive
  // it.
  static const auto* table = [] {
    auto* t = new std::map<std::string_view, ConditionTargetLimits>();
    const ConditionTargetLimits overlay = MarketLimits(kPriceTickerFields);
    for (std::string_view k :
         {kind::kSMA, kind::kWMA, kind::kEMA, kind::kDEMA, kind::kHMA, kind::kBB, kind::kCandle}) {
      // emplace keeps an existing entry, so a kind listed in two groups would silently retain the
      // limits of the first.
      t->emplace(k, overlay);
    }
    t->emplace(kind::kTicker, MarketLimits(kAllTickerFields));
    const ConditionTargetLimits from_zero = ConstantLimits(NullDecimalRange::New("0", "inf"));
    t->emplace(kind::kPosition, from_zero);
    t->emplace(kind::kTelegramMatcher, from_zero);
    t->emplace(kind::kOrderMatcher, from_zero);
    // The stochastic oscillator admits constants alone, like the other
    // oscillators: a ticker or candle target could never name a field it
    // admits, so it is refused by its type rather than by its field.
    const ConditionTargetLimits percent = ConstantLimits(NullDecimalRange::New("0", "100"));
    for (std::string_view k : {kind::kRSI, kind::kStoch, kind::kStochRSI, kind::kAroon}) {
      t->emplace(k, percent);
    }
    // These indicators can fall below zero and have no fixed ceiling, so neither side is bounded.
    // The range is still set and refuses a value that is not a decimal.
    const ConditionTargetLimits open = ConstantLimits(NullDecimalRange::New("inf", "inf"));
    for (std::string_view k : {kind::kCCI, kind::kROC, kind::kMACD}) t->emplace(k, open);
    return t;
  }();
  return *table;
}

}  // namespace

const ConditionTargetLimits* ConditionLimitsOf(std::string_view kind) {
  // The table is not modified after it is built, so the returned pointer stays valid for the rest
  // of the program and callers need not copy the record.
  const auto& table = LimitsTable();
  auto it = table.find(kind);
  return it == table.end() ? nullptr : &it->second;
}

const ConditionTargetLimits& OrderMatcherFilterLimits() {
  static const ConditionTargetLimits limits = MarketLimits(kPriceTickerFields);
  return limits;
}

// ---- target reports ----

void ConditionTargetReport::UpdateContext(const stratutil::ContextConfig& config,
                                          std::string_view prefix,
                                          const stratutil::ContextSetter& setter) const {
  if (!has_values) return;
  std::string key(prefix);
  key += ".value";
  config.Add(setter, key, Value);
  // Cuts the key back to the prefix so that one string serves both entries: "rsi.value" becomes
  // "rsi" and then "rsi.target".
  key.resize(prefix.size());
  key += ".target";
  config.Add(setter, key, Target);
}

// ---- targets ----

namespace {

// For a value of 200 and a change of 1.5, adding gives 201.5 and multiplying gives 300. A zero
// change leaves the value as it is when added, but turns the target into 0 when multiplied.
Decimal Shifted(const Decimal& value, bool multiply, const Decimal& change) {
  return multiply ? value * change : value + change;
}

// The rules of a target's change: the multiplier's range with multiply,
// else the additive change's.
v::Rule ChangeRule(bool multiply, const NullDecimalRange& unit_change,
                   const NullDecimalRange& multiplier) {
  // Copied into the lambda by value, because the rule is run after this function has returned.
  // Multiply is settled when the rule is built, not when it runs.
  NullDecimalRange range = multiply ? multiplier : unit_change;
  return v::By([range](const v::Value& value) { return range.ValidateInput(value); });
}

template <class Field>
v::InRule FieldsIn(const std::vector<Field>& fields) {
  std::vector<v::Any> elements;
  elements.reserve(fields.size());
  for (Field f : fields) elements.emplace_back(f);
  return v::InRule(std::move(elements), v::ErrInInvalid);
}

v::Rule RangeRule(const NullDecimalRange& range) {
  return v::By([range](const v::Value& value) { return range.ValidateInput(value); });
}

}  // namespace

// Leaves the input alone and cannot fail. The default report has has_values false, which keeps the
// constant out of both the published context and the report's JSON.
Result<ConditionTargetExtractor::Extraction> ConditionConstantExtractor::Extract(Input&) const {
  return Extraction{ConditionTargetReport{}, Target};
}

qv::Error ConditionConstantExtractor::Validate(const ConditionTargetLimits& limits) const {
  return v::ValidateStruct(this, v::Field(&Target, v::Required, RangeRule(limits.constant.units)));
}

qv::Error ConditionConstantExtractor::MarshalMembers(nlohmann::ordered_json& out) const {
  // Written as text to keep the exact decimal digits, which a JSON number could lose when read as
  // a binary floating-point value.
  out["target"] = Target.String();
  return {};
}

qv::Error ConditionCandleExtractor::Bind(stratutil::BindInput& in) const {
  in.SubscribeCandle();
  return {};
}

Result<ConditionTargetExtractor::Extraction> ConditionCandleExtractor::Extract(Input& in) const {
  // Validation refuses negative offsets; a record that skipped it must
  // still not read outside the candles.
  if (Offset < 0) return Fail(errutil::NewStatus(400, "invalid candle offset"));
  // Saturated: the largest offset asks for more candles than any market has.
  const int64_t need = support::CountPlus(Offset, 1);
  auto candles = in.Candles(need);
  if (!candles) return Fail(candles.error());
  const int64_t count = static_cast<int64_t>(candles->size());
  // Together with the offset check above, this guarantees that the index below lies inside the
  // span: count is at least Offset + 1, so count - 1 - Offset is not negative.
  if (count < need) return Fail(ErrNotEnoughCandles);
  // Indexes back from the end of what was received, not from need, because the input may hand over
  // more candles than were asked for. With 5 candles and Offset 2 the index is 5 - 1 - 2 = 2, two
  // places before the newest at index 4.
  const Decimal value = chartutil::Extract(Field, (*candles)[count - 1 - Offset]);
  const Decimal target = Shifted(value, Multiply, Change);
  // The report keeps the raw field value beside the shifted target for display; the separate
  // second member is what Eval compares with.
  return Extraction{ConditionTargetReport{true, value, target}, target};
}

void ConditionCandleExtractor::PrepareExec(InputState& state) const {
  // The same count that Extract demands as need. Change the two together, or a run could be
  // prepared with fewer candles than Extract accepts.
  state.SetCandleCount(support::CountPlus(Offset, 1));
}

qv::Error ConditionCandleExtractor::Validate(const ConditionTargetLimits& limits) const {
  const ConditionCandleLimits& l = limits.candle;
  // The kind's limit can raise the minimum but not lower it below zero: unset or -3 gives 0, and 5
  // gives 5.
  const int64_t min_offset = std::max<int64_t>(0, l.offset.value_or(0));
  // Multiply must be left false when the limits set no multiplier range, and it also selects the
  // range for Change. Under the market limits a change of -5 passes as an addition but fails as a
  // multiplier, whose range starts at 0.
  return v::ValidateStruct(this, v::Field(&Field, v::Required, FieldsIn(l.fields)),
                           v::Field(&Offset, v::Min(min_offset)),
                           v::Field(&Multiply, v::Empty.When(!l.multiplier.valid)),
                           v::Field(&Change, ChangeRule(Multiply, l.unitChange, l.multiplier)));
}

qv::Error ConditionCandleExtractor::MarshalMembers(nlohmann::ordered_json& out) const {
  // Looked up before anything is written, so a field without a text form fails with out still
  // unchanged.
  Result<std::string_view> field = chartutil::MarshalText(Field);
  if (!field) return field.error();
  out["change"] = Change.String();
  out["field"] = *field;
  out["multiply"] = Multiply;
  out["offset"] = Offset;
  return {};
}

qv::Error ConditionTickerExtractor::Bind(stratutil::BindInput& in) const {
  in.SubscribeTicker();
  return {};
}

Result<ConditionTargetExtractor::Extraction> ConditionTickerExtractor::Extract(Input& in) const {
  // The ticker is not declared in PrepareExec; it is requested here, at evaluation, and a failure
  // to get it is passed on unchanged.
  auto ticker = in.Ticker();
  if (!ticker) return Fail(ticker.error());
  const Decimal value = chartutil::Extract(Field, *ticker);
  const Decimal target = Shifted(value, Multiply, Change);
  return Extraction{ConditionTargetReport{true, value, target}, target};
}

qv::Error ConditionTickerExtractor::Validate(const ConditionTargetLimits& limits) const {
  const ConditionTickerLimits& l = limits.ticker;
  // The same checks as for a candle target, less the offset. The admitted fields depend on the
  // kind: percent change passes for kTicker but is refused for kSMA.
  return v::ValidateStruct(this, v::Field(&Field, v::Required, FieldsIn(l.fields)),
                           v::Field(&Multiply, v::Empty.When(!l.multiplier.valid)),
                           v::Field(&Change, ChangeRule(Multiply, l.unitChange, l.multiplier)));
}

qv::Error ConditionTickerExtractor::MarshalMembers(nlohmann::ordered_json& out) const {
  Result<std::string_view> field = chartutil::MarshalText(Field);
  if (!field) return field.error();
  out["change"] = Change.String();
  out["field"] = *field;
  out["multiply"] = Multiply;
  return {};
}

// ---- the condition ----

qv::Result<Condition> Condition::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("condition"));
  Condition c;
  if (qv::Error err = jr::ReadString(j, "type", &c.Type)) return Fail(err);
  // Without the key the operator stays unset. A value that is not a string fails decoding at once,
  // whereas an unknown word is stored as unset and left for Validate to refuse.
  if (const nlohmann::json* op = jr::Find(j, "operator")) {
    if (!op->is_string()) return Fail(jr::AtKey(j, "operator", jr::Invalid("operator")));
    c.Operator = ParseConditionOperator(op->get_ref<const std::string&>());
  }
  // Each branch fills its extractor through a mutable pointer and then stores it as a pointer to
  // const. Copies of the condition share that one extractor, so it must not change after decoding.
  if (c.Type == kTargetConstant) {
    auto t = std::make_shared<ConditionConstantExtractor>();
    if (qv::Error err = jr::ReadDecimal(j, "target", &t->Target)) return Fail(err);
    c.target = std::move(t);
  } else if (c.Type == kTargetCandle) {
    auto t = std::make_shared<ConditionCandleExtractor>();
    // Members are read in a fixed order and the first failure is returned, so with both a bad
    // field and a bad offset the caller sees the field's error.
    if (qv::Error err = jr::ReadCandleField(j, "field", &t->Field)) return Fail(err);
    if (qv::Error err = jr::ReadInt64(j, "offset", &t->Offset)) return Fail(err);
    if (qv::Error err = jr::ReadBool(j, "multiply", &t->Multiply)) return Fail(err);
    if (qv::Error err = jr::ReadDecimal(j, "change", &t->Change)) return Fail(err);
    c.target = std::move(t);
  } else if (c.Type == kTargetTicker) {
    auto t = std::make_shared<ConditionTickerExtractor>();
    if (qv::Error err = jr::ReadTickerField(j, "field", &t->Field)) return Fail(err);
    if (qv::Error err = jr::ReadBool(j, "multiply", &t->Multiply)) return Fail(err);
    if (qv::Error err = jr::ReadDecimal(j, "change", &t->Change)) return Fail(err);
    c.target = std::move(t);
  }
  // An unknown type also arrives here, with Type kept and target null. That is why the methods
  // below test target before using it.
  return c;
}

qv::Error Condition::MarshalJSON(nlohmann::ordered_json& out) const {
  // The target's members and the condition's two, in alphabetical order.
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  if (target) {
    if (qv::Error err = target->MarshalMembers(members)) return err;
  }
  members["operator"] = ConditionOperatorText(Operator);
  members["type"] = Type;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sorted;
  sorted.reserve(members.size());
  for (auto it = members.begin(); it != members.end(); ++it) {
    sorted.emplace_back(it.key(), std::move(it.value()));
  }
  // ordered_json keeps insertion order, so the members have to be sorted and inserted anew. A
  // constant target starts as target, operator, type and ends as operator, target, type.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Replaced only once the target has been written without error, so a failure above leaves the
  // caller's object as it was.
  out = nlohmann::ordered_json::object();
  for (auto& [k, val] : sorted) out[k] = std::move(val);
  return {};
}

qv::Error Condition::Validate(const ConditionTargetLimits& limits) const {
  // Runs whether or not Type is admitted, so a single call reports the target's errors together
  // with the condition's own. A missing target adds no error here; the rule on Type refuses that
  // case.
  qv::Error target_err = target ? target->Validate(limits) : qv::Error();
  std::vector<v::Any> types;
  types.reserve(limits.types.size());
  for (const std::string& t : limits.types) types.emplace_back(t);
  qv::Error own = v::ValidateStruct(
      this, v::Field(&Type, v::Required, v::InRule(std::move(types), v::ErrInInvalid)),
      v::Field(&Operator, v::Required));
  return errutil::Combine({target_err, own});
}

qv::Error Condition::Bind(stratutil::BindInput& in) const {
  return target ? target->Bind(in) : qv::Error();
}

void Condition::PrepareExec(InputState& state) const {
  if (target) target->PrepareExec(state);
}

qv::Result<ConditionReport> Condition::Eval(Input& in, const Decimal& value) const {
  // Decoding accepts a type that names no target, so the null has to be caught here before the
  // call through the pointer.
  if (!target) return Fail(errutil::NewStatus(400, "invalid condition target"));
  Result<ConditionTargetExtractor::Extraction> got = target->Extract(in);
  if (!got) return Fail(got.error());
  ConditionReport r;
  // Moves the report alone; got->target is a separate member and is still intact for the
  // comparison below.
  r.target = std::move(got->report);
  r.Type = Type;
  // The tool's value is the left operand: 75 with greater-than and a target of 70 gives true. An
  // unset operator gives a false result here, not an error.
  r.Result = Compare(Operator, value, got->target);
  return r;
}

validation::Rule ConditionRule(const ConditionTargetLimits& limits) {
  return v::By([limits](const v::Value& value) -> qv::Error {
    const Condition* c = value.As<Condition>();
    // Like the decimal ranges, this accepts the condition itself or something leading to it; a
    // null falls through to the type error.
    if (c == nullptr) {
      auto [target, null] = v::Indirect(value);
      if (!null) c = target.As<Condition>();
    }
    if (c == nullptr) return ErrInvalidConditionType;
    return c->Validate(limits);
  });
}

// ---- condition reports ----

void ConditionReport::UpdateContext(const stratutil::ContextConfig& config, std::string_view prefix,
                                    const stratutil::ContextSetter& setter) const {
  // Set before the target publishes, so its keys share the default prefix. The target report has
  // no default of its own and would otherwise publish under ".value".
  if (prefix.empty()) prefix = "condition";
  if (target) target->UpdateContext(config, prefix, setter);
  if (!hide_result) {
    std::string key(prefix);
    key += ".result";
    config.Add(setter, key, Result);
  }
}

void ConditionReport::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  // Nothing is sorted here, so the order of these statements is the order of the keys; put a new
  // key at its alphabetical place.
  if (!hide_result) out["result"] = Result;
  if (target && target->has_values) out["target"] = target->Target.String();
  out["type"] = Type;
  if (target && target->has_values) out["value"] = target->Value.String();
}

qv::Result<ConditionReport> ConditionReport::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("condition"));
  // hide_result is not part of the JSON, so a report read back has it false even when the written
  // one was hidden.
  ConditionReport r;
  if (qv::Error err = jr::ReadString(j, "type", &r.Type)) return Fail(err);
  if (qv::Error err = jr::ReadBool(j, "result", &r.Result)) return Fail(err);
  if (r.Type == kTargetCandle || r.Type == kTargetTicker) {
    ConditionTargetReport t;
    // The flag is not stored either; it follows from the type, so both values are read for candle
    // and ticker reports.
    t.has_values = true;
    if (qv::Error err = jr::ReadDecimal(j, "value", &t.Value)) return Fail(err);
    if (qv::Error err = jr::ReadDecimal(j, "target", &t.Target)) return Fail(err);
    r.target = t;
  } else if (r.Type == kTargetConstant) {
    // A present but empty report, the same as Eval leaves for a constant. An unknown type leaves
    // the target absent instead.
    r.target = ConditionTargetReport{};
  }
  return r;
}

// ---- input repeater ----

Result<std::span<const chartutil::Candle>> ConditionInputRepeater::Candles(int64_t n) {
  // The first count decides for good: after a call with 3, a call with 10 gets the result of the
  // first, so callers must check the size, as the candle extractor does. A failure is kept too and
  // is not retried. The span is a view, so the candles it refers to must outlive this object's
  // use.
  if (!candles_) candles_ = in_.Candles(n);
  return *candles_;
}

Result<chartutil::Ticker> ConditionInputRepeater::Ticker() {
  // Keeping the result means that repeated evaluations in one run all compare against the same
  // ticker. A failed request is remembered in the same way and returned again.
  if (!ticker_) ticker_ = in_.Ticker();
  return *ticker_;
}

}  // namespace qv::tool
