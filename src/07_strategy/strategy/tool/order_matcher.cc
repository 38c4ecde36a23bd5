// "order-matcher": counts the symbol's orders of one status in a window of
// time whose price or quantity passes a filter, and compares the count with
// a condition ("at least one filled buy above the bid in the last 24 h").
//
// JSON: "context_id", "description", "side", "status", "field", "limit",
// "start_time_delta", "end_time_delta", "filter", "condition", and "type"
// last. The window is measured back from the wall clock at every run, so a
// back-test cannot use it: ExecHistorical only permits.
//
// Report: {"type", "permit", "filter" (the filter's report for the first
// order returned, without its result), "condition", "matches" (the orders
// that passed, in the exchange's order)}; publishes "permit", the filter's
// "filter.value" and "filter.target" for a market target, and the
// condition's keys. Without any order the filter report holds only its
// type and publishes nothing.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "02_util/validation/validation.h"
#include "03_log/timeutil/duration.h"
#include "06_records/exchutil/options.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/kind_support.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool_json.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;
namespace v = validation;

// The three words "field" may hold. Validate admits only these, and ValueOf picks the order's
// number by them.
constexpr std::string_view kFieldPrice = "price";
constexpr std::string_view kFieldFilled = "filled_quantity";
constexpr std::string_view kFieldTotal = "total_quantity";

// "invalid duration type": a duration rule applied to another value.
const qv::Error ErrInvalidDurationType = qv::NewError("invalid duration type");

// The outcome of a run that got as far as its condition. It owns its matching orders and both
// condition reports by value, and nothing changes them after construction.
class OrderMatcherReport final : public Report {
 public:
  OrderMatcherReport(bool permit, ConditionReport filter, ConditionReport condition,
                     std::vector<exchutil::Order> matches)
      : permit_(permit),
        filter_(std::move(filter)),
        condition_(std::move(condition)),
        matches_(std::move(matches)) {
    // The filter is evaluated once per order, but this report describes the first order only. Its
    // pass or fail would read as a verdict on the whole run, so it is hidden here, for decoded
    // reports as well as fresh ones.
    filter_.hide_result = true;
  }

  bool IsInterrupted() const override { return false; }
  bool Permits() const override { return permit_; }

  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    // Publishes the verdict and the two condition reports, but not the orders themselves: a
    // template can read the count through the condition's keys, while the list is found only in
    // the JSON.
    config.Add(setter, "permit", permit_);
    filter_.UpdateContext(config, "filter", setter);
    condition_.UpdateContext(config, "condition", setter);
  }

  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kOrderMatcher;
    out["permit"] = permit_;
    // Indexing a missing key inserts a null member and hands over a reference to it, so these
    // calls also fix the order of the keys in the output.
    filter_.MarshalJSON(out["filter"]);
    condition_.MarshalJSON(out["condition"]);
    // ordered_json keeps its members in a vector, so adding another key may move them all. This
    // reference holds only while no further key is added to out, which is why "matches" comes
    // last.
    nlohmann::ordered_json& matches = out["matches"];
    // Set to an array before the loop, so that a run without matches writes [] and not null.
    matches = nlohmann::ordered_json::array();
    for (const exchutil::Order& o : matches_) {
      nlohmann::ordered_json j;
      exchutil::to_json(j, o);
      matches.push_back(std::move(j));
    }
  }

  // Reads back what MarshalJSON writes. An absent member keeps its default, while a malformed one
  // fails the whole report; the "type" is not looked at here.
  static Result<ReportPtr> Decode(const nlohmann::json& obj) {
    if (!obj.is_object()) return Fail(jr::Invalid("report"));
    bool permit = false;
    if (qv::Error err = jr::ReadBool(obj, "permit", &permit)) return Fail(err);
    // A back-test frame's report: a plain permit.
    if (jr::Find(obj, "filter") == nullptr && jr::Find(obj, "condition") == nullptr &&
        jr::Find(obj, "matches") == nullptr) {
      // All three keys must be absent for this form. If even one is there, the full report is
      // built and the others stay at their defaults.
      return std::make_shared<PlainReport>(std::string(kind::kOrderMatcher), permit);
    }
    ConditionReport filter;
    if (const nlohmann::json* f = jr::Find(obj, "filter")) {
      Result<ConditionReport> got = ConditionReport::FromJSON(*f);
      if (!got) return Fail(got.error());
      filter = *std::move(got);
      // A run without orders left the filter's type alone.
      if (f->is_object() && jr::Find(*f, "value") == nullptr && jr::Find(*f, "target") == nullptr) {
        // With neither key in the document there is nothing to compare against, so the target is
        // cleared and the report holds the type alone, like the one Run starts from.
        filter.target.reset();
      }
    }
    ConditionReport condition;
    if (const nlohmann::json* c = jr::Find(obj, "condition")) {
      Result<ConditionReport> got = ConditionReport::FromJSON(*c);
      if (!got) return Fail(got.error());
      condition = *std::move(got);
    }
    std::vector<exchutil::Order> matches;
    if (const nlohmann::json* m = jr::Find(obj, "matches")) {
      // A missing list means no matches, but a value of another type is an error. One order that
      // cannot be read also fails the report, so the list never comes back shortened.
      if (!m->is_array()) return Fail(jr::Invalid("matches"));
      matches.reserve(m->size());
      for (const nlohmann::json& e : *m) {
        Result<exchutil::Order> o = exchutil::OrderFromJSON(e);
        if (!o) return Fail(o.error());
        matches.push_back(*std::move(o));
      }
    }
    return std::make_shared<OrderMatcherReport>(permit, std::move(filter), std::move(condition),
                                                std::move(matches));
  }

 private:
  bool permit_;
  ConditionReport filter_;
  ConditionReport condition_;
  std::vector<exchutil::Order> matches_;
};

// The configured tool. Decode checks little more than the shape of the JSON, so an unknown status
// or field word gets through it and is caught by Validate. The run methods are const and keep
// nothing between runs.
class OrderMatcher final : public Tool,
                           public stratutil::InternalID,
                           public stratutil::ContextConfig,
                           public stratutil::Metadata {
 public:
  // The words, as the strategy stores them.
  std::string Side{};
  std::string Status{};
  std::string Field{};
  // Goes into the order query and so takes effect before the filter. It is not a cap on the number
  // of matches.
  uint64_t Limit = 0;
  // Both deltas count backwards from the present, and a zero leaves that end of the window unset.
  // A start of 24 h with an end of 1 h covers the time from 24 hours ago until one hour ago.
  Duration StartTimeDelta{0};
  Duration EndTimeDelta{0};
  ::qv::tool::Condition Filter;
  ::qv::tool::Condition Condition;

  // Ties each member to its JSON key. The keys have to stay the same as those in Decode and
  // MarshalJSON.
  static constexpr auto kFields = record::Fields(
      record::FieldDecl("Side", "side", &OrderMatcher::Side),
      record::FieldDecl("Status", "status", &OrderMatcher::Status),
      record::FieldDecl("Field", "field", &OrderMatcher::Field),
      record::FieldDecl("Limit", "limit", &OrderMatcher::Limit),
      record::FieldDecl("StartTimeDelta", "start_time_delta", &OrderMatcher::StartTimeDelta),
      record::FieldDecl("EndTimeDelta", "end_time_delta", &OrderMatcher::EndTimeDelta),
      record::FieldDecl("Filter", "filter", &OrderMatcher::Filter),
      record::FieldDecl("Condition", "condition", &OrderMatcher::Condition));

  // Stops at the first member that cannot be read and returns its error, so a half-filled tool
  // never reaches the caller.
  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    auto t = std::make_shared<OrderMatcher>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (const nlohmann::json* side = jr::Find(obj, "side")) {
      if (!side->is_string()) return Fail(jr::AtKey(obj, "side", exchutil::ErrInvalidSide));
      Result<exchutil::Side> s = exchutil::ParseSide(side->get_ref<const std::string&>());
      if (!s) return Fail(jr::AtKey(obj, "side", s.error()));
      // Stores the standard word for the parsed side, not the text as given. ValidateSide compares
      // with exactly these words, so another spelling that ParseSide accepts would otherwise be
      // refused later. Without the key the side stays empty.
      t->Side = exchutil::SideWord(*s);
    }
    if (qv::Error err = jr::ReadString(obj, "status", &t->Status)) return Fail(err);
    if (qv::Error err = jr::ReadString(obj, "field", &t->Field)) return Fail(err);
    if (qv::Error err = jr::ReadUint64(obj, "limit", &t->Limit)) return Fail(err);
    if (qv::Error err = jr::ReadDuration(obj, "start_time_delta", &t->StartTimeDelta)) {
      return Fail(err);
    }
    if (qv::Error err = jr::ReadDuration(obj, "end_time_delta", &t->EndTimeDelta)) {
      return Fail(err);
    }
    if (qv::Error err = tooljson::ReadCondition(obj, "filter", &t->Filter)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  // Declares before any run what the runs will need: orders of this status, and whatever the
  // filter and the condition ask for. An unknown status fails before anything is subscribed; a
  // later failure leaves the order subscription in place.
  qv::Error Bind(stratutil::BindInput& in) const override {
    Result<exchutil::OrderStatus> status = exchutil::ParseOrderStatus(Status);
    if (!status) return status.error();
    in.SubscribeOrder(*status);
    if (qv::Error err = Filter.Bind(in)) return err;
    return Condition.Bind(in);
  }

  void PrepareExec(InputState& state) const override {
    Filter.PrepareExec(state);
    Condition.PrepareExec(state);
  }

  ReportPtr Exec(Input& in) const override {
    // Run returns either a report or an error, and RunFrame makes the one report out of it that
    // Exec has to return.
    return RunFrame(kind::kOrderMatcher, *this, in, [&]() { return Run(in); });
  }

  ReportPtr ExecHistorical(Input&) const override { return PermitHistorical(kind::kOrderMatcher); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    // Built in a local object and moved out at the end, so a condition that cannot be written
    // leaves the caller's value untouched.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    j["side"] = Side;
    j["status"] = Status;
    j["field"] = Field;
    j["limit"] = Limit;
    j["start_time_delta"] = timeutil::MarshalText(StartTimeDelta);
    j["end_time_delta"] = timeutil::MarshalText(EndTimeDelta);
    if (qv::Error err = tooljson::WriteCondition(j, "filter", Filter)) return err;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    j["type"] = kind::kOrderMatcher;
    out = std::move(j);
    return {};
  }

  qv::Error Validate() const override {
    // The start rule depends on a second field, but a rule is handed only its own field's value.
    // The end is therefore copied into the lambda.
    const Duration end = EndTimeDelta;
    return v::ValidateStruct(
        this, v::Field(&Side, v::By(&ValidateSide)),
        v::Field(&Status, v::Required, v::By(&ValidateStatus)),
        v::Field(&Field, v::Required, v::In(kFieldPrice, kFieldFilled, kFieldTotal)),
        v::Field(&StartTimeDelta,
                 v::By([end](const v::Value& value) { return ValidateStartDelta(value, end); })),
        v::Field(&EndTimeDelta, v::Min(int64_t{1})),
        v::Field(&Filter, ConditionRule(OrderMatcherFilterLimits())),
        v::Field(&Condition, ConditionRule(support::LimitsOf(kind::kOrderMatcher))));
  }

 private:
  static qv::Error ValidateSide(const v::Value& value) {
    const std::string_view side = value.AsText();
    // An empty side passes because "side" is optional, unlike "status" and "field".
    if (side.empty() || side == exchutil::SideWord(exchutil::Side::kBuy) ||
        side == exchutil::SideWord(exchutil::Side::kSell)) {
      return {};
    }
    return exchutil::ErrInvalidSide;
  }

  static qv::Error ValidateStatus(const v::Value& value) {
    return exchutil::ValidateOrderStatus(value.AsText());
  }

  // With a window end, a start must lie further back than it; otherwise a
  // start must not be negative. 0 means no start and always passes.
  static qv::Error ValidateStartDelta(const v::Value& value, Duration end) {
    if (!value.IsType<Duration>()) return ErrInvalidDurationType;
    // The bound itself is excluded, since equal deltas would give an empty window: with an end of
    // 1 h, a start of 24 h passes and a start of 1 h fails.
    if (end > Duration::zero()) return v::Min(end).Exclusive().Validate(value);
    return v::Min(int64_t{1}).Validate(value);
  }

  // Picks the number the filter tests. An order without the chosen quantity is not skipped: it is
  // tested with a default Decimal. Any word other than the first two selects the total, so the
  // method relies on Validate for the spelling.
  Decimal ValueOf(const exchutil::Order& o) const {
    if (Field == kFieldPrice) return o.Price;
    if (Field == kFieldFilled) return o.FilledQuantity.value_or(Decimal());
    return o.TotalQuantity.value_or(Decimal());
  }

  // Fetches the orders, filters them one by one and tests the count. With prices 10, 20 and 30 and
  // a filter "above 15", two orders match, and a condition "at least 1" permits. The filter report
  // shown is that of the order at 10, although it did not match. Any error ends the run without a
  // partial count.
  Result<ReportPtr> Run(Input& in) const {
    exchutil::OrderOptions options;
    // Each bound is set only for a positive delta. At 12:00, deltas of 24 h and 1 h ask for orders
    // from 12:00 yesterday to 11:00 today.
    if (StartTimeDelta > Duration::zero()) options.StartTime = Now().Add(-StartTimeDelta);
    if (EndTimeDelta > Duration::zero()) options.EndTime = Now().Add(-EndTimeDelta);
    options.Limit = Limit;
    Result<exchutil::Side> side = exchutil::ParseSide(Side);
    if (!side) return Fail(side.error());
    // Parsed again at every run, because the tool stores only the words and Bind, being const,
    // keeps no parsed value.
    Result<exchutil::OrderStatus> status = exchutil::ParseOrderStatus(Status);
    if (!status) return Fail(status.error());
    options.Side = *side;
    options.Status = *status;
    Result<std::vector<exchutil::Order>> orders = in.Orders(options);
    if (!orders) return Fail(orders.error());

    // A market target of the filter costs one request per run, not one per
    // order.
    ConditionInputRepeater repeat(in);
    ConditionReport first;
    // Set before the loop, so that the report still names the filter's type when no order comes
    // back.
    first.Type = Filter.Type;
    std::vector<exchutil::Order> matches;
    for (std::size_t i = 0; i < orders->size(); ++i) {
      const exchutil::Order& o = (*orders)[i];
      // Evaluated against the repeater and not the input itself; passing the input here would give
      // up the sharing between orders. A single failed evaluation fails the run.
      Result<ConditionReport> passed = Filter.Eval(repeat, ValueOf(o));
      if (!passed) return Fail(passed.error());
      if (passed->Result) matches.push_back(o);
      // This moves the result away, so it has to come after the line that reads its verdict.
      if (i == 0) first = *std::move(passed);
    }
    // Evaluated even when nothing matched, so a condition such as "fewer than 1" can permit on a
    // count of 0. It runs once, and so takes the input directly.
    Result<ConditionReport> cond =
        Condition.Eval(in, Decimal::FromInt(static_cast<int64_t>(matches.size())));
    if (!cond) return Fail(cond.error());
    // Copied out first, because the next statement moves the condition report and the order in
    // which call arguments are evaluated is not fixed.
    const bool permit = cond->Result;
    return std::make_shared<OrderMatcherReport>(permit, std::move(first), *std::move(cond),
                                                std::move(matches));
  }
};

// Nothing else here uses this constant: constructing it is what ties the keyword to the tool
// decoder and the report decoder.
const Registration kOrderMatcherRegistration(std::string(kind::kOrderMatcher),
                                             &OrderMatcher::Decode, &OrderMatcherReport::Decode);

}  // namespace
}  // namespace qv::tool
