// Symbol sessions: which line-up symbols of the active engine configuration
// run, since when, and over which cycles.
//
// A session starts with every line-up symbol (InitSession of Active): its
// start counts as enabling, also for a symbol that starts disabled. A
// symbol is disabled exactly when DisabledAt is not the zero time.
//
// JSON of a SymbolSession: {"enabled_at", "first_cycle"} while enabled,
// {"enabled_at", "disabled_at", "first_cycle", "last_cycle"} once disabled,
// times in RFC 3339 with fractional seconds; disabled_on_start is never
// written and reads as false. A Session is {"symbols": symbol text ->
// symbol session}, symbols in ascending text order.
//
// Thread safety: plain values.
#ifndef QV_07_STRATEGY_CONFIG_SESSION_H_
#define QV_07_STRATEGY_CONFIG_SESSION_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "07_strategy/config/scheme.h"

namespace qv::config {

struct SymbolSession {
  Time EnabledAt;           // "enabled_at": last enabled (or the session start)
  Time DisabledAt;          // "disabled_at": zero while enabled
  uint64_t FirstCycle = 0;  // "first_cycle": first cycle counted; 0: not yet set
  uint64_t LastCycle = 0;   // "last_cycle": the cycle recorded when disabled
  // The line-up flag was false when the session started; enabling the
  // symbol later does not clear it.
  bool disabled_on_start = false;

  bool IsDisabled() const { return !DisabledAt.IsZero(); }
  friend bool operator==(const SymbolSession&, const SymbolSession&) = default;
};

struct Session {
  SymbolMap<SymbolSession> Symbols;  // "symbols"

  friend bool operator==(const Session&, const Session&) = default;
};

nlohmann::ordered_json SymbolSessionToJSON(const SymbolSession& s);
Result<SymbolSession> SymbolSessionFromJSON(const nlohmann::json& j);
nlohmann::ordered_json SessionToJSON(const Session& s);
// Symbol keys are parsed as symbol text; a bad key or member fails.
Result<Session> SessionFromJSON(const nlohmann::json& j);

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_SESSION_H_
