/*
 * Opens the stored engine configurations for the management commands: it opens the database,
 * builds a config::Manager on its system database and wraps both in a StoredConfigs behind the
 * ConfigTarget interface.
 */
#include "base/context.h"
#include "cmd/quorvane/config_cli.h"
#include "cmd/quorvane/manage.h"
#include "cmd/quorvane/stored_configs.h"
#include "internal/engine/config/manager.h"
#include "internal/engine/kinds.h"
#include "util/errutil/status_error.h"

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
  // The manager must be built before this move, which leaves db empty; the returned target then
  // owns the database.
  return std::unique_ptr<ConfigTarget>(
      std::make_unique<EngineConfigs>("engine", std::move(*db), std::move(manager)));
}

}  // namespace qv::quorvane
