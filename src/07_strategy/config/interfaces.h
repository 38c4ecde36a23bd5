// What the rest of the system holds of the engine configuration manager.
//
// The role interfaces, each a subset of the manager:
//   Activator        what every holder needs: activation, the active
//                    configuration, the notifications
//   ActivateFreezer  the engine's main loop
//   SafeExecutor     the remote engine-configuration handler
//
// Thread safety: every operation of these interfaces may be called from any
// thread. Listeners run as tasks of the manager and must not call back into
// it.
#ifndef QV_07_STRATEGY_CONFIG_INTERFACES_H_
#define QV_07_STRATEGY_CONFIG_INTERFACES_H_

#include <functional>
#include <memory>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/configutil/core.h"
#include "07_strategy/config/active.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/session.h"

namespace qv::config {

// Told of every activation (also the re-activation of an updated active
// configuration), with a context that ends when the manager closes and a
// copy of the activated record's core as activated.
using ActivationListener = std::function<void(const Context&, const configutil::Core&)>;
// Told when a session update after a cycle disabled symbols, with the
// record's core and the listener's own copy of the session.
using SessionListener =
    std::function<void(const Context&, const configutil::Core&, const Session&)>;

class Activator {
 public:
  virtual ~Activator() = default;
  // The zero id (empty or 20 zeros) or the empty name stands for the last
  // used configuration. While one is active, the empty key and its own key
  // change nothing (also while frozen); another key fails with 403 "the
  // active config is frozen" while frozen, 404 "not found" when not
  // stored, or with the scout hub's or a strategy binding's error, after
  // which none is active.
  virtual Error ActivateByID(const Context& ctx, std::string_view id) = 0;
  virtual Error ActivateByName(const Context& ctx, std::string_view name) = 0;
  // The active configuration, or null. Stamps its last use (used_at and
  // updated_at now, those two columns alone saved); a failed save is only
  // logged.
  virtual std::shared_ptr<config::Active> Active() = 0;
  // Listeners cannot be removed; each event runs each on a task.
  virtual void OnActivation(ActivationListener fn) = 0;
  virtual void OnSessionUpdate(SessionListener fn) = 0;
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
  // Saves a changed configuration (a store error, such as 400 "name is
  // already in use", leaves everything as it was). When it is the active
  // one (403 "the active config is frozen" while frozen), its bindings are
  // replaced by those of the saved record, with a new Active without a
  // session and an activation notice.
  virtual Error SafeUpdate(const Context& ctx, const Config& config) = 0;
};

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_INTERFACES_H_
