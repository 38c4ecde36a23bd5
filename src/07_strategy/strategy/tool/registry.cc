/*
 * Sends the free decoding functions to one shared registry, built on first use so even static
 * initialisers can reach it.
 */
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {

Registry& Registry::Default() {
  static Registry registry;
  return registry;
}

Result<ToolPtr> FromJSON(const nlohmann::json& obj) { return Registry::Default().Decode(obj); }

Result<ReportPtr> ReportFromJSON(const nlohmann::json& obj) {
  return Registry::Default().DecodeReport(obj);
}

}  // namespace qv::tool
