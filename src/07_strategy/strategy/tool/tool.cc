/*
 * Publishes, writes and reads back the plain report, a kind with a permit flag, and makes the
 * permitting one that some kinds return in a back-test.
 */
#include "07_strategy/strategy/tool/tool.h"

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::tool {

const qv::Error ErrNotEnoughCandles = errutil::NewStatus(424, "not enough candles");

void PlainReport::UpdateContext(const stratutil::ContextConfig& config,
                                const stratutil::ContextSetter& setter) const {
  config.Add(setter, "permit", permit_);
}

void PlainReport::MarshalJSON(nlohmann::ordered_json& out) const {
  // Replaces whatever out held before.
  out = nlohmann::ordered_json::object();
  out["type"] = base_.Type;
  out["permit"] = permit_;
}

Result<ReportPtr> DecodePlainReport(const nlohmann::json& obj) {
  Result<std::string> type = stratutil::jsonread::ReadKind(obj, "report");
  if (!type) return Fail(type.error());
  // Stays false when the member is absent, so {"type":"ticker"} reads back as a report that does
  // not permit.
  bool permit = false;
  if (qv::Error err = stratutil::jsonread::ReadBool(obj, "permit", &permit)) return Fail(err);
  return std::make_shared<PlainReport>(*std::move(type), permit);
}

ReportPtr PermitHistorical(std::string_view kind) {
  return std::make_shared<PlainReport>(std::string(kind), true);
}

}  // namespace qv::tool
