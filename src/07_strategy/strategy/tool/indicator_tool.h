// The single-indicator tool kinds: one library indicator over one candle
// field of a window of the run's candles, compared with a condition.
//
// IndicatorTool<Traits> is the one implementation of the twelve kinds "sma",
// "wma", "ema", "dema", "hma", "bb", "roc", "rsi", "stoch", "stoch-rsi",
// "cci" and "aroon". A kind's file gives its Traits and registers the tool:
//
//   struct SMASpec : indicator_tool::NoParams {
//     static constexpr std::string_view kKind = kind::kSMA;
//     using Object = indicators::SMA;
//     Result<Object> Make(int64_t length) const { return indicators::NewSMA(length); }
//     Result<Decimal> Calc(const Object& o, std::span<const Decimal> v) const {
//       return o.Calc(v);
//     }
//   };
//   const Registration kSMARegistration(std::string(kind::kSMA), &IndicatorTool<SMASpec>::Decode,
//                                  &DecodeValueReport);
//
// The Traits is a base of the tool, so a kind's own parameters ("ma", "band"
// and "std_dev" of "bb", "ma" of "cci", "trend" of "aroon") are fields of
// the tool record: the Traits declares them (kFields), reads and writes them
// (ReadParams, WriteParams: written after "description", before "length")
// and gives their validation rules (ParamRules). NoParams gives the
// defaults, including MinLength (the least length the library accepts)
// and Scale (the library's value as the tool compares and reports it).
//
// JSON: "type", "context_id" and "description" (each left out when empty),
// the kind's parameters, "length", "offset", "field", "condition". Keys are
// matched without regard to letter case; there are no defaults.
//
// A run reads the Count() candles that end Offset candles before the
// newest; PrepareExec declares Offset + Count() (after the condition's own
// need). The library object is made once, when the tool is decoded; a
// refused parameter leaves it invalid (Count() 0) and Validate refuses the
// tool. ExecHistorical is Exec, over the back-test frame's candles.
//
// Thread safety: read-only after decoding; runs keep their state in the
// Input and the report.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_INDICATOR_TOOL_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_INDICATOR_TOOL_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "02_util/indicators/errors.h"
#include "02_util/indicators/moving_average.h"
#include "02_util/mathutil/mathutil.h"
#include "02_util/validation/validation.h"
#include "06_records/chartutil/candle.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/kind_support.h"
#include "07_strategy/strategy/tool/tool.h"
#include "07_strategy/strategy/tool/tool_json.h"
#include "07_strategy/strategy/tool/value_report.h"

namespace qv::tool {

namespace indicator_tool {

// The Traits base of kinds without parameters of their own.
struct NoParams {
  static constexpr auto kFields = record::Fields();

  qv::Error ReadParams(const nlohmann::json&) { return {}; }
  qv::Error WriteParams(nlohmann::ordered_json&) const { return {}; }
  void ParamRules(std::vector<validation::FieldRuleSet>&) const {}
  int64_t MinLength() const { return 1; }
  Decimal Scale(Decimal value) const { return value; }
};

// The least length of a moving average of the kind: a Hull average needs a
// half-length average of at least one value.
inline int64_t MinLengthOf(indicators::MAType type) {
  return type == indicators::MAType::kHull ? 2 : 1;
}

// The rule of "length" that refuses a length the library refused although
// the plain rules pass it (one whose candle count would not fit, say):
// the library's error, when it was about the length.
validation::Rule LibraryLength(const qv::Error& build_err);

}  // namespace indicator_tool

template <class Traits>
class IndicatorTool final : public Tool,
                            public stratutil::InternalID,
                            public stratutil::ContextConfig,
                            public stratutil::Metadata,
                            public Traits {
 public:
  using Object = typename Traits::Object;

  int64_t Length = 0;
  int64_t Offset = 0;
  chartutil::CandleField Field{};
  ::qv::tool::Condition Condition;

  static constexpr auto kFields =
      record::Fields(record::BaseDecl<IndicatorTool, Traits>("Params"),
                     record::FieldDecl("Length", "length", &IndicatorTool::Length),
                     record::FieldDecl("Offset", "offset", &IndicatorTool::Offset),
                     record::FieldDecl("Field", "field", &IndicatorTool::Field),
                     record::FieldDecl("Condition", "condition", &IndicatorTool::Condition));

  // The registry's decoder: the whole tool object ("type" and unknown keys
  // ignored); a fresh record with its library object and a new id.
  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    namespace jr = stratutil::jsonread;
    auto t = std::make_shared<IndicatorTool>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (qv::Error err = t->Traits::ReadParams(obj)) return Fail(err);
    if (qv::Error err = jr::ReadInt64(obj, "length", &t->Length)) return Fail(err);
    if (qv::Error err = jr::ReadInt64(obj, "offset", &t->Offset)) return Fail(err);
    if (qv::Error err = jr::ReadCandleField(obj, "field", &t->Field)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    t->Build();
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  // The library object (invalid when its parameters were refused).
  const Object& object() const { return object_; }
  // The candles a run reads: Offset + the library object's Count().
  int64_t CandleCount() const { return support::CountPlus(Offset, object_.Count()); }

  qv::Error Bind(stratutil::BindInput& in) const override {
    in.SubscribeCandle();
    return Condition.Bind(in);
  }

  void PrepareExec(InputState& state) const override {
    Condition.PrepareExec(state);
    state.SetCandleCount(CandleCount());
  }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(Traits::kKind, *this, in, [&]() { return Run(in); });
  }

  ReportPtr ExecHistorical(Input& in) const override { return Exec(in); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    namespace jr = stratutil::jsonread;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = Traits::kKind;
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    if (qv::Error err = Traits::WriteParams(j)) return err;
    j["length"] = Length;
    j["offset"] = Offset;
    if (qv::Error err = tooljson::WriteCandleField(j, "field", Field)) return err;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    out = std::move(j);
    return {};
  }

  qv::Error Validate() const override {
    namespace v = validation;
    std::vector<v::FieldRuleSet> fields;
    fields.reserve(8);
    Traits::ParamRules(fields);
    fields.push_back(v::Field(&Length, v::Required, v::Min(Traits::MinLength()),
                              indicator_tool::LibraryLength(build_err_)));
    fields.push_back(v::Field(&Offset, v::Min(int64_t{0})));
    fields.push_back(v::Field(&Field, v::Required));
    fields.push_back(v::Field(&Condition, ConditionRule(support::LimitsOf(Traits::kKind))));
    return v::ValidateStruct(this, std::span<const v::FieldRuleSet>(fields));
  }

 private:
  void Build() {
    Result<Object> made = Traits::Make(Length);
    if (made) {
      object_ = *std::move(made);
    } else {
      build_err_ = made.error();
    }
  }

  Result<ReportPtr> Run(Input& in) const {
    const int64_t count = object_.Count();
    auto candles = in.Candles(support::CountPlus(Offset, count));
    if (!candles) return Fail(candles.error());
    auto window = support::Window(*candles, count, Offset);
    if (!window) return Fail(window.error());
    Result<Decimal> got = Traits::Calc(object_, support::FieldValues(*window, Field));
    if (!got) return Fail(support::IndicatorError(got.error()));
    const Decimal value = Traits::Scale(*std::move(got));
    Result<ConditionReport> cond = Condition.Eval(in, value);
    if (!cond) return Fail(cond.error());
    return std::make_shared<ValueReport>(Traits::kKind, *std::move(cond),
                                         mathutil::RecreateDecimal(value));
  }

  Object object_{};
  qv::Error build_err_;
};

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_INDICATOR_TOOL_H_
