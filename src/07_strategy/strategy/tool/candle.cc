// "candle": one field of one recent candle of the strategy's interval,
// compared with a condition.
//
// JSON: "type", "context_id", "description", "offset" (0 the newest
// candle), "field", "condition". PrepareExec declares offset + 1 candles
// after the condition's own need; ExecHistorical is Exec over the back-test
// frame's candles.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/kind_support.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool_json.h"
#include "07_strategy/strategy/tool/value_report.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;
namespace v = validation;
using chartutil::CandleField;

// Holds the settings and acts on them. Decode fills a tool, Bind and PrepareExec announce the data
// it needs, and Exec then reads it. PrepareExec and Exec must use the same candle count, or Exec
// would ask for candles that were not declared.
class Candle final : public Tool,
                     public stratutil::InternalID,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata {
 public:
  int64_t Offset = 0;
  CandleField Field{};
  ::qv::tool::Condition Condition;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Offset", "offset", &Candle::Offset),
                     record::FieldDecl("Field", "field", &Candle::Field),
                     record::FieldDecl("Condition", "condition", &Candle::Condition));

  // Returns the first read error and drops the partly filled tool. Validate is not called here, so
  // a readable but out-of-range offset such as -1 is left for it to refuse.
  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    auto t = std::make_shared<Candle>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadInt64(obj, "offset", &t->Offset)) return Fail(err);
    if (qv::Error err = jr::ReadCandleField(obj, "field", &t->Field)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    // Comes last, so only a tool that was read in full gets an ID.
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  // The tool reads candles whatever its condition compares with, so it subscribes itself and then
  // lets the condition add its own needs.
  qv::Error Bind(stratutil::BindInput& in) const override {
    in.SubscribeCandle();
    return Condition.Bind(in);
  }

  void PrepareExec(InputState& state) const override {
    Condition.PrepareExec(state);
    // Offsets count back from 0, so offset 3 needs 4 candles.
    state.SetCandleCount(support::CountPlus(Offset, 1));
  }

  // Exec has no error return of its own. The lambda hands a value report or an error to RunFrame,
  // which yields a report in both cases.
  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kCandle, *this, in, [&]() -> Result<ReportPtr> {
      auto candles = in.Candles(support::CountPlus(Offset, 1));
      if (!candles) return Fail(candles.error());
      // A window of one candle, Offset places back from the newest: offset 2 takes the third
      // newest. The error check must come before front(), which needs a window that exists.
      auto window = support::Window(*candles, 1, Offset);
      if (!window) return Fail(window.error());
      const Decimal value = chartutil::Extract(Field, window->front());
      Result<ConditionReport> cond = Condition.Eval(in, value);
      if (!cond) return Fail(cond.error());
      return std::make_shared<ValueReport>(kind::kCandle, *std::move(cond), value);
    });
  }

  // Exec gets its candles and the condition's data through in alone, so a back-test needs no
  // separate path.
  ReportPtr ExecHistorical(Input& in) const override { return Exec(in); }

  // Builds a local object and moves it out at the end, so out is unchanged when the field or the
  // condition cannot be written.
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = kind::kCandle;
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    j["offset"] = Offset;
    if (qv::Error err = tooljson::WriteCandleField(j, "field", Field)) return err;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    out = std::move(j);
    return {};
  }

  qv::Error Validate() const override {
    // Static, so the list is built on the first call and shared by later ones; it depends on no
    // single tool's settings.
    static const v::InRule kValidField(
        std::vector<v::Any>{v::Any(CandleField::kOpen), v::Any(CandleField::kHigh),
                            v::Any(CandleField::kLow), v::Any(CandleField::kClose),
                            v::Any(CandleField::kVolume), v::Any(CandleField::kTypicalPrice)},
        v::ErrInInvalid);
    // The minimum is inclusive: offset 0 passes and -1 fails. Required covers a field that was not
    // set, and kValidField one outside the list.
    return v::ValidateStruct(this, v::Field(&Offset, v::Min(int64_t{0})),
                             v::Field(&Field, v::Required, kValidField),
                             v::Field(&Condition, ConditionRule(support::LimitsOf(kind::kCandle))));
  }
};

// DecodeValueReport has to match the ValueReport that Exec creates; changing the report type means
// changing both.
const Registration kCandleRegistration(std::string(kind::kCandle), &Candle::Decode,
                                       &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
