// What the remote access server needs of the exchange manager.
//
// ExchangeManager is the manager's SafeExecutor, with the same operations
// under the same names; ExchangeActiver and ExchangeActivator are the parts
// the live data, order and back-test handlers see. The engine assembly hands
// the server a thin adapter over the real manager.
//
// Reads do not move "updated_at": Active and ActiveConfig may stamp the
// active configuration's "used_at", never its update time.
//
// Thread safety: implementations take calls from many request tasks at once.
#ifndef QV_INTERNAL_REMOTE_EXCHANGE_MANAGER_H_
#define QV_INTERNAL_REMOTE_EXCHANGE_MANAGER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/engine/config/configutil/core.h"
#include "internal/exchange/config.h"
#include "internal/exchange/exchutil/adapter.h"
#include "internal/exchange/exchutil/events.h"
#include "internal/exchange/order/tracking.h"

namespace qv::remote {

// The active exchange (Activator).
class ExchangeActivator {
 public:
  virtual ~ExchangeActivator() = default;
  // The active exchange (the whole chain, order tracking included), or null.
  // A caller may keep it: after another activation it fails with a clear
  // error rather than trading on the new one.
  virtual std::shared_ptr<exchutil::Adapter> Active() = 0;
};

// The active exchange and its configuration (Activer).
class ExchangeActiver : public ExchangeActivator {
 public:
  // The active configuration (with its identity), or none.
  virtual std::optional<exchange::Config> ActiveConfig() = 0;
};

using ExchangeActivationFunc =
    std::function<void(const Context& ctx, const configutil::Core& core)>;

// The exchange manager as the server uses it (SafeExecutor).
class ExchangeManager : public ExchangeActiver {
 public:
  // As the engine configuration manager's (engine_config_manager.h); a
  // failure to build the exchange is returned as it comes.
  virtual Error ActivateByID(const Context& ctx, std::string_view id) = 0;
  virtual Error ActivateByName(const Context& ctx, std::string_view name) = 0;
  // The event broker's subscriber side, the same for the manager's life.
  virtual std::shared_ptr<exchutil::EventSubscriber> Events() = 0;
  // Runs after each activation as a task of the manager; cannot be removed.
  virtual void OnActivation(ExchangeActivationFunc fn) = 0;
  // Order tracking, the same for the manager's life.
  virtual std::shared_ptr<order::Analyst> OrderAnalyst() = 0;
  virtual Error SafeDeleteByID(const Context& ctx, std::string_view id) = 0;
  virtual Error SafeDeleteByName(const Context& ctx, std::string_view name) = 0;
  // Stores c; the active configuration is rebuilt from it (403 "the active
  // config is frozen" while frozen), which announces an activation.
  virtual Error SafeUpdate(const Context& ctx, const exchange::Config& c) = 0;
};

}  // namespace qv::remote

#endif  // QV_INTERNAL_REMOTE_EXCHANGE_MANAGER_H_
