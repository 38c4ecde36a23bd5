// "ticker": one field of the symbol's current ticker, compared with a
// condition.
//
// JSON: "type", "context_id", "description", "field", "condition". A back-
// test has no tickers of the past, so ExecHistorical only permits.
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
using chartutil::TickerField;

// Exec extracts Field from the current ticker and gives the value to Condition, whose result
// decides the permit. Nothing is stored in the object during a run.
class Ticker final : public Tool,
                     public stratutil::InternalID,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata {
 public:
  // Keeps this zero value when the document has no "field"; Decode does not object, and judging it
  // is left to Validate.
  TickerField Field{};
  ::qv::tool::Condition Condition;

  // Pairs the members with their JSON keys, which must agree with the literals in Decode and
  // MarshalJSON.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Field", "field", &Ticker::Field),
                     record::FieldDecl("Condition", "condition", &Ticker::Condition));

  // Stops at the first member that cannot be read. Absent members are not an error here, so a
  // decoded tool may still be incomplete until Validate has passed it.
  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    auto t = std::make_shared<Ticker>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadTickerField(obj, "field", &t->Field)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    // Comes after the last read, so only a record that decoded in full gets an ID.
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  qv::Error Bind(stratutil::BindInput& in) const override {
    // The tool's own stream comes first; the condition may then need more for its target.
    in.SubscribeTicker();
    return Condition.Bind(in);
  }

  // The ticker itself needs no candles, so any need comes from the condition.
  void PrepareExec(InputState& state) const override { Condition.PrepareExec(state); }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kTicker, *this, in, [&]() -> Result<ReportPtr> {
      // A Fail returned from this body becomes the kind's error report in RunFrame, so Exec itself
      // hands back a report either way.
      Result<chartutil::Ticker> ticker = in.Ticker();
      if (!ticker) return Fail(ticker.error());
      // With field "last", a last price of 105 and the condition "ge 100", value is 105 and the
      // tool permits.
      const Decimal value = chartutil::Extract(Field, *ticker);
      // A ticker target asks the input again, on its own.
      Result<ConditionReport> cond = Condition.Eval(in, value);
      if (!cond) return Fail(cond.error());
      return std::make_shared<ValueReport>(kind::kTicker, *std::move(cond), value);
    });
  }

  ReportPtr ExecHistorical(Input&) const override { return PermitHistorical(kind::kTicker); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    // Built apart and moved into out at the end, so a failure on the way leaves out as it was. The
    // ordered object keeps insertion order, which puts "type" first.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = kind::kTicker;
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    Result<std::string_view> field = chartutil::MarshalText(Field);
    if (!field) return field.error();
    j["field"] = *field;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    out = std::move(j);
    return {};
  }

  qv::Error Validate() const override {
    // Static, so the list is built once and shared by later calls. A field outside it is reported
    // as "must be a valid value".
    static const v::InRule kValidField(
        std::vector<v::Any>{v::Any(TickerField::kLast), v::Any(TickerField::kAsk),
                            v::Any(TickerField::kBid), v::Any(TickerField::kChange),
                            v::Any(TickerField::kPercentChange), v::Any(TickerField::kVolume)},
        v::ErrInInvalid);
    // The limits on the condition depend on the tool kind, so they are looked up by keyword.
    return v::ValidateStruct(this, v::Field(&Field, v::Required, kValidField),
                             v::Field(&Condition, ConditionRule(support::LimitsOf(kind::kTicker))));
  }
};

// Constructed at program start; it ties the keyword to the tool decoder and to the decoder of the
// value report that Exec makes.
const Registration kTickerRegistration(std::string(kind::kTicker), &Ticker::Decode,
                                       &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
