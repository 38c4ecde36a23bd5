/*
 * Runs one activated configuration: tracks which line-up symbols are enabled, applies their cycle
 * and uptime limits, binds their strategies and hands out snapshots. NewActive reads the scheme
 * into typed form; InitSession then fills the session, and UpdateSession is called after each
 * cycle to count it and disable symbols that reached a limit. Record, session and last cycle
 * number change under one lock, while the scheme stays constant and is read without it. A Snapshot
 * copies the session and shares the record and scheme, so a cycle works on a fixed view while
 * users switch symbols.
 */
#include "07_strategy/config/active.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "02_util/errutil/status_error.h"

namespace qv::config {

const Error ErrNoSession = errutil::NewStatus(403, "symbol session has not started");

namespace {

const Error ErrNoEventSubscriber = NewError("no exchange event subscriber to bind strategies to");

// Runs every clean-up in order, going on past a failure.
Error RunAll(const std::vector<configutil::CleanUp>& cleanups, const Context& ctx) {
  std::vector<Error> errs;
  for (const configutil::CleanUp& undo : cleanups) {
    if (Error err = undo(ctx)) errs.push_back(std::move(err));
  }
  // A single failure is returned as it is; combining starts at two.
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs.front();
  return errutil::Combine(errs);
}

// Cycles counted from first to last, both included.
uint64_t Counted(uint64_t first, uint64_t last) { return last < first ? 0 : last - first + 1; }

}  // namespace

// ---- Snapshot ----

Snapshot::Snapshot(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
                   Session session)
    : config_(std::move(config)), scheme_(std::move(scheme)), session_(std::move(session)) {}

// The ready-made scheme JSON is shared between the snapshots of one Active, which spares ToJSON
// from writing the scheme again each time.
Snapshot::Snapshot(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
                   Session session, std::shared_ptr<const nlohmann::ordered_json> public_scheme)
    : config_(std::move(config)),
      scheme_(std::move(scheme)),
      session_(std::move(session)),
      public_scheme_(std::move(public_scheme)) {}

// The reference points into the shared scheme. A default-made snapshot has an empty scheme rather
// than null, so this works there too.
const config::Cycle& Snapshot::Cycle() const { return scheme_->Engine.Cycle; }

std::vector<asset::Symbol> Snapshot::SymbolLineup() const {
  std::vector<asset::Symbol> out;
  out.reserve(scheme_->Engine.Symbol.Lineup.size());
  // The enabled flag is ignored on purpose: whether a symbol runs is decided by its session entry,
  // in Symbol.
  for (const auto& [symbol, enabled] : scheme_->Engine.Symbol.Lineup) out.push_back(symbol);
  return out;
}

SymbolRun Snapshot::Symbol(const asset::Symbol& symbol) const {
  if (auto it = session_.Symbols.find(symbol);
      it != session_.Symbols.end() && it->second.IsDisabled()) {
    return {};
  }
  SymbolRun run;
  run.settings = scheme_->Engine.Symbol.SettingsOf(symbol);
  run.run = true;
  // The order of "exec" is the order the strategies run in.
  std::set<std::string_view> seen;
  for (const std::string& name : run.settings.Exec) {
    auto it = scheme_->Strategies.find(name);
    if (it == scheme_->Strategies.end() || !seen.insert(it->first).second) continue;
    run.strategies.push_back({it->first, it->second});
  }
  return run;
}

Result<nlohmann::ordered_json> Snapshot::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The prepared JSON is used when the record holds the very scheme it was written from, the link
  // NewActive sets up. Otherwise the scheme is written from the record, which can fail.
  if (config_ && public_scheme_ && config_->Scheme == scheme_) {
    j["config"] = PublicConfigJSON(*config_, *public_scheme_);
  } else if (config_) {
    Result<nlohmann::ordered_json> config = PublicConfigJSON(*config_);
    if (!config) return Fail(config.error());
    j["config"] = *std::move(config);
  } else {
    j["config"] = nullptr;
  }
  j["session"] = SessionToJSON(session_);
  return j;
}

// Missing and null parts are both taken as absent, matching the null that ToJSON writes without a
// record. The prepared scheme JSON stays unset, so writing the result again goes through the
// record.
Result<Snapshot> Snapshot::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(errutil::NewStatus(400, "invalid snapshot"));
  Snapshot s;
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    Result<Config> config = ConfigFromJSON(*it);
    if (!config) return Fail(config.error());
    Result<std::shared_ptr<const config::Scheme>> scheme = config->TypedScheme();
    // A scheme that cannot be typed does not fail the read: the record is kept and scheme_ stays
    // the empty default.
    if (scheme) s.scheme_ = *std::move(scheme);
    s.config_ = std::make_shared<const Config>(*std::move(config));
  }
  if (auto it = j.find("session"); it != j.end() && !it->is_null()) {
    Result<Session> session = SessionFromJSON(*it);
    if (!session) return Fail(session.error());
    s.session_ = *std::move(session);
  }
  return s;
}

// ---- Active ----

Active::Active(std::shared_ptr<const Config> config, std::shared_ptr<const Scheme> scheme,
               logutil::Logger log, Clock* clock)
    : log_(std::move(log)),
      scheme_(std::move(scheme)),
      clock_(ClockOr(clock)),
      config_(std::move(config)) {}

Result<std::shared_ptr<Active>> NewActive(Config config, const logutil::Logger& log, Clock* clock) {
  Result<std::shared_ptr<const Scheme>> scheme = config.TypedScheme();
  if (!scheme) return Fail(scheme.error());
  // Record and Active must share this one pointer, as Snapshot::ToJSON compares the two to decide
  // whether the prepared scheme JSON fits.
  config.Scheme = *scheme;
  // The name is read here, before the record is moved away below.
  logutil::Logger active_log = log.With({{"active", config.Name}});
  return std::make_shared<Active>(std::make_shared<const Config>(std::move(config)),
                                  *std::move(scheme), std::move(active_log), clock);
}

// Returns a counted reference, so the caller's record stays alive after SetConfig puts another in
// its place.
std::shared_ptr<const Config> Active::config() const {
  ReaderLock lock(mu_);
  return config_;
}

void Active::SetConfig(std::shared_ptr<const Config> config) {
  WriterLock lock(mu_);
  config_ = std::move(config);
}

void Active::InitSession() {
  WriterLock lock(mu_);
  last_cycle_ = 0;
  // Built aside and moved in whole, so no entry of an earlier session survives. FirstCycle is left
  // at 0, the mark for "no cycle yet" that UpdateSession looks for.
  Session fresh;
  for (const auto& [symbol, enabled] : scheme_->Engine.Symbol.Lineup) {
    SymbolSession s;
    s.EnabledAt = clock_->Now();
    if (!enabled) {
      // Equal times record that the symbol was never up in this session.
      s.DisabledAt = s.EnabledAt;
      s.disabled_on_start = true;
    }
    fresh.Symbols.emplace(symbol, s);
  }
  session_ = std::move(fresh);
  has_session_ = true;
}

void Active::UpdateSession(uint64_t cycle) {
  WriterLock lock(mu_);
  last_cycle_ = cycle;
  for (auto& [symbol, s] : session_.Symbols) {
    // First cycles are filled in before the limits are checked, so the cycle just run counts: with
    // a limit of 1, a symbol is disabled after its first cycle.
    if (s.FirstCycle != 0) continue;
    s.FirstCycle = cycle;
    if (s.disabled_on_start) s.LastCycle = cycle;
  }
  bool disabled = false;
  for (auto& [symbol, s] : session_.Symbols) {
    if (s.IsDisabled()) continue;
    const config::Symbol& settings = scheme_->Engine.Symbol.SettingsOf(symbol);
    const Time now = clock_->Now();
    // Zero means no limit. With FirstCycle 5 and a limit of 3, cycle 6 makes two and cycle 7 makes
    // three, so the symbol is disabled with LastCycle 7. A FirstCycle still ahead of the last
    // cycle counts as 0, not as a wrapped-around difference.
    const bool cycles_done =
        settings.MaxCycles != 0 && Counted(s.FirstCycle, last_cycle_) >= settings.MaxCycles;
    const bool uptime_done =
        settings.MaxUptime != Duration::zero() && now.Sub(s.EnabledAt) >= settings.MaxUptime;
    if (!cycles_done && !uptime_done) continue;
    s.DisabledAt = now;
    s.LastCycle = last_cycle_;
    disabled = true;
  }
  // The hook only starts tasks (the manager's notifier): safe under the lock.
  if (disabled && hook_) hook_(static_cast<const configutil::Core&>(*config_), session_);
}

Error Active::EnableSymbols(std::span<const asset::Symbol> symbols) {
  return Switch(symbols, /*enable=*/true);
}

Error Active::DisableSymbols(std::span<const asset::Symbol> symbols) {
  return Switch(symbols, /*enable=*/false);
}

// The write lock is held for the whole list, so readers do not see it half done. A symbol listed
// twice fails on its second turn, as the first has already switched it, and that first switch
// stays.
Error Active::Switch(std::span<const asset::Symbol> symbols, bool enable) {
  WriterLock lock(mu_);
  for (const asset::Symbol& symbol : symbols) {
    const std::string text = symbol.String();
    // Checked before the session, so a symbol outside the line-up gets this error even when no
    // session has started.
    if (!scheme_->Engine.IsInLineup(symbol)) {
      return errutil::New(400, "{} symbol is not in lineup", text);
    }
    // Before the first session there is nothing to switch: saying "done"
    // would be a lie the next session start undoes.
    auto it = session_.Symbols.find(symbol);
    if (!has_session_ || it == session_.Symbols.end()) return ErrNoSession;
    SymbolSession& s = it->second;
    if (enable) {
      if (!s.IsDisabled()) return errutil::New(400, "{} symbol is already enabled", text);
      // A new start time also restarts the "max_uptime" measurement. For the cycles: enabled after
      // cycle 10 with a limit of 3, the symbol counts from 11 and is disabled after 13.
      s.EnabledAt = clock_->Now();
      s.DisabledAt = Time();
      // Counted from the next cycle, as at the session's start: with
      // "max_cycles" n the symbol runs n cycles again. Before any cycle the
      // next update sets it.
      s.FirstCycle = last_cycle_ == 0 ? 0 : last_cycle_ + 1;
      s.LastCycle = 0;
      log_.Info("enabled", {{"symbol", text}});
    } else {
      if (s.IsDisabled()) return errutil::New(400, "{} symbol is already disabled", text);
      s.DisabledAt = clock_->Now();
      s.LastCycle = last_cycle_;
      log_.Info("disabled", {{"symbol", text}});
    }
  }
  return Error();
}

bool Active::IsSymbolDisabled(const asset::Symbol& symbol) const {
  ReaderLock lock(mu_);
  auto it = session_.Symbols.find(symbol);
  return it != session_.Symbols.end() && it->second.IsDisabled();
}

Snapshot Active::Snapshot() const {
  // Done before taking the lock, so writing the scheme does not hold up session updates.
  // Concurrent first callers wait here until the result is in place, and later ones reuse it.
  std::call_once(public_scheme_once_, [&] {
    // A scheme that cannot be written leaves each snapshot to report it.
    if (Result<nlohmann::ordered_json> j = PublicSchemeJSON(*scheme_)) {
      public_scheme_ = std::make_shared<const nlohmann::ordered_json>(*std::move(j));
    }
  });
  // One lock covers both copies, so record and session belong to the same moment.
  ReaderLock lock(mu_);
  return config::Snapshot(config_, scheme_, session_, public_scheme_);
}

Result<configutil::CleanUp> Active::Bind(const Context& ctx,
                                         std::shared_ptr<const scout::Accessor> accessor,
                                         std::shared_ptr<exchutil::StreamHolds> holds) const {
  std::vector<configutil::CleanUp> done;
  // Symbols whose flag is false are bound too, so enabling one later needs no new binding. This
  // loop reads just the constant scheme and therefore takes no lock.
  for (const auto& [symbol, enabled] : scheme_->Engine.Symbol.Lineup) {
    for (const std::string& name : scheme_->Engine.Symbol.SettingsOf(symbol).Exec) {
      auto it = scheme_->Strategies.find(name);
      if (it == scheme_->Strategies.end()) continue;
      Error err;
      // Tested per strategy rather than at the top, so a configuration with nothing to bind
      // succeeds without holds.
      if (!holds) {
        err = ErrNoEventSubscriber;
      } else {
        Result<stratutil::CleanUp> undo = it->second->Bind(ctx, symbol, accessor, holds);
        if (undo) {
          // Kept in binding order for the rollback below and for the clean-up returned at the end.
          done.push_back(*std::move(undo));
          continue;
        }
        err = undo.error();
      }
      // Nothing of a failed binding may stay bound.
      if (Error undo_err = RunAll(done, ctx)) return Fail(errutil::Combine({err, undo_err}));
      return Fail(err);
    }
  }
  // The list moves into the returned function, which then no longer depends on this Active.
  // Running it does not empty the list, so a second call goes through the same clean-ups again.
  return configutil::CleanUp(
      [done = std::move(done)](const Context& c) { return RunAll(done, c); });
}

}  // namespace qv::config
