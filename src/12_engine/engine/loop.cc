// The main loop and the cycles.
#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "01_vocab/base/cleanup.h"
#include "01_vocab/base/task.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/recover.h"
#include "11_remote/remote/server.h"
#include "12_engine/engine/engine.h"

namespace qv::engine {
namespace {

// A child of parent ending after timeout; without a deadline for zero or less.
ScopedContext WithLimit(const Context& parent, Duration timeout) {
  if (timeout > Duration::zero()) return WithTimeout(parent, timeout);
  return WithCancel(parent);
}

std::string_view Status(const strategy::Report& r) {
  if (r.IsInterrupted()) return "interrupted";
  // The tools' verdicts decide; the outcome list alone would count a
  // strategy whose tools all permitted but which has no outcomes as refused.
  bool permit = std::all_of(r.Tools.begin(), r.Tools.end(),
                            [](const tool::ReportPtr& t) { return t && t->Permits(); });
  return permit ? "permitted" : "not_permitted";
}

// One symbol of a cycle and what it runs.
struct SymbolJob {
  asset::Symbol symbol;
  config::SymbolRun run;
};

}  // namespace

void Engine::Ignite() {
  log_.Info("ignited");
  {
    MutexLock lock(listen_mu_);
    // After a failed Bind the server stays silent: that failure is logged.
    if (!bind_failed_ && !listen_) {
      listen_ = std::make_shared<Latch>();
      Spawn([server = server_.get(), done = listen_] {
        (void)server->Listen();  // a failure is logged by the server
        done->Open();
      });
    }
    if (opts_.Now && !auto_start_) {
      auto_start_ = std::make_shared<Latch>();
      Spawn([this, done = auto_start_] {
        state_->Start();
        log_.Info("auto-started");
        done->Open();
      });
    }
  }
  while (!Run()) {
  }
}

bool Engine::Run() {
  bool shutdown = false;
  auto plan = logutil::NewRecoveryPlan("cannot continue core execution").BeforeSendFunc([this] {
    state_->Reset();
  });
  logutil::Recover(plan, log_, [&] { shutdown = RunPeriod(); });
  return shutdown;
}

bool Engine::RunPeriod() {
  const control::SignalReceiver shutdown_ch = state_->ShutDownCh();
  const control::SignalReceiver start_ch = state_->StartCh();
  const control::SignalReceiver stop_ch = state_->StopCh();

  if (!opts_.Now) log_.Info("waiting for remote command");
  if (control::Select(Context(), {shutdown_ch, start_ch}) == 0) return true;

  if (!exch_->Active()) {
    if (Error err = exch_->ActivateByName(Context(), opts_.ExchangeConfig)) {
      state_->Reset("cannot auto-activate exchange config: " + err.Text());
      log_.Error(err, "cannot auto-activate exchange config");
      return false;
    }
  }
  exch_->FreezeActive();
  Cleanup unfreeze_exchange([this] { exch_->UnfreezeActive(); });
  // Trading while orders cannot be recorded would leave orders untracked.
  if (Error err = CheckStore(*exch_, Context())) {
    state_->Reset(err.Text());
    log_.Error(err.Unwrap(), "cannot start: orders cannot be recorded");
    return false;
  }

  if (!config_->Active()) {
    if (Error err = config_->ActivateByName(Context(), opts_.EngineConfig)) {
      state_->Reset("cannot auto-activate engine config: " + err.Text());
      log_.Error(err, "cannot auto-activate engine config");
      return false;
    }
  }
  config_->FreezeActive();
  Cleanup unfreeze_config([this] { config_->UnfreezeActive(); });

  cycle_->StartSession();
  Cleanup end_session([this] { cycle_->EndSession(); });
  if (auto active = config_->Active()) active->InitSession();

  Duration wait = kFirstCycleDelay;
  for (;;) {
    auto [timer, stop_timer] = WithTimeout(Context(), wait);
    // A stop or shutdown is taken once the cycles handed to the writer are
    // stored: whoever stopped the engine finds them.
    int which = control::Peek(timer, {shutdown_ch, stop_ch});
    if (which >= 0) {
      cycle_->WaitStored();
      // The timer may have ended meanwhile; an offer still standing is taken.
      which = shutdown_ch.TryReceive() ? 0
              : stop_ch.TryReceive()   ? 1
                                       : control::Select(timer, {shutdown_ch, stop_ch});
    }
    stop_timer();
    if (which == 0) return true;
    if (which == 1) return false;

    cache_->DeleteExpired();
    auto [active, stamp_config] = config_->ActiveStampLater();
    if (!active) {
      // Frozen configurations cannot go away; should one, the engine stops.
      state_->Reset();
      log_.Error(configutil::ErrNoActiveConfig, "cannot auto-activate engine config");
      return false;
    }
    const config::Snapshot snapshot = active->Snapshot();
    if (StartCycle(snapshot, std::move(stamp_config))) {
      // The hard stop that cancelled the cycle is about to deliver its signal.
      cycle_->WaitStored();
      return control::Select(Context(), {shutdown_ch, stop_ch}) == 0;
    }
    wait = snapshot.Cycle().Cooldown;
    active->UpdateSession(cycle_->Number());
  }
}

bool Engine::StartCycle(const config::Snapshot& snapshot,
                        config::Manager::StampWrite stamp_config) {
  const std::vector<asset::Symbol> symbols = snapshot.SymbolLineup();
  cycle::JSONDoc snapshot_doc;
  if (auto j = snapshot.ToJSON()) {
    snapshot_doc = std::make_shared<const nlohmann::ordered_json>(std::move(*j));
  } else {
    log_.Error(j.error(), "cannot write the cycle's snapshot");
  }
  // Shared, so that its documents can be freed after the cycle, off the
  // loop (see below).
  auto report = std::make_shared<cycle::Report>(snapshot_doc);

  // The enabled symbols in line-up order: the order they start in.
  std::vector<SymbolJob> jobs;
  jobs.reserve(symbols.size());
  for (const asset::Symbol& symbol : symbols) {
    config::SymbolRun run = snapshot.Symbol(symbol);
    if (run.run) jobs.push_back({symbol, std::move(run)});
  }

  auto [cycle_ctx, cancel_cycle] = WithLimit(Context(), snapshot.Cycle().Timeout);
  state_->EnableHardStop(cancel_cycle);
  // At most ConcurrentSymbols symbols run at once: that many workers take
  // the next symbol in line until none is left. A worker hands over to
  // nobody, so a cycle pays no thread switch per symbol; once the cycle
  // ends, the workers mark what is left interrupted.
  const std::size_t workers =
      static_cast<std::size_t>(std::min<uint64_t>(opts_.ConcurrentSymbols, jobs.size()));
  // A worker hands its symbol's texts to a task of their own while cores
  // are left for it. Once the workers alone fill the cores, such tasks only
  // queue behind them, take the shared pool's lock once a symbol and free
  // the runs on another thread than made them: the worker writes them.
  const bool hand_off_texts = workers < std::max(1u, std::thread::hardware_concurrency());
  supervisor::Supervisor tasks({supervisor::WithSupervisorBaseContext(cycle_ctx)});

  cycle_->Start(Context(), *report);
  // The exchange is frozen for the whole period: one look per cycle
  // (each look stamps the configuration's last use in the database).
  auto [active_exchange, stamp_exchange] = exch_->ActiveStampLater();
  const std::shared_ptr<exchutil::Adapter> exchange = std::move(active_exchange);
  // The stamps wait for the database, which the writer may hold with the
  // last cycle's report for milliseconds: they are written while the
  // symbols run, and the cycle ends once they are (a hard stop does not
  // keep them from being written, as it never did).
  if (stamp_config || stamp_exchange) {
    tasks.Go([stamp_config = std::move(stamp_config),
              stamp_exchange = std::move(stamp_exchange)](const Context&) {
      if (stamp_config) stamp_config(Context());
      if (stamp_exchange) stamp_exchange(Context());
    });
  }
  std::atomic<std::size_t> next{0};
  for (std::size_t w = 0; w < workers; ++w) {
    tasks.Go([this, &jobs, &next, &exchange, &tasks, hand_off_texts,
              rep = report.get()](const Context& ctx) {
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < jobs.size();
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        RunSymbol(ctx, jobs[i].symbol, jobs[i].run, exchange, *rep,
                  hand_off_texts ? &tasks : nullptr);
      }
    });
  }
  tasks.Wait();
  state_->DisableHardStop();

  // The cycle is done when its runs are: its report of megabytes is written
  // and stored by the cycle manager's writer while the next cycle runs.
  cycle_->CompleteLater(*report, kCycleSaveTimeout);
  const bool cancelled = cycle_ctx.Err() == ErrCanceled;
  cancel_cycle();
  tasks.CloseAndWait();
  // The stored report is all that is kept of it. Freeing every run's
  // document (hundreds, with their candles) takes the loop milliseconds:
  // a pool thread does it while the next cycle runs.
  Spawn([doomed = std::move(report)]() mutable { doomed.reset(); });
  return cancelled;
}

void Engine::RunSymbol(const Context& ctx, const asset::Symbol& symbol,
                       const config::SymbolRun& run,
                       const std::shared_ptr<exchutil::Adapter>& exchange, cycle::Report& report,
                       supervisor::Supervisor* tasks) {
  const std::vector<config::NamedStrategy>& list = run.strategies;
  std::size_t next = 0;  // the first strategy without an entry or a report
  // The completed runs, whose entries are written once the symbol is done.
  auto runs = std::make_shared<std::vector<CompletedRun>>();
  runs->reserve(list.size());
  auto interrupt_rest = [&] {
    for (; next < list.size(); ++next) report.MarkInterrupted(symbol, list[next].name);
  };
  const std::string code = symbol.String();
  auto plan = logutil::NewRecoveryPlan("cannot continue symbol execution")
                  .LocalFields({{"symbol", code}})
                  .BeforeSendFunc(interrupt_rest);
  logutil::Recover(plan, log_, [&] {
    // Cancelled or out of time before its turn came.
    if (ctx.Done() || !exchange) {
      interrupt_rest();
      return;
    }
    auto [symbol_ctx, cancel_symbol] = WithLimit(ctx, run.settings.Timeout);
    for (; next < list.size(); ++next) {
      const config::NamedStrategy& s = list[next];
      strategy::Input in = strategy::NewInput(symbol, exchange, scout_, client_, cache_);
      strategy::Report rep = s.strategy->Exec(symbol_ctx, in);
      const std::string_view status = Status(rep);
      strategies_counter_
          .With({{"symbol", code}, {"strategy", s.name}, {"strategy_status", std::string(status)}})
          .Inc();
      if (status == "interrupted") {
        report.MarkInterrupted(symbol, s.name);
      } else {
        runs->push_back({s.name, std::move(rep)});
      }
    }
  });
  if (runs->empty()) return;
  if (tasks == nullptr) {
    WriteRuns(symbol, *runs, report);
    return;
  }
  // Writing the texts (hundreds of runs with their candles a cycle) takes
  // about as long as the runs: with few symbols at once, the next symbol
  // runs meanwhile. The cycle waits for this task as for its workers.
  tasks->Go([this, symbol, runs = std::move(runs), &report](const Context&) {
    WriteRuns(symbol, *runs, report);
  });
}

void Engine::WriteRuns(const asset::Symbol& symbol, std::vector<CompletedRun>& runs,
                       cycle::Report& report) {
  std::size_t next = 0;  // the first run without an entry
  // A fault while writing a text leaves that run and the rest interrupted,
  // as it did when the symbol's task wrote them.
  auto plan = logutil::NewRecoveryPlan("cannot continue symbol execution")
                  .LocalFields({{"symbol", symbol.String()}})
                  .BeforeSendFunc([&] {
                    for (; next < runs.size(); ++next) {
                      report.MarkInterrupted(symbol, runs[next].name);
                    }
                  });
  logutil::Recover(plan, log_, [&] {
    // The symbol's strategies mostly read the same candles: their text is
    // written once.
    strategy::ExchangeText candles;
    for (; next < runs.size(); ++next) {
      const std::string& name = runs[next].name;
      strategy::Report& rep = runs[next].report;
      // Written straight to text: hundreds of documents with their candles
      // a cycle are the engine's own time.
      std::string text;
      try {
        text = rep.JSON(candles);
      } catch (const nlohmann::ordered_json::exception&) {
        // Text that cannot be written: the document keeps the failure for
        // the record, as before.
        auto doc = std::make_shared<nlohmann::ordered_json>();
        rep.MarshalJSON(*doc);
        report.MarkCompleted(symbol, name, std::move(doc));
        continue;
      }
      report.MarkCompletedText(symbol, name, std::move(text));
    }
  });
}

}  // namespace qv::engine
