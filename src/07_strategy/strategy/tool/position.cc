// "position": the quantity held of the symbol's base asset (or, with
// "quote_asset", of its quote asset), compared with a condition.
//
// JSON: "type", "context_id", "description", "quote_asset", "condition". A
// back-test has no positions of the past, so ExecHistorical only permits.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "02_util/errutil/status_error.h"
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

// An account-wide symbol (or one missing an asset) has no quote asset to
// hold: the strategy asks for data its symbol cannot have. That is the
// user's set-up, shown as it is, not a fault for crash reporting.
const qv::Error ErrQuotePositionUnavailable =
    errutil::NewStatus(424, "quote asset's position data is not available");

class Position final : public Tool,
                       public stratutil::InternalID,
                       public stratutil::ContextConfig,
                       public stratutil::Metadata {
 public:
  bool QuoteAsset = false;
  ::qv::tool::Condition Condition;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("QuoteAsset", "quote_asset", &Position::QuoteAsset),
                     record::FieldDecl("Condition", "condition", &Position::Condition));

  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    auto t = std::make_shared<Position>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadBool(obj, "quote_asset", &t->QuoteAsset)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  qv::Error Bind(stratutil::BindInput& in) const override {
    in.SubscribePositions();
    return Condition.Bind(in);
  }

  void PrepareExec(InputState& state) const override { Condition.PrepareExec(state); }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kPosition, *this, in, [&]() -> Result<ReportPtr> {
      if (QuoteAsset && !in.Symbol().IsPair()) return Fail(ErrQuotePositionUnavailable);
      Result<exchutil::Position> position = QuoteAsset ? in.QuotePosition() : in.BasePosition();
      if (!position) return Fail(position.error());
      Result<ConditionReport> cond = Condition.Eval(in, position->Quantity);
      if (!cond) return Fail(cond.error());
      return std::make_shared<ValueReport>(kind::kPosition, *std::move(cond), position->Quantity);
    });
  }

  ReportPtr ExecHistorical(Input&) const override { return PermitHistorical(kind::kPosition); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = kind::kPosition;
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    j["quote_asset"] = QuoteAsset;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    out = std::move(j);
    return {};
  }

  qv::Error Validate() const override {
    return v::ValidateStruct(
        this, v::Field(&Condition, ConditionRule(support::LimitsOf(kind::kPosition))));
  }
};

const Registration kPositionRegistration(std::string(kind::kPosition), &Position::Decode,
                                         &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
