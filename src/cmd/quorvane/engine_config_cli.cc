#include "cmd/quorvane/config_cli.h"

namespace qv::quorvane {

Result<std::unique_ptr<ConfigTarget>> OpenEngineConfigs(const SharedFlags&) {
  return Fail(NewError("engine configurations cannot be managed yet"));
}

}  // namespace qv::quorvane
