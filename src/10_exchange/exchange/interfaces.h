// What the rest of the system holds of the exchange manager, and the store
// the manager is given.
//
// Exchange is the active exchange: the twelve exchange operations, served by
// the outermost link of the manager's chain. It is shared: a holder keeps a
// working object across activations; once the manager has closed it (an
// activation under another key, an update of the active configuration),
// its data requests fail with 403 "exchange is closed".
//
// The role interfaces, each a subset of the manager:
//   Activer          remote live-data and order handlers
//   Activator        remote strategy (back-test) handler
//   ActivateFreezer  the engine
//   SafeExecutor     remote exchange-configuration handler
//
// Thread safety: every operation of these interfaces may be called from any
// thread.
#ifndef QV_10_EXCHANGE_EXCHANGE_INTERFACES_H_
#define QV_10_EXCHANGE_EXCHANGE_INTERFACES_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/configutil/core.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/system_db.h"
#include "06_records/exchutil/adapter.h"
#include "06_records/exchutil/events.h"
#include "06_records/order/order.h"
#include "06_records/order/tracking.h"

namespace qv::exchange {

using Exchange = exchutil::Adapter;

// Told of every activation, with a context that ends when the manager
// closes and a copy of the activated configuration's core.
using ActivationListener = std::function<void(const Context&, const configutil::Core&)>;

class Activer {
 public:
  virtual ~Activer() = default;
  // The active exchange, or null. Stamps the active configuration's last
  // use (saved; a failure is only logged).
  virtual std::shared_ptr<Exchange> Active() = 0;
  // The active configuration (with its secrets), or none; stamps as Active.
  virtual std::optional<exchange_scheme::Config> ActiveConfig() = 0;
};

class Activator : public virtual Activer {
 public:
  // An empty id or name keeps the active configuration, or activates the
  // last used one when none is active; the active one's own key changes
  // nothing. Another key fails with 403 "the active config is frozen"
  // while frozen.
  virtual Error ActivateByID(const Context& ctx, std::string_view id) = 0;
  virtual Error ActivateByName(const Context& ctx, std::string_view name) = 0;
  // The event broker, the same for the manager's whole life.
  virtual std::shared_ptr<exchutil::EventSubscriber> Events() = 0;
  // Listeners cannot be removed; each activation runs each on a task.
  virtual void OnActivation(ActivationListener fn) = 0;
  // Order tracking, the same for the manager's whole life.
  virtual std::shared_ptr<order::Analyst> OrderAnalyst() = 0;
};

class ActivateFreezer : public virtual Activator {
 public:
  // While frozen the active configuration is neither replaced nor updated;
  // freezing does nothing while none is active.
  virtual void FreezeActive() = 0;
  virtual void UnfreezeActive() = 0;
};

class SafeExecutor : public virtual Activator {
 public:
  // The active configuration is refused with 403 "operation cannot be
  // performed on an active config", frozen or not; a missing one is no
  // error.
  virtual Error SafeDeleteByID(const Context& ctx, std::string_view id) = 0;
  virtual Error SafeDeleteByName(const Context& ctx, std::string_view name) = 0;
  // Saves a changed configuration; the active one is then activated again
  // from what was saved, its running exchange closed only after a
  // successful save (403 while frozen).
  virtual Error SafeUpdate(const Context& ctx, const exchange_scheme::Config& config) = 0;
};

}  // namespace qv::exchange

#endif  // QV_10_EXCHANGE_EXCHANGE_INTERFACES_H_
