// The engine configuration manager: the one engine configuration the engine
// runs on.
//
// The manager activates a stored configuration by id, by name or as the last
// used one: it reads the scheme (a scheme this program cannot read leaves
// the running configuration alone), undoes the bindings of the configuration
// active before and resets the scout hub, configures the hub from the
// scheme's "scouts", binds every strategy of every line-up symbol, tells the
// activation listeners and stamps the new record's last use. A failed
// activation after the old one was cleared leaves none active and the hub
// reset (no Telegram poll runs for a configuration that is not active).
//
// While the engine runs, the active configuration is frozen: activating
// another key and updating the active configuration fail with 403, the
// active key (or the empty key) changes nothing. Every Active call stamps
// the active record's last use: its use and update times, set to one
// instant and written alone, so a held copy older than the stored record
// (a save whose reactivation failed) never goes back.
//
// SafeUpdate saves first and only then replaces the active configuration,
// so a refused save leaves it as it was. The deletions refuse the active
// configuration and hold the lock until the store has answered, so no
// activation can slip in between.
//
// Import reads a scheme file (JSON, TOML, YAML) into a new configuration;
// Export writes a stored configuration's scheme with its secrets and the
// running build's information (configutil::ImportFile / ExportFile write
// the file itself: mode 0600, through a temporary file and a rename). Both
// run under a context that is never cancelled.
//
// The command line builds a reduced manager without hub and event
// subscriber for Import, Export and SafeDeleteByName; an activation there
// fails as soon as a strategy is to be bound.
//
// Thread safety: every operation may be called from any thread. One
// reader/writer lock guards the active state: activations, SafeUpdate,
// Active and freezing hold it for writing (store calls, the hub and the
// bindings included), so the main loop and the server take turns;
// deletions hold it for reading until the store has answered. Listeners
// run as tasks on the manager's own supervisor, never under the lock; Close
// waits for them without holding it.
#ifndef QV_07_STRATEGY_CONFIG_MANAGER_H_
#define QV_07_STRATEGY_CONFIG_MANAGER_H_

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/mutex.h"
#include "02_util/configutil/codec.h"
#include "02_util/configutil/core.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/events.h"
#include "06_records/exchutil/holds.h"
#include "07_strategy/config/active.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/interfaces.h"
#include "07_strategy/scout/hub.h"

namespace qv::config {

struct ManagerOptions {
  // The time of stamps and symbol sessions (RealClock() when null); it
  // outlives the manager.
  qv::Clock* clock = nullptr;
};

class Manager final : public ActivateFreezer,
                      public SafeExecutor,
                      public configutil::Importer,
                      public configutil::Exporter {
 public:
  // log: the manager's logger (component "config manager"). hub and events
  // may be null (the command line).
  Manager(logutil::Logger log, std::shared_ptr<DB> db, std::shared_ptr<scout::Hub> hub,
          std::shared_ptr<exchutil::EventSubscriber> events, ManagerOptions opts = {});
  // Closes what Close has not.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Error ActivateByID(const Context& ctx, std::string_view id) override;
  Error ActivateByName(const Context& ctx, std::string_view name) override;
  std::shared_ptr<config::Active> Active() override;
  // What Active does, with the stamp's database write handed to the caller
  // (empty when none is active): the main loop writes it while the cycle
  // runs, instead of waiting for the store behind the last cycle's report.
  // The write only logs a failure, as Active's does.
  using StampWrite = std::function<void(const Context&)>;
  std::pair<std::shared_ptr<config::Active>, StampWrite> ActiveStampLater();
  void FreezeActive() override;
  void UnfreezeActive() override;
  void OnActivation(ActivationListener fn) override;
  void OnSessionUpdate(SessionListener fn) override;

  Error SafeUpdate(const Context& ctx, const Config& config) override;
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override;
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override;

  // format: "json", "toml", "yaml" or "yml"; else 400 "invalid file type"
  // before anything is read. A taken name is 400 "name is already in use";
  // nothing is stored on any error.
  Error Import(std::istream& in, std::string_view name, std::string_view format) override;
  // 404 "not found" when no configuration has the name.
  Error Export(std::ostream& out, std::string_view name, std::string_view format) override;

  // Waits for the running listener tasks, then runs the active
  // configuration's clean-up with a context that is never cancelled and
  // returns its error. The configuration stays recorded as active and the
  // hub is not reset. Later calls do nothing.
  Error Close();

 private:
  class Notifier;
  using Fetch = std::function<Result<Config>()>;

  bool HasActiveLocked() const REQUIRES_SHARED(mu_) { return val_ && cleanup_ && scout_ready_; }
  Error ActivateByKey(const Context& ctx, std::string_view key, bool by_id);
  // Activation from the frozen check on.
  Error ActivateLocked(const Context& ctx, const Fetch& fetch) REQUIRES(mu_);
  // Clears the active configuration and makes made the active one.
  Error ReplaceLocked(const Context& ctx, std::shared_ptr<config::Active> made) REQUIRES(mu_);
  // Undoes the bindings, resets the hub and forgets the Active; stops at
  // the first failure (a failed clean-up keeps the configuration active).
  Error ClearLocked(const Context& ctx) REQUIRES(mu_);
  // Stamps the last use of the active configuration in memory and returns
  // the write of the time columns alone (failures are logged); empty when
  // none is active.
  StampWrite StampLocked() REQUIRES(mu_);

  const logutil::Logger log_;
  const std::shared_ptr<DB> db_;
  const std::shared_ptr<scout::Hub> hub_;
  // Every binding of every activation holds its streams here, so each
  // stream is subscribed once for all of them; null without events.
  const std::shared_ptr<exchutil::StreamHolds> holds_;
  qv::Clock* const clock_;
  // Shared with the session hooks of the Actives handed out, which may
  // outlive the manager.
  const std::shared_ptr<Notifier> notifier_;

  SharedMutex mu_;
  bool frozen_ GUARDED_BY(mu_) = false;
  std::shared_ptr<config::Active> val_ GUARDED_BY(mu_);
  std::optional<configutil::CleanUp> cleanup_ GUARDED_BY(mu_);
  bool scout_ready_ GUARDED_BY(mu_) = false;

  // One Close at a time.
  Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
};

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_MANAGER_H_
