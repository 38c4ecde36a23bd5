/*
 * Provides the default registry as a function-local static, so kinds registering during start-up
 * find it constructed whatever their order.
 */
#include "07_strategy/strategy/outcome/registry.h"

namespace qv::outcome {

Registry& Registry::Default() {
  static Registry registry;
  return registry;
}

Result<OutcomePtr> FromJSON(const nlohmann::json& obj) { return Registry::Default().Decode(obj); }

Result<ReportPtr> ReportFromJSON(const nlohmann::json& obj) {
  return Registry::Default().DecodeReport(obj);
}

}  // namespace qv::outcome
