/*
 * Turns the run flags into engine options, then runs one engine from folder lock to close. The
 * engine's control state ties the parts together: signals and the tray's exit callback ask it to
 * shut down, and its change listener releases the final wait. The order of set-up matters, since
 * locals are destroyed in reverse: the signal watcher goes before the engine, and the folder lock
 * goes last.
 */
#include "13_cmd/quorvane/engine_run_cli.h"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

#include "01_vocab/base/cleanup.h"
#include "03_log/logutil/logutil.h"
#include "03_log/logutil/recover.h"
#include "11_remote/remote/static/static.h"
#include "12_engine/engine/engine.h"
#include "13_cmd/quorvane/browser.h"
#include "13_cmd/quorvane/folder_lock.h"
#include "13_cmd/quorvane/signals.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {
namespace {

// Port 4294967297 would become 1 in a plain cast to 32 bits; the clamp makes it 4294967295, which
// is still no valid port.
engine::Options EngineOptions(const EngineRunFlags& f, const SharedFlags& shared) {
  engine::Options o;
  o.DB.System.LocalFile = shared.SystemDBPath();
  o.DB.System.MaxCycles = f.DBMaxCycles;
  o.DB.System.MaxUnarchivedOrders = f.DBMaxUnarchivedOrders;
  o.DB.System.MaxLogs = f.DBMaxLogs;
  o.DB.Market.LocalFile = shared.MarketDBPath();
  o.DB.Market.MaxCacheAge = f.DBMaxCacheAge;
  o.DB.Market.DisableCron = false;
  // A port beyond 32 bits stays beyond the valid range.
  o.Remote.Port =
      static_cast<uint32_t>(std::min<uint64_t>(f.Port, std::numeric_limits<uint32_t>::max()));
  o.Remote.Secure = f.Secure;
  o.Remote.host = f.host;
  o.Remote.allowed_hosts = f.allowed_hosts;
  o.EngineConfig = f.EngineConfig;
  o.ExchangeConfig = f.ExchangeConfig;
  o.Now = f.Now;
  o.Pretty = f.Pretty;
  o.ConcurrentSymbols = f.ConcurrentSymbols;
  o.RequestTimeout = shared.RequestTimeout;
  o.Verbosity = f.Verbosity;
  o.LogFile = f.LogPath();
  o.Metrics = f.Metrics;
  return o;
}

// A one-time signal.
class Once {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The flag check makes Wait return at once when Set came first, and sends spurious wake-ups
    // back to sleep.
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

void Say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush, text written to a pipe or file could sit in the stdio buffer while the
  // engine runs.
  std::fflush(stdout);
}

}  // namespace

Error RunEngine(const EngineRunFlags& flags, const SharedFlags& shared, const SystemEnv&,
                const TrayFactory& tray) {
  // One engine per database folder; held until the engine has closed.
  auto lock = FolderLock::Take(shared.DBDir, LockRole::kEngine);
  if (!lock) return lock.error();
  auto built = engine::New(EngineOptions(flags, shared));
  if (!built) return built.error();
  engine::Engine& e = **built;
  const std::shared_ptr<control::State> state = e.State();
  // The causes of the strategy nodes' internal errors go to the engine's log
  // where no crash report takes them; put back once the engine has closed.
  Cleanup internal_log([before = logutil::InstallInternalErrorLog(
                            logutil::Component("strategies", e.PlainLog()))]() mutable {
    logutil::InstallInternalErrorLog(std::move(before));
  });

  // Kept through the close: a second interrupt has no effect.
  SignalWatcher signals([state] { state->ShutDown(true); });

  // The server listens before anyone is sent to it.
  const bool listening = !e.Bind();
  const std::string address = e.Address();
  if (listening) {
    Say(fmt::format(
        "The dashboard is at {} (the first login: admin, with the initial root password; see "
        "README.md).\nStop the engine with Ctrl-C.\n",
        address));
  }

  // Both stay empty with NoBrowser, and opener also when Bind failed, hence the checks before they
  // are used below.
  std::shared_ptr<Opener> opener;
  std::function<void()> quit_tray;
  if (!flags.NoBrowser) {
    logutil::Logger browser = logutil::Component("browser", e.PlainLog());
    if (listening) opener = Opener::Start(address, browser);
    std::shared_ptr<TrayBackend> backend;
    if (tray) backend = tray(logutil::Component("tray", e.PlainLog()));
    if (!backend) backend = HeadlessTray();
    // The callbacks hold their own copies of the address, logger and state, so they do not refer
    // to this function's locals.
    quit_tray = StartTray(
        backend, {.open_dashboard = [address, browser] { Opener::Start(address, browser); },
                  .exit = [state] { state->ShutDown(false); },
                  .icon = std::string(staticfs::SystrayIcon())});
  }

  // Shared with the listener, so the flag stays valid however long the state keeps it. The
  // listener is registered before Ignite so that a shutdown during the run is not missed.
  auto announced = std::make_shared<Once>();
  state->OnChange([announced](const Context&, control::Action action) {
    if (action == control::Action::kShutdown) announced->Set();
  });

  e.Ignite();
  if (opener) opener->Wait();
  if (quit_tray) quit_tray();
  announced->Wait();
  // Close runs while the folder lock, the signal watcher and the internal error log are still in
  // place.
  return e.Close();
}

}  // namespace qv::quorvane
