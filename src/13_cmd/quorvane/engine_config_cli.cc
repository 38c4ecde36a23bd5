/*
 * Builds the config target for engine configurations by joining the management database, a
 * strategy config manager and the two engine-config fetch calls bound into EngineConfigs at
 * compile time.
 */
#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error.h"
#include "07_strategy/config/manager.h"
#include "12_engine/engine/kinds.h"
#include "13_cmd/quorvane/config_cli.h"
#include "13_cmd/quorvane/manage.h"
#include "13_cmd/quorvane/stored_configs.h"

namespace qv::quorvane {
namespace {

using EngineConfigs =
    StoredConfigs<config::Manager, &dbproxy::SystemDBProxy::FetchEngineConfigByName,
                  &dbproxy::SystemDBProxy::FetchManyEngineConfigs>;

}  // namespace

Result<std::unique_ptr<ConfigTarget>> OpenEngineConfigs(const SharedFlags& flags) {
  auto db = OpenManagementDB(flags, engine::ExchangeKinds());
  if (!db) return Fail(db.error());
  // No scout hub and no event subscriber: nothing here is ever activated.
  auto manager =
      std::make_shared<config::Manager>(logutil::Logger::Nop(), (*db)->System(), nullptr, nullptr);
  // The manager is made before this line because it takes (*db)->System(), and *db must not be
  // used once it has been moved from.
  return std::unique_ptr<ConfigTarget>(
      std::make_unique<EngineConfigs>("engine", std::move(*db), std::move(manager)));
}

}  // namespace qv::quorvane
