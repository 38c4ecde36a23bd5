// The exchange manager: the one exchange the engine trades on.
//
// The manager activates a stored exchange configuration by id, by name or
// as the last used one, produces its connector through the scheme (any kind
// the scheme table knows) and wraps it in the chain every caller uses, from
// the connector outwards:
//
//   output validator -> order tracking -> cache -> input validator
//     -> lazy initialiser -> close guard
//
// The cache of a paper exchange keys market data by its source's market,
// so paper and real configurations share cached candles; metrics and order
// records keep the configuration's own identity. The manager owns the
// event broker and order tracking that every exchange it builds shares.
//
// While the engine runs, the active configuration is frozen: activating
// another key and updating the active configuration fail with 403, the
// active key (or the empty key) changes nothing. Every Active and
// ActiveConfig call stamps the active configuration's last use: its use and
// update times, set to one instant and written alone, so a held copy older
// than the stored record (a save whose reactivation failed) never goes
// back. Activation listeners run as tasks of the manager's supervisor.
//
// Import reads a scheme file (JSON, TOML, YAML) into a new configuration,
// attached to the identity SetImportIdentity named or to a new one; Export
// writes a stored configuration's scheme with its secrets and the running
// build's information. Both run under a context that is never cancelled.
//
// Thread safety: every operation may be called from any thread. One
// reader/writer lock guards the active state: activations, updates, Active,
// ActiveConfig and freezing hold it for writing (store calls included), so
// callers take turns; deletions hold it for reading until the store has
// answered. No lock is held while listeners run. The active Exchange is
// used without the manager's lock.
#ifndef QV_10_EXCHANGE_EXCHANGE_MANAGER_H_
#define QV_10_EXCHANGE_EXCHANGE_MANAGER_H_

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "02_util/configutil/codec.h"
#include "02_util/metricutil/factory.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "06_records/exchutil/broker.h"
#include "06_records/order/tracking.h"
#include "07_strategy/exchproxy/initializer.h"
#include "10_exchange/cache/db.h"
#include "10_exchange/cache/exchange.h"
#include "10_exchange/exchange/close_guard.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::httpclient {
class Client;
}  // namespace qv::httpclient

namespace qv::exchange {

// Seams of the chain, for tests; the defaults are the production ones.
struct ManagerOptions {
  // The wait between background initialisation attempts.
  exchproxy::Initializer::Sleeper init_sleep;
  ::qv::cache::Options cache;
};

class Manager final : public ActivateFreezer,
                      public SafeExecutor,
                      public configutil::Importer,
                      public configutil::Exporter {
 public:
  // Use NewManager.
  Manager(std::shared_ptr<exchange_scheme::SystemDB> sys_db, std::shared_ptr<cache::DB> market_db,
          metricutil::Factory factory, std::shared_ptr<const httpclient::Client> client,
          logutil::Logger log, std::shared_ptr<const exchange_scheme::ProducerKinds> kinds,
          ManagerOptions opts);
  // Closes what Close has not.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Error ActivateByID(const Context& ctx, std::string_view id) override;
  Error ActivateByName(const Context& ctx, std::string_view name) override;
  std::shared_ptr<Exchange> Active() override;
  // What Active does, with the stamp's database write handed to the caller
  // (empty when none is active): the main loop writes it while the cycle
  // runs, instead of waiting for the store behind the last cycle's report.
  // The write only logs a failure, as Active's does.
  using StampWrite = std::function<void(const Context&)>;
  std::pair<std::shared_ptr<Exchange>, StampWrite> ActiveStampLater();
  std::optional<exchange_scheme::Config> ActiveConfig() override;
  void FreezeActive() override;
  void UnfreezeActive() override;
  void OnActivation(ActivationListener fn) override;
  std::shared_ptr<exchutil::EventSubscriber> Events() override;
  std::shared_ptr<order::Analyst> OrderAnalyst() override;
  // Order tracking itself, for the engine (its store-failure stop and the
  // check at every start).
  const std::shared_ptr<order::Manager>& OrderTracking() const { return order_; }

  Error SafeUpdate(const Context& ctx, const exchange_scheme::Config& config) override;
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override;
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override;

  // The identity later imports attach to; empty for a new one each.
  void SetImportIdentity(std::string id);
  // format: "json", "toml", "yaml" or "yml"; else 400 "invalid file type"
  // before anything is read.
  Error Import(std::istream& in, std::string_view name, std::string_view format) override;
  Error Export(std::ostream& out, std::string_view name, std::string_view format) override;

  // Closes the active exchange (it stays recorded as active), then the
  // broker's, order tracking's and the manager's own task supervisors,
  // those also when the exchange's close failed; that failure is the error
  // returned (the supervisors cannot fail).
  Error Close();

 private:
  using Fetch = std::function<Result<exchange_scheme::Config>()>;

  Error ActivateByKey(const Context& ctx, std::string_view key, bool by_id);
  // The common activation; mu_ is held for writing.
  Error ActivateLocked(const Context& ctx, const Fetch& fetch);
  // Closes and forgets the active exchange; a failed close keeps it.
  Error ClearActiveLocked();
  // Stamps the last use of the active configuration in memory and returns
  // the write of the time columns alone (failures are logged); empty when
  // none is active.
  StampWrite StampLocked();
  // The wrapped exchange of config, whose scheme in its typed form is
  // scheme.
  Result<std::shared_ptr<Exchange>> Produce(const exchange_scheme::Config& config,
                                            const exchange_scheme::ProducerScheme& scheme);
  std::shared_ptr<Exchange> Wrap(std::shared_ptr<exchutil::Adapter> connector,
                                 const exchange_scheme::Config& config);
  // The configuration's scheme in its typed form.
  Result<std::shared_ptr<const exchange_scheme::ProducerScheme>> TypedScheme(
      const exchange_scheme::Config& config) const;
  void ExecFns(const configutil::Core& core);

  const logutil::Logger log_;
  const std::shared_ptr<exchange_scheme::SystemDB> sys_db_;
  const std::shared_ptr<cache::DB> market_db_;
  const std::shared_ptr<const httpclient::Client> client_;
  const std::shared_ptr<exchutil::EventBroker> event_;
  const std::shared_ptr<order::Manager> order_;
  const metricutil::Factory fc_;
  const std::shared_ptr<const exchange_scheme::ProducerKinds> kinds_;
  const ManagerOptions opts_;

  // Guards frozen_, config_ and exch_.
  std::shared_mutex mu_;
  bool frozen_ = false;
  std::optional<exchange_scheme::Config> config_;
  std::shared_ptr<Exchange> exch_;

  // Guards fns_.
  std::shared_mutex fns_mu_;
  std::vector<ActivationListener> fns_;

  // Guards import_identity_id_ and serialises the imports.
  std::mutex import_mu_;
  std::string import_identity_id_;

  supervisor::Supervisor supv_;
  // Guards closed_: one Close at a time.
  std::mutex close_mu_;
  bool closed_ = false;
};

// A manager with nothing active: the broker over a supervisor of its own,
// order tracking over sys_db (its log with "proxy" "orders"), and the
// manager's own supervisor. client may be null where nothing is fetched
// (the command line); kinds is the scheme table (null: ConnectorKinds()).
// Cannot fail.
std::shared_ptr<Manager> NewManager(
    std::shared_ptr<exchange_scheme::SystemDB> sys_db, std::shared_ptr<cache::DB> market_db,
    metricutil::Factory factory, std::shared_ptr<const httpclient::Client> client,
    logutil::Logger log, std::shared_ptr<const exchange_scheme::ProducerKinds> kinds = nullptr,
    ManagerOptions opts = {});

}  // namespace qv::exchange

#endif  // QV_10_EXCHANGE_EXCHANGE_MANAGER_H_
