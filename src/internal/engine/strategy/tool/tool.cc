#include "internal/engine/strategy/tool/tool.h"

#include <nlohmann/json.hpp>

#include "internal/engine/strategy/stratutil/errors.h"
#include "internal/engine/strategy/stratutil/json_reader.h"
#include "util/logutil/recover.h"

namespace qv::tool {

stratutil::ContextSetter SetterOf(Input& in) {
  return [&in](const stratutil::ContextID& id, std::string_view key, stratutil::Value value) {
    in.SetContextData(id, key, std::move(value));
  };
}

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

ReportPtr RunFrame(std::string_view kind, const stratutil::ContextConfig& config, Input& in,
                   const RunBody& body) {
  ReportPtr report;
  try {
    Result<ReportPtr> got = body();
    if (!got) {
      report = NewReportError(kind, got.error());
    } else if (*got == nullptr) {
      report = NewReportError(kind, stratutil::ErrUnknownState);
    } else {
      report = *std::move(got);
    }
  } catch (...) {
    // A fault in one tool must not take the symbol's other strategies with
    // it: it is reported like any internal failure ("internal error").
    report = NewReportError(kind, logutil::CurrentFaultError());
  }
  report->UpdateContext(config, SetterOf(in));
  return report;
}

}  // namespace qv::tool
