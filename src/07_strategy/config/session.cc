/*
 * Converts symbol sessions to and from JSON. SessionToJSON and SessionFromJSON handle the map of
 * symbols and pass each entry to the SymbolSession pair. Reading stops at the first bad key or
 * member and returns no partial session.
 */
#include "07_strategy/config/session.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::config {

namespace {
namespace jr = stratutil::jsonread;
}  // namespace

nlohmann::ordered_json SymbolSessionToJSON(const SymbolSession& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled_at"] = s.EnabledAt.FormatRFC3339();
  // Both members that describe the end of a run depend on this test. LastCycle is therefore not
  // written while the symbol is enabled, even if it is set.
  if (s.IsDisabled()) j["disabled_at"] = s.DisabledAt.FormatRFC3339();
  j["first_cycle"] = s.FirstCycle;
  if (s.IsDisabled()) j["last_cycle"] = s.LastCycle;
  return j;
}

Result<SymbolSession> SymbolSessionFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("symbol session"));
  SymbolSession s;
  if (Error err = jr::ReadTime(j, "enabled_at", &s.EnabledAt)) return Fail(err);
  // A missing "disabled_at" leaves the zero time, which is what makes the symbol read as enabled.
  if (Error err = jr::ReadTime(j, "disabled_at", &s.DisabledAt)) return Fail(err);
  if (Error err = jr::ReadUint64(j, "first_cycle", &s.FirstCycle)) return Fail(err);
  if (Error err = jr::ReadUint64(j, "last_cycle", &s.LastCycle)) return Fail(err);
  return s;
}

nlohmann::ordered_json SessionToJSON(const Session& s) {
  // Made an object explicitly, so a session without symbols writes {} and not null.
  nlohmann::ordered_json symbols = nlohmann::ordered_json::object();
  for (const auto& [symbol, session] : s.Symbols) {
    symbols[symbol.String()] = SymbolSessionToJSON(session);
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["symbols"] = std::move(symbols);
  return j;
}

Result<Session> SessionFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("session"));
  Session s;
  const nlohmann::json* m = jr::Find(j, "symbols");
  if (m == nullptr) return s;
  if (!m->is_object()) return Fail(jr::Invalid("symbols"));
  for (const auto& [text, value] : m->items()) {
    Result<asset::Symbol> symbol = asset::ParseSymbol(text);
    if (!symbol) return Fail(symbol.error());
    Result<SymbolSession> entry = SymbolSessionFromJSON(value);
    if (!entry) return Fail(entry.error());
    // If two key texts parse to the same symbol, the later entry replaces the earlier one.
    s.Symbols.insert_or_assign(*std::move(symbol), *std::move(entry));
  }
  return s;
}

}  // namespace qv::config
