// The active engine configuration, its symbol session and its snapshots.
//
// The configuration manager makes one Active per activation, binds the
// configuration's strategies through it and hands it out; it never changes
// the scheme of an Active, only the record's last-use times (each stamp
// replaces the record by a stamped copy, so a snapshot keeps the record it
// was taken with and readers never see a half-written time).
//
// The engine's main loop, in the order of a run:
//
//   active->InitSession();               // every line-up symbol, afresh
//   Snapshot s = active->Snapshot();     // before every cycle
//   for (const asset::Symbol& sym : s.SymbolLineup()) {
//     SymbolRun run = s.Symbol(sym);     // nothing when disabled
//     ...run.Strategies in order, under run.Settings.Timeout...
//   }
//   active->UpdateSession(number);       // after the cycle just run
//
// UpdateSession counts a symbol's cycles from its FirstCycle (set by the
// first update after it was enabled, or at enabling to the next cycle) and
// disables it once "max_cycles" cycles have run or "max_uptime" has passed
// since it was enabled (looked at only after a cycle); when it disabled
// any, the session hook gets the record's core and a copy of the session.
// EnableSymbols and DisableSymbols switch line-up symbols for a user,
// stopping at the first error (400 "%s symbol is not in lineup", "%s symbol
// is already enabled", "%s symbol is already disabled"; 403 "symbol session
// has not started" before InitSession), keep the changes made before it,
// log "enabled" / "disabled" at info level and announce nothing.
//
// A Snapshot is the record and a private copy of the session; it is read
// without locks and written as {"config": the record without its secrets,
// "session": {"symbols": ...}}.
//
// Thread safety: Active is safe for concurrent use: one reader/writer lock
// guards the record reference, the session and the last cycle number. The
// session hook runs under the write lock and must not call back into the
// Active. A Snapshot is immutable.
#ifndef QV_07_STRATEGY_CONFIG_ACTIVE_H_
#define QV_07_STRATEGY_CONFIG_ACTIVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/mutex.h"
#include "01_vocab/base/time.h"
#include "02_util/configutil/core.h"
#include "03_log/logutil/logger.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/holds.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/scheme.h"
#include "07_strategy/config/session.h"
#include "07_strategy/scout/hub.h"

namespace qv::config {

// 403 "symbol session has not started": a symbol switched before the
// engine has run on this activation.
extern const Error ErrNoSession;

// Called when UpdateSession disabled symbols.
using SessionHook = std::function<void(const configutil::Core&, const Session&)>;

struct NamedStrategy {
  std::string name;
  std::shared_ptr<const strategy::Strategy> strategy;
};

// What a cycle runs for one symbol.
struct SymbolRun {
  config::Symbol settings;                // dedicated, else default
  std::vector<NamedStrategy> strategies;  // "exec" order, each name once, existing ones only
  bool run = false;                       // false: disabled, nothing else set
};

class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
           Session session);
  // public_scheme: PublicSchemeJSON of scheme, when written already.
  Snapshot(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
           Session session, std::shared_ptr<const nlohmann::ordered_json> public_scheme);

  // The record as it was when the snapshot was taken (secrets included).
  const std::shared_ptr<const Config>& config() const { return config_; }
  const config::Scheme& scheme() const { return *scheme_; }
  const config::Session& session() const { return session_; }

  // The scheme's cycle settings.
  const config::Cycle& Cycle() const;
  // Every line-up symbol, whatever its flag.
  std::vector<asset::Symbol> SymbolLineup() const;
  // The settings and strategies of a symbol; Run false when its session
  // entry is disabled (a symbol without an entry runs).
  SymbolRun Symbol(const asset::Symbol& symbol) const;

  // {"config", "session"}, the record without its secrets.
  Result<nlohmann::ordered_json> ToJSON() const;
  static Result<Snapshot> FromJSON(const nlohmann::json& j);

 private:
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const config::Scheme> scheme_ = std::make_shared<const config::Scheme>();
  config::Session session_;
  std::shared_ptr<const nlohmann::ordered_json> public_scheme_;
};

class Active {
 public:
  // Use NewActive.
  Active(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
         logutil::Logger log, Clock* clock);
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

  // The record (its latest stamp) and its scheme.
  std::shared_ptr<const Config> config() const;
  const config::Scheme& scheme() const { return *scheme_; }

  // Starts a new session: last cycle 0, one entry per line-up symbol,
  // enabled now; a symbol whose flag is false is also disabled now.
  void InitSession();
  // Records cycle (the number of the cycle just run) and disables symbols
  // whose limits are reached.
  void UpdateSession(uint64_t cycle);
  Error EnableSymbols(std::span<const asset::Symbol> symbols);
  Error DisableSymbols(std::span<const asset::Symbol> symbols);
  // Whether the symbol's entry is disabled (no entry: enabled).
  bool IsSymbolDisabled(const asset::Symbol& symbol) const;
  config::Snapshot Snapshot() const;

  // For the manager. The hook may be set once, before the Active is shared.
  void SetSessionHook(SessionHook hook) { hook_ = std::move(hook); }
  // Binds every "exec" strategy of every line-up symbol (a name listed
  // twice twice; names without a strategy skipped). On a failure every
  // clean-up gathered so far runs and their errors come back with the
  // binding's. The returned clean-up runs them all, in binding order, going
  // on past a failure and returning the errors together; it may run again.
  // The bindings hold their streams in holds; a strategy to bind without
  // holds fails.
  Result<configutil::CleanUp> Bind(const Context& ctx,
                                   std::shared_ptr<const scout::Accessor> accessor,
                                   std::shared_ptr<exchutil::StreamHolds> holds) const;
  // Replaces the record by a stamped copy of it (same id and scheme).
  void SetConfig(std::shared_ptr<const Config> config);

 private:
  Error Switch(std::span<const asset::Symbol> symbols, bool enable);

  const logutil::Logger log_;
  const std::shared_ptr<const config::Scheme> scheme_;
  Clock* const clock_;
  SessionHook hook_;
  // The scheme's public JSON, written at the first snapshot: every cycle's
  // report holds it, and the scheme does not change while it is active.
  mutable std::once_flag public_scheme_once_;
  mutable std::shared_ptr<const nlohmann::ordered_json> public_scheme_;

  mutable SharedMutex mu_;
  std::shared_ptr<const Config> config_ GUARDED_BY(mu_);
  uint64_t last_cycle_ GUARDED_BY(mu_) = 0;
  bool has_session_ GUARDED_BY(mu_) = false;
  Session session_ GUARDED_BY(mu_);
};

// An Active for the record, its scheme read into the typed form (the
// record's scheme then is that typed one); log gets "active" with the
// record's name. Fails only when the scheme cannot be read.
// clock: the time of sessions (RealClock() when null); it outlives the
// Active.
Result<std::shared_ptr<Active>> NewActive(Config config, const logutil::Logger& log,
                                          Clock* clock = nullptr);

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_ACTIVE_H_
