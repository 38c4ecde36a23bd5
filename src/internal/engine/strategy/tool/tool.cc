/*
 * Builds plain and error reports and turns the outcome of a tool run into a report that is not
 * null. Settle takes the result of a run that returned, Fault the exception of one that threw, and
 * both go through NewReportError, so a failure travels on as a report under the tool's kind.
 * Publish passes a report's values to the run's context data.
 */
#include "internal/engine/strategy/tool/tool.h"

#include <nlohmann/json.hpp>

#include "internal/engine/strategy/stratutil/errors.h"
#include "internal/engine/strategy/stratutil/json_reader.h"
#include "util/errutil/status_error.h"
#include "util/logutil/recover.h"

namespace qv::tool {

const qv::Error ErrNotEnoughCandles = errutil::NewStatus(424, "not enough candles");

void PlainReport::UpdateContext(const stratutil::ContextConfig& config,
                                const stratutil::ContextSetter& setter) const {
  config.Add(setter, "permit", permit_);
}

void PlainReport::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["type"] = base_.Type;
  out["permit"] = permit_;
}

Result<ReportPtr> DecodePlainReport(const nlohmann::json& obj) {
  Result<std::string> type = stratutil::jsonread::ReadKind(obj, "report");
  if (!type) return Fail(type.error());
  // Starts as a refusal, so a reader that succeeds without writing the field yields a report that
  // does not permit.
  bool permit = false;
  if (qv::Error err = stratutil::jsonread::ReadBool(obj, "permit", &permit)) return Fail(err);
  return std::make_shared<PlainReport>(*std::move(type), permit);
}

ReportPtr PermitHistorical(std::string_view kind) {
  return std::make_shared<PlainReport>(std::string(kind), true);
}

ReportPtr NewReportError(std::string_view kind, const qv::Error& err) {
  return std::make_shared<ReportError>(stratutil::NewError(std::string(kind), err));
}

namespace tool_internal {

ReportPtr Settle(std::string_view kind, Result<ReportPtr> got) {
  if (!got) return NewReportError(kind, got.error());
  // A success that holds a null pointer also becomes an error report, so the caller can
  // dereference the result unchecked.
  if (*got == nullptr) return NewReportError(kind, stratutil::ErrUnknownState);
  return *std::move(got);
}

ReportPtr Fault(std::string_view kind) noexcept {
  try {
    return NewReportError(kind, logutil::CurrentFaultError());
  } catch (...) {
    // Out of memory while reporting: the shared error report still stands.
    static const ReportPtr kFallback =
        std::make_shared<ReportError>(stratutil::Error("", stratutil::ErrInternal));
    // This report has an empty kind, because one object serves the tools of every kind.
    return kFallback;
  }
}

void Publish(const Report& report, const stratutil::ContextConfig& config, Input& in) {
  report.UpdateContext(config, SetterOf(in));
}

}  // namespace tool_internal

}  // namespace qv::tool
