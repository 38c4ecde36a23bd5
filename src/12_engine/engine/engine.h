// The processing engine: the object that owns every long-lived component of
// a running system, and its main loop.
//
// New builds, in this order: the metrics factory (registering in the
// process-wide registry only with Metrics), the database pair with its
// migrations, the shared HTTP client, the log pipeline (from then on the
// databases log through it), the state controller, the cycle manager, the
// scout hub, the exchange manager, the engine configuration manager and
// the remote access server, each with its named logger, then the shared
// tool-data cache (items live 5 minutes, purged before every cycle) and
// the strategy-execution counter. A failing step closes what exists, newest
// first, and returns its error. Close closes in the reverse order of
// creation, going on past failures and returning them all together.
//
// Ignite starts the server on a task of its own, issues a start with Now,
// and runs the main loop on the calling task until a shutdown:
//
//   waiting --start--> activate the exchange and engine configurations
//     (the active ones, else those named, else the last used), freeze both,
//     open a cycle session --300 ms--> cycle --cool-down--> cycle ...
//   stop: back to waiting (both stay active, unfrozen); shutdown: return.
//
// A cycle runs every enabled line-up symbol, at most ConcurrentSymbols at a
// time (that many tasks take the symbols in line-up order), each running
// its strategies in their "exec" order (they share the tool-data cache, so
// the order matters), under the cycle's and the symbol's time limits. The
// cycle's report is stored and announced by the cycle manager's writer
// while the next cycle runs; a stop or shutdown is taken only once every
// completed cycle is stored. A hard stop or shutdown cancels the running
// cycle, which is still completed and stored.
//
// Thread safety: New, Ignite and Close run on one task (the run command's);
// Address, Bind, State and the loggers may be used from any thread.
#ifndef QV_12_ENGINE_ENGINE_ENGINE_H_
#define QV_12_ENGINE_ENGINE_ENGINE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/mutex.h"
#include "01_vocab/base/time.h"
#include "02_util/ioutil/closer.h"
#include "02_util/metricutil/factory.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/control/state.h"
#include "06_records/cycle/manager.h"
#include "06_records/cycle/report.h"
#include "06_records/exchange/scheme.h"
#include "06_records/log/manager.h"
#include "07_strategy/config/active.h"
#include "07_strategy/config/manager.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/input.h"
#include "07_strategy/strategy/report.h"
#include "08_storage/db/db.h"
#include "10_exchange/exchange/manager.h"

namespace qv::httpclient {
class Client;
}
namespace qv::remote {
class Server;
}

namespace qv::engine {

// The plain errors of the option checks.
extern const Error ErrInvalidConcurrentSymbols;  // "invalid concurrent symbols count"
extern const Error ErrInvalidVerbosity;          // "invalid verbosity level"

// The lifetime of the shared tool data.
inline constexpr Duration kToolDataLifetime = 5 * kMinute;
// From a successful start to the first cycle.
inline constexpr Duration kFirstCycleDelay = 300 * kMillisecond;
// How long storing a completed cycle may take.
inline constexpr Duration kCycleSaveTimeout = 3 * kSecond;

// Probes the order store as a placement writes it, within
// kCycleSaveTimeout: 503 "orders cannot be recorded" with the store's
// error as its cause when it refuses.
Error CheckStore(exchange::Manager& exch, const Context& ctx);

// The remote access server's settings.
struct RemoteOptions {
  uint32_t Port = 8985;
  bool Secure = false;
  std::string host = "127.0.0.1";
  std::vector<std::string> allowed_hosts;  // names for a reverse proxy
};

struct Options {
  db::Options DB;
  RemoteOptions Remote;
  std::string EngineConfig;    // to activate when none is active; empty: the last used
  std::string ExchangeConfig;  // the same for the exchange configuration
  bool Now = false;            // start at ignition without waiting for a command
  bool Pretty = false;
  uint64_t ConcurrentSymbols = 15;
  Duration RequestTimeout = 2 * kMinute;
  std::string LogFile = "-";  // "-": the console
  int64_t Verbosity = 0;      // 0 (errors) to 3 (debug)
  bool Metrics = false;

  // The exchange types the engine can build; null: ExchangeKinds().
  std::shared_ptr<const exchange_scheme::ProducerKinds> kinds;
};

class Engine {
 public:
  ~Engine();  // closes what Close has not
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs until the main loop has taken a shutdown.
  void Ignite();
  // Makes the server's listening socket; a failure is logged by the server
  // and returned, and Ignite then does not try again.
  Error Bind();
  // The dashboard address ("http://localhost:8985").
  std::string Address() const;
  // Closes the server, then every component in the reverse order of
  // creation; one aggregated error lists every failure.
  Error Close();

  const std::shared_ptr<control::State>& State() const { return state_; }
  // The log pipeline's root logger, without a component.
  const logutil::Logger& PlainLog() const { return plain_; }
  const logutil::Logger& Log() const { return log_; }
  // For tests and the benchmark: the components as the engine holds them.
  const std::shared_ptr<config::Manager>& ConfigManager() const { return config_; }
  const std::shared_ptr<exchange::Manager>& ExchangeManager() const { return exch_; }
  const std::shared_ptr<cycle::Manager>& CycleManager() const { return cycle_; }
  db::DB& Databases() const { return *db_; }

 private:
  friend Result<std::unique_ptr<Engine>> New(Options opts);
  explicit Engine(Options opts);

  // One period of the main loop; true when it ended by a shutdown.
  bool Run();
  bool RunPeriod();
  // One cycle; true when a hard stop cancelled it. stamp_config writes the
  // configuration's last use of this cycle (may be empty).
  bool StartCycle(const config::Snapshot& snapshot, config::Manager::StampWrite stamp_config);
  // Runs the symbol's strategies; their reports are written into report by
  // a task of tasks, so that the worker goes on to the next symbol at once
  // (by the worker itself without tasks).
  void RunSymbol(const Context& ctx, const asset::Symbol& symbol, const config::SymbolRun& run,
                 const std::shared_ptr<exchutil::Adapter>& exchange, cycle::Report& report,
                 supervisor::Supervisor* tasks);
  // A strategy run that completed: its strategy's name and its report.
  struct CompletedRun {
    std::string name;
    strategy::Report report;
  };
  // Writes the runs' entries into report.
  void WriteRuns(const asset::Symbol& symbol, std::vector<CompletedRun>& runs,
                 cycle::Report& report);

  Options opts_;
  metricutil::Factory factory_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<httpclient::Client> client_;
  std::shared_ptr<log::Manager> logs_;
  logutil::Logger plain_;
  logutil::Logger log_;
  std::shared_ptr<control::State> state_;
  std::shared_ptr<cycle::Manager> cycle_;
  std::shared_ptr<scout::Hub> scout_;
  std::shared_ptr<exchange::Manager> exch_;
  std::shared_ptr<config::Manager> config_;
  std::unique_ptr<remote::Server> server_;
  std::shared_ptr<strategy::ToolDataCache> cache_;
  metricutil::CounterVec strategies_counter_;
  std::shared_ptr<ioutil::Closer> closer_;

  // The plain tasks Ignite starts (the server's Listen, the start of Now);
  // Close waits for them.
  class Latch {
   public:
    void Open();
    void Wait();

   private:
    Mutex mu_;
    CondVar cv_;
    bool open_ GUARDED_BY(mu_) = false;
  };
  Mutex listen_mu_;
  bool bind_failed_ GUARDED_BY(listen_mu_) = false;
  std::shared_ptr<Latch> listen_ GUARDED_BY(listen_mu_);
  std::shared_ptr<Latch> auto_start_ GUARDED_BY(listen_mu_);

  Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
};

// Checks the options and builds the engine (see the file comment).
Result<std::unique_ptr<Engine>> New(Options opts);

}  // namespace qv::engine

#endif  // QV_12_ENGINE_ENGINE_ENGINE_H_
