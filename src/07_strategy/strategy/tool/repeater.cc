// "repeater": runs its one trigger tool and, once the trigger has
// permitted, keeps permitting for a set duration without running it again.
//
// The latch ("valid until") lives in the strategy's tool-data cache. It is
// keyed by the instance id and the run's symbol: the same record serves
// every symbol of the strategy, and one symbol's trigger must not open the
// others.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "02_util/validation/validation.h"
#include "03_log/timeutil/duration.h"
#include "03_log/timeutil/duration_validation.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;

// The one entry each repeater keeps within its own namespace of the cache.
constexpr std::string_view kLatchKey = "valid_until";

// A null trigger report means that the latch permitted and the trigger did not run.
class RepeaterReport final : public Report {
 public:
  RepeaterReport(bool permit, ReportPtr trigger, Time valid_until)
      : permit_(permit), trigger_(std::move(trigger)), valid_until_(valid_until) {}

  // Only a trigger that ran can pass on an interruption; a latched permit has none.
  bool IsInterrupted() const override { return trigger_ && trigger_->IsInterrupted(); }
  bool Permits() const override { return permit_; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    config.Add(setter, "permit", permit_);
    config.Add(setter, "valid_until", valid_until_);
    // Tells a fresh permit from a latched one: while the latch holds, "permit" is true and
    // "triggered" is false.
    config.Add(setter, "triggered", trigger_ != nullptr && trigger_->Permits());
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kRepeater;
    out["permit"] = permit_;
    if (trigger_) {
      nlohmann::ordered_json item;
      trigger_->MarshalJSON(item);
      // Wrapped in an array of one, the same shape as the tool's own "trigger" list. A latched
      // report leaves the key out.
      out["trigger"] = nlohmann::ordered_json::array({std::move(item)});
    }
    out["valid_until"] = valid_until_.FormatRFC3339();
  }

 private:
  bool permit_;
  ReportPtr trigger_;
  Time valid_until_;
};

Result<ReportPtr> DecodeRepeaterReport(const nlohmann::json& obj) {
  // Only the error matters here: a report without a readable type is refused, and the type itself
  // is not kept.
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  bool permit = false;
  Time valid_until;
  ReportPtr trigger;
  if (qv::Error err = jr::ReadBool(obj, "permit", &permit)) return Fail(err);
  if (qv::Error err = jr::ReadTime(obj, "valid_until", &valid_until)) return Fail(err);
  if (const nlohmann::json* list = jr::Find(obj, "trigger")) {
    if (!list->is_array()) return Fail(jr::Invalid("trigger"));
    // An empty list reads like a missing one, as a latched report. Of a longer list only the first
    // entry is used.
    if (!list->empty()) {
      // Goes back through the registry, so the trigger's report may be of any registered kind,
      // even another repeater.
      Result<ReportPtr> r = ReportFromJSON(list->front());
      if (!r) return Fail(r.error());
      trigger = *std::move(r);
    }
  }
  return std::make_shared<RepeaterReport>(permit, std::move(trigger), valid_until);
}

class Repeater final : public Tool,
                       public stratutil::InternalID,
                       public stratutil::ContextConfig,
                       public stratutil::Metadata {
 public:
  // A list by type, but Validate demands exactly one tool in it and Run uses only the first.
  Tools Trigger;
  ::qv::Duration Duration{};

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Trigger", "trigger", &Repeater::Trigger),
                     record::FieldDecl("Duration", "duration", &Repeater::Duration));

  qv::Error Bind(stratutil::BindInput& in) const override { return Trigger.Bind(in); }
  void PrepareExec(InputState& s) const override { Trigger.PrepareExec(s); }
  ReportPtr Exec(Input& in) const override { return Run(in, false); }
  // Shares the latch logic with Exec; only the trigger's method differs.
  ReportPtr ExecHistorical(Input& in) const override { return Run(in, true); }

  qv::Error Validate() const override {
    namespace v = validation;
    return v::ValidateStruct(
        this, v::Field(&Trigger, v::Required, v::Length(1, 1)),
        v::Field(&Duration, timeutil::DurationValidation(v::Required, v::Min(int64_t{1}))));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    nlohmann::ordered_json trigger;
    // Written before out is touched, so a trigger that fails to write leaves the caller's value as
    // it was.
    if (qv::Error err = Trigger.MarshalJSON(trigger)) return err;
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kRepeater;
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    out["trigger"] = std::move(trigger);
    out["duration"] = timeutil::MarshalText(Duration);
    return {};
  }

 private:
  // Answers from the latch while it holds, and otherwise runs the trigger. With a duration of 10
  // minutes and a permit at 12:00, runs up to and including 12:10 permit at once, and a run at
  // 12:11 asks the trigger again. A latched permit does not extend the time.
  ReportPtr Run(Input& in, bool historical) const {
    return RunFrame(kind::kRepeater, *this, in, [&]() -> Result<ReportPtr> {
      // The run's own time, not the wall clock, so that the latch also expires correctly when a
      // back-test replays the past.
      const Time now = in.ExecTime();
      const std::string ns = in.UniqueID(ID());
      if (std::optional<stratutil::Value> cached = in.CacheData(ns, kLatchKey)) {
        const Time* t = std::get_if<Time>(&*cached);
        // An entry of another type reads as the default Time, which lies before any ordinary run
        // time, so the trigger simply runs.
        const Time valid_until = t != nullptr ? *t : Time();
        if (!valid_until.Before(now)) {
          return std::make_shared<RepeaterReport>(true, nullptr, valid_until);
        }
      }
      // Validate rules this out, but a tool can be run without having been validated, and the next
      // line would then read past an empty list.
      if (Trigger.empty() || Trigger[0] == nullptr) return Fail(stratutil::ErrUnknownState);
      ReportPtr got = historical ? Trigger[0]->ExecHistorical(in) : Trigger[0]->Exec(in);
      if (got == nullptr) return Fail(stratutil::ErrUnknownState);
      // A refusal stores nothing, so the next run asks the trigger again. The default Time stands
      // for "no latch".
      if (!got->Permits()) return std::make_shared<RepeaterReport>(false, std::move(got), Time());
      // Counted from the start of the run, however long the trigger took.
      const Time valid_until = now.Add(Duration);
      in.SetCacheData(ns, kLatchKey, valid_until);
      return std::make_shared<RepeaterReport>(true, std::move(got), valid_until);
    });
  }
};

Result<ToolPtr> DecodeRepeater(const nlohmann::json& obj) {
  auto t = std::make_shared<Repeater>();
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (const nlohmann::json* list = jr::Find(obj, "trigger")) {
    // The nested tool is decoded here, and its error is placed under "trigger" so that the path
    // leads to the faulty member.
    if (qv::Error err = t->Trigger.UnmarshalJSON(*list))
      return Fail(jr::AtKey(obj, "trigger", err));
  }
  if (qv::Error err = jr::ReadDuration(obj, "duration", &t->Duration)) return Fail(err);
  // The latch is stored under this id, so a repeater decoded anew does not find the latch of an
  // earlier instance and starts by running its trigger.
  t->GenerateID();
  return t;
}

const Registration kRepeaterRegistration(std::string(kind::kRepeater), &DecodeRepeater,
                                         &DecodeRepeaterReport);

}  // namespace
}  // namespace qv::tool
