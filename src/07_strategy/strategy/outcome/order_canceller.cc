// "order-canceller": cancels every open order of the run's symbol,
// optionally of one side only, one after the other in the order listed; the
// first refusal stops it (orders cancelled before stay cancelled).
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "02_util/validation/validation.h"
#include "06_records/exchutil/side_validation.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;

// Built only after every cancellation succeeded; a failing run leaves Exec through Fail instead,
// which is why Failed and IsInterrupted are constant here.
class OrderCancellerReport final : public Report {
 public:
  explicit OrderCancellerReport(int64_t count) : count_(count) {}

  bool Failed() const override { return false; }
  bool IsInterrupted() const override { return false; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    // Later nodes can read the number under the outcome's context id, for example
    // "outcomes.c.count" for the id "c".
    config.Add(setter, "count", count_);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kOrderCanceller;
    out["count"] = count_;
  }

 private:
  int64_t count_;
};

Result<ReportPtr> DecodeOrderCancellerReport(const nlohmann::json& obj) {
  // Only a failure to read the type matters here; the word itself is not compared with this kind.
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  int64_t count = 0;
  if (qv::Error err = jr::ReadInt64(obj, "count", &count)) return Fail(err);
  return std::make_shared<OrderCancellerReport>(count);
}

class OrderCanceller final : public Outcome,
                             public stratutil::InternalID,
                             public stratutil::ContextConfig,
                             public stratutil::Metadata {
 public:
  // Empty means both sides.
  std::string Side{};  // the side's word, as the strategy stores it

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Side", "side", &OrderCanceller::Side).OmitEmpty());

  qv::Error Bind(stratutil::BindInput& in) const override {
    // Covers the open orders of both sides, even when Side narrows what Exec cancels.
    in.SubscribeOrder(exchutil::OrderStatus::kOpen);
    return {};
  }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kOrderCanceller, *this, in, [&]() -> Result<ReportPtr> {
      // Parsed before the orders are listed, so a word that is no side ends the run with nothing
      // cancelled. An empty word parses without error and sets no limit on the side.
      Result<exchutil::Side> side = exchutil::ParseSide(Side);
      if (!side) return Fail(side.error());
      exchutil::OrderOptions opts;
      // The options' symbol stays unset because the input supplies the run's own.
      opts.Side = *side;
      opts.Status = exchutil::OrderStatus::kOpen;
      Result<std::vector<exchutil::Order>> orders = in.Orders(opts);
      if (!orders) return Fail(orders.error());
      // Works through the list as it was fetched once; orders opened meanwhile are not seen. If
      // the second of three is refused, the first stays cancelled, the third is not tried and the
      // report carries the error without a count.
      for (const exchutil::Order& o : *orders) {
        exchutil::CancelOptions cancel;
        cancel.ID = o.ID;
        if (qv::Error err = in.CancelOrder(cancel)) return Fail(err);
      }
      // The list's size equals the number cancelled, because any refusal has already returned. An
      // empty list is a success with count 0.
      return std::make_shared<OrderCancellerReport>(static_cast<int64_t>(orders->size()));
    });
  }

  qv::Error Validate() const override {
    namespace v = validation;
    // The true argument lets the side be blank; the order placer passes false, since it needs one.
    return v::ValidateStruct(this, v::Field(&Side, exchutil::SideValidation(true)));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kOrderCanceller;
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    // Left out when blank, in step with OmitEmpty in kFields.
    if (!Side.empty()) out["side"] = Side;
    return {};
  }
};

// Stops at the first member that cannot be read. Rules on the values are left to Validate, which
// is not called here.
Result<OutcomePtr> DecodeOrderCanceller(const nlohmann::json& obj) {
  auto o = std::make_shared<OrderCanceller>();
  if (qv::Error err = jr::ReadContextConfig(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadSide(obj, "side", &o->Side)) return Fail(err);
  o->GenerateID();
  return o;
}

// The decoders are local to this file, so constructing this object is what makes them reachable,
// under the kind's word.
const Registration kOrderCancellerRegistration(std::string(kind::kOrderCanceller),
                                               &DecodeOrderCanceller, &DecodeOrderCancellerReport);

}  // namespace
}  // namespace qv::outcome
