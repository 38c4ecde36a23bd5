// "curfew": permits when the run's execution time, seen in the configured
// time zone, falls on one of its cron schedules (cron_check.h).
//
// The zone and the schedules are prepared once at decoding; a run only
// converts its time and tests bit masks.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/record/json.h"
#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/cron_check.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;

const qv::Error ErrInvalidTimeZone = qv::NewError("invalid time zone");
const qv::Error ErrInvalidSchedule = qv::NewError("invalid schedule");

class Curfew final : public Tool,
                     public stratutil::InternalID,
                     public stratutil::PlainBinder,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata {
 public:
  std::string time_zone;
  std::vector<std::string> schedules;

  // Prepared at decoding: the zone (null when the name did not load) and
  // one parse result per schedule.
  const Location* loc = nullptr;
  std::vector<Result<CronExpression>> checks;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("TimeZone", "time_zone", &Curfew::time_zone).OmitEmpty(),
                     record::FieldDecl("Schedules", "schedules", &Curfew::schedules));

  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }
  void PrepareExec(InputState& s) const override { PlainPrepare(s); }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kCurfew, *this, in, [&]() -> Result<ReportPtr> {
      // Validation refuses an unknown zone; UTC keeps an unvalidated record
      // from reading a null zone.
      const Time t = in.ExecTime().In(loc != nullptr ? loc : Location::UTC());
      bool due = false;
      for (const Result<CronExpression>& c : checks) {
        if (!c) return Fail(c.error());
        if (c->IsDue(t)) {
          due = true;
          break;
        }
      }
      return std::make_shared<PlainReport>(std::string(kind::kCurfew), due);
    });
  }
  ReportPtr ExecHistorical(Input& in) const override { return Exec(in); }

  qv::Error Validate() const override {
    namespace v = validation;
    return v::ValidateStruct(
        this, v::Field(&time_zone, v::By([this](const v::Value&) -> qv::Error {
          return !time_zone.empty() && loc == nullptr ? ErrInvalidTimeZone : qv::Error();
        })),
        v::Field(&schedules, v::Required, v::Each(v::By([](const v::Value& s) -> qv::Error {
          return CronExpression::Parse(s.AsText()) ? qv::Error() : ErrInvalidSchedule;
        }))));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kCurfew;
    jr::WritePlainBinder(out, *this);
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    record::WriteJSONFields(out, *this);
    return {};
  }
};

Result<ToolPtr> DecodeCurfew(const nlohmann::json& obj) {
  auto t = std::make_shared<Curfew>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "time_zone", &t->time_zone)) return Fail(err);
  if (qv::Error err = jr::ReadStrings(obj, "schedules", &t->schedules)) return Fail(err);
  if (t->time_zone.empty()) {
    t->loc = Location::UTC();
  } else if (Result<const Location*> loc = Location::Load(t->time_zone)) {
    t->loc = *loc;
  }
  t->checks.reserve(t->schedules.size());
  for (const std::string& s : t->schedules) t->checks.push_back(CronExpression::Parse(s));
  t->GenerateID();
  return t;
}

const Registration kCurfewRegistration(std::string(kind::kCurfew), &DecodeCurfew,
                                       &DecodePlainReport);

}  // namespace
}  // namespace qv::tool
