/*
 * Turns the configuration scheme between JSON and typed form, checks it, and takes its secrets out
 * or puts them back. Reading goes from FromText or Scan through FromJSON into one reader per
 * section, where a missing member leaves its target as it was and an error gains the key at each
 * level. Writing goes through ToJSON, which fixes the order of members. Secrets inside strategies
 * are handled on their JSON: a strategy is written, its node lists are edited, and it is decoded
 * into a new object, since the shared ones are const. Reading does not validate.
 */
#include "07_strategy/config/scheme.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "01_vocab/stringutil/name.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/validation.h"
#include "03_log/timeutil/duration.h"
#include "03_log/timeutil/duration_validation.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::config {

const Error ErrInvalidSchemeDataType = NewError("invalid scheme data type");

namespace {

namespace jr = stratutil::jsonread;
namespace v = validation;
using nlohmann::json;
using nlohmann::ordered_json;

// Compared with a node's "type" exactly; nodes of another type are searched for nested lists but
// not for secrets of their own.
constexpr std::string_view kCustomKind = "custom";
// The members of a web-hook node that are secrets.
constexpr const char* kWebHookSecrets[] = {"key", "secret"};
// The members in which a node holds nested node lists (sequences).
constexpr const char* kNodeLists[] = {"tools", "outcomes"};

// ---- Reading ----

Result<config::Symbol> ReadSymbolSettings(const json& j, std::string_view what) {
  if (!j.is_object()) return Fail(jr::Invalid(what));
  config::Symbol s;
  if (Error err = jr::ReadUint64(j, "max_cycles", &s.MaxCycles)) return Fail(err);
  if (Error err = jr::ReadDuration(j, "max_uptime", &s.MaxUptime)) return Fail(err);
  if (Error err = jr::ReadDuration(j, "timeout", &s.Timeout)) return Fail(err);
  if (Error err = jr::ReadStrings(j, "exec", &s.Exec)) return Fail(err);
  return s;
}

// An object keyed by symbol text; each value read by read.
template <class V, class F>
Error ReadSymbolMap(const json& obj, std::string_view key, SymbolMap<V>* out, F read) {
  const json* m = jr::Find(obj, key);
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, key, jr::Invalid(key));
  // Filled aside and moved into *out at the end, so a bad entry leaves *out as it was.
  SymbolMap<V> got;
  for (const auto& [text, value] : m->items()) {
    Result<asset::Symbol> symbol = asset::ParseSymbol(text);
    if (!symbol) return jr::AtKey(obj, key, stratutil::At(text, symbol.error()));
    Result<V> read_value = read(value);
    if (!read_value) return jr::AtKey(obj, key, stratutil::At(text, read_value.error()));
    // Two key texts that parse to symbols with the same "_" text share one entry. The later one
    // wins and no error is raised.
    got.insert_or_assign(*std::move(symbol), *std::move(read_value));
  }
  *out = std::move(got);
  return Error();
}

Error ReadCycle(const json& obj, config::Cycle* out) {
  const json* m = jr::Find(obj, "cycle");
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, "cycle", jr::Invalid("cycle"));
  if (Error err = jr::ReadDuration(*m, "cooldown", &out->Cooldown)) {
    return jr::AtKey(obj, "cycle", err);
  }
  // AtKey also receives the empty Error of a successful read, so this relies on it handing that
  // back unchanged. The same holds wherever a reader's result is passed straight to AtKey.
  return jr::AtKey(obj, "cycle", jr::ReadDuration(*m, "timeout", &out->Timeout));
}

// The members of "symbol".
Error ReadSymbolsIn(const json& m, config::Symbols* out) {
  if (Error err =
          ReadSymbolMap<bool>(m, "lineup", &out->Lineup, [](const json& flag) -> Result<bool> {
            if (!flag.is_boolean()) return Fail(jr::Invalid("lineup"));
            return flag.get<bool>();
          })) {
    return err;
  }
  // Without "default" the settings stay zero. That reads without error, but Validate then refuses
  // the empty "exec".
  if (const json* d = jr::Find(m, "default")) {
    Result<config::Symbol> s = ReadSymbolSettings(*d, "default");
    if (!s) return jr::AtKey(m, "default", s.error());
    out->Default = *std::move(s);
  }
  return ReadSymbolMap<config::Symbol>(m, "dedicated", &out->Dedicated, [](const json& settings) {
    return ReadSymbolSettings(settings, "dedicated");
  });
}

Error ReadSymbols(const json& obj, config::Symbols* out) {
  const json* m = jr::Find(obj, "symbol");
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, "symbol", jr::Invalid("symbol"));
  return jr::AtKey(obj, "symbol", ReadSymbolsIn(*m, out));
}

Error ReadEngine(const json& obj, config::Engine* out) {
  const json* m = jr::Find(obj, "engine");
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, "engine", jr::Invalid("engine"));
  if (Error err = ReadCycle(*m, &out->Cycle)) return jr::AtKey(obj, "engine", err);
  return jr::AtKey(obj, "engine", ReadSymbols(*m, &out->Symbol));
}

Error ReadStrategies(const json& obj, StrategyMap* out) {
  const json* m = jr::Find(obj, "strategies");
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, "strategies", jr::Invalid("strategies"));
  // As in ReadSymbolMap, the target is replaced only after every strategy has been decoded.
  StrategyMap got;
  for (const auto& [name, value] : m->items()) {
    Result<strategy::Strategy> s = strategy::Strategy::FromJSON(value);
    if (!s) return jr::AtKey(obj, "strategies", stratutil::At(name, s.error()));
    got[name] = std::make_shared<const strategy::Strategy>(*std::move(s));
  }
  *out = std::move(got);
  return Error();
}

// Sets *given as soon as "scouts" is an object, even one without "telegram". So {"scouts": {}}
// gives an empty token with scouts_shown true, which WithSecretsOf takes as "keep the stored
// token", while a scheme with no "scouts" leaves the flag false and drops it.
Error ReadScouts(const json& obj, scout::Config* out, bool* given) {
  const json* m = jr::Find(obj, "scouts");
  if (m == nullptr) return Error();
  if (!m->is_object()) return jr::AtKey(obj, "scouts", jr::Invalid("scouts"));
  *given = true;
  const json* t = jr::Find(*m, "telegram");
  if (t == nullptr) return Error();
  if (!t->is_object()) {
    return jr::AtKey(obj, "scouts", jr::AtKey(*m, "telegram", jr::Invalid("telegram")));
  }
  return jr::AtKey(obj, "scouts",
                   jr::AtKey(*m, "telegram", jr::ReadString(*t, "token", &out->Telegram.Token)));
}

// The build information is never used: a form this build does not read
// (another version's) must not make the scheme unreadable.
void ReadBuildInfo(const json& obj, buildinfo::BuildInfo* out) {
  const json* m = jr::Find(obj, "build_info");
  if (m == nullptr || !m->is_object()) return;
  Result<buildinfo::BuildInfo> info = buildinfo::BuildInfoFromJSON(ordered_json(*m));
  if (info) *out = *std::move(info);
}

// ---- Writing ----

ordered_json SymbolSettingsJSON(const config::Symbol& s) {
  // All four members are written even when zero, so "no limit" shows as an explicit value, such as
  // "max_cycles": 0.
  ordered_json j = ordered_json::object();
  j["max_cycles"] = s.MaxCycles;
  j["max_uptime"] = timeutil::MarshalText(s.MaxUptime);
  j["timeout"] = timeutil::MarshalText(s.Timeout);
  j["exec"] = s.Exec;
  return j;
}

ordered_json EngineJSON(const config::Engine& e) {
  ordered_json cycle = ordered_json::object();
  cycle["cooldown"] = timeutil::MarshalText(e.Cycle.Cooldown);
  cycle["timeout"] = timeutil::MarshalText(e.Cycle.Timeout);
  ordered_json lineup = ordered_json::object();
  // ordered_json keeps insertion order, and the map iterates by symbol text, so equal line-ups
  // give equal text.
  for (const auto& [symbol, enabled] : e.Symbol.Lineup) lineup[symbol.String()] = enabled;
  ordered_json symbol = ordered_json::object();
  symbol["lineup"] = std::move(lineup);
  symbol["default"] = SymbolSettingsJSON(e.Symbol.Default);
  // Leaving out an empty map loses nothing: a missing "dedicated" reads back as an empty one.
  if (!e.Symbol.Dedicated.empty()) {
    ordered_json dedicated = ordered_json::object();
    for (const auto& [s, settings] : e.Symbol.Dedicated) {
      dedicated[s.String()] = SymbolSettingsJSON(settings);
    }
    symbol["dedicated"] = std::move(dedicated);
  }
  ordered_json j = ordered_json::object();
  j["cycle"] = std::move(cycle);
  j["symbol"] = std::move(symbol);
  return j;
}

// ---- Secrets ----

// The node's "type" keyword as written; empty when it has none.
std::string_view KindOf(const ordered_json& node) {
  auto it = node.find("type");
  if (it == node.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool IsCustom(const ordered_json& node) { return KindOf(node) == kCustomKind; }

// Erases the secrets of the custom nodes in one list and descends into the nested lists of nodes
// of every type. Returns whether anything was erased, which lets WithoutSecrets skip decoding a
// strategy that had none. A value that is not an array, or an element that is not an object, is
// left alone.
bool StripNodes(ordered_json& list) {
  if (!list.is_array()) return false;
  bool found = false;
  for (ordered_json& node : list) {
    if (!node.is_object()) continue;
    if (IsCustom(node)) {
      // The erase must stand left of ||. With the operands swapped, a node holding both members
      // would lose "key", set found to true, and then skip the erase of "secret". The recursive
      // calls below are ordered the same way for the same reason.
      for (const char* key : kWebHookSecrets) found = node.erase(key) > 0 || found;
    }
    for (const char* nested : kNodeLists) {
      if (auto it = node.find(nested); it != node.end()) found = StripNodes(*it) || found;
    }
  }
  return found;
}

// A missing member, one that is not a string, and "" all count as no text, so FillNodes treats
// each of them as an empty secret.
bool HasText(const ordered_json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Fills the empty web-hook secrets of updated from the node at the same
// place in stored, when both are custom nodes calling the same URL.
bool FillNodes(ordered_json& updated, const ordered_json& stored) {
  if (!updated.is_array() || !stored.is_array()) return false;
  bool filled = false;
  // Nodes are paired by index up to the end of the shorter list. If stored is [A] and updated is
  // [B, A], B is compared with A, and A, now at index 1, has no partner and keeps its empty
  // secrets.
  for (std::size_t i = 0; i < updated.size() && i < stored.size(); ++i) {
    ordered_json& u = updated[i];
    const ordered_json& s = stored[i];
    // Differing kinds end the comparison for nested lists too. Two nodes without a "type" both
    // give an empty kind, count as equal, and have their nested lists compared.
    if (!u.is_object() || !s.is_object() || KindOf(u) != KindOf(s)) continue;
    // The contains checks must come first: operator[] would add a null "url" to u, and it is
    // undefined on a const object that lacks the key.
    if (IsCustom(u) && u.contains("url") && s.contains("url") && u["url"] == s["url"]) {
      for (const char* key : kWebHookSecrets) {
        // Each secret is decided on its own: one given in the update stays, and one that stored
        // lacks too is left as it was.
        if (!HasText(u, key) && HasText(s, key)) {
          u[key] = s[key];
          filled = true;
        }
      }
    }
    // Reached also when the URLs differ, since each nested node is matched by its own URL.
    for (const char* nested : kNodeLists) {
      auto ui = u.find(nested);
      auto si = s.find(nested);
      if (ui != u.end() && si != s.end()) filled = FillNodes(*ui, *si) || filled;
    }
  }
  return filled;
}

Result<ordered_json> StrategyJSON(const strategy::Strategy& s) {
  ordered_json j;
  if (Error err = s.MarshalJSON(j)) return Fail(err);
  return j;
}

// The strategy of a written form; a form this program wrote always reads.
Result<std::shared_ptr<const strategy::Strategy>> Redecode(const ordered_json& j) {
  // The editing is done on ordered_json, but the decoder takes the plain json type, hence the
  // conversion.
  Result<strategy::Strategy> s = strategy::Strategy::FromJSON(json(j));
  if (!s) return Fail(s.error());
  return std::make_shared<const strategy::Strategy>(*std::move(s));
}

// A strategy's written form nests at most this deep. Cycle reports hold
// the strategies and their tools' reports, which nest about as deep, a
// dozen levels down; the bound keeps them well within what the JSON reader
// accepts (jsonutil::kMaxDepth), so that every stored report reads back.
constexpr std::size_t kMaxStrategyDepth = 128;
// With the limit at 128 this requires 2 * 128 + 64 = 320 to be below the reader's bound. Raising
// kMaxStrategyDepth also means changing the number in the message below, which is plain text.
static_assert(2 * kMaxStrategyDepth + 64 < jsonutil::kMaxDepth);
const v::ErrorObject kErrNestingTooDeep{"validation_nesting_too_deep",
                                        "must not nest more than 128 levels"};

// Checks the depth first, so a strategy that nests too deep reports that alone. If it cannot be
// written, the depth check is skipped and its own Validate decides.
Error ValidateStrategy(const strategy::Strategy& s) {
  Result<ordered_json> written = StrategyJSON(s);
  if (written && !jsonutil::NestsWithin(written->dump(), kMaxStrategyDepth)) {
    return kErrNestingTooDeep.ToError();
  }
  return s.Validate();
}

// Works in stages, and a failing stage hides the later ones. With one strategy named "a b" and
// another that is invalid, only the bad name is reported; the invalid one shows once the name is
// corrected. An empty map passes the name stage and fails as required.
Error ValidateStrategies(const StrategyMap& strategies) {
  v::Errors::Map bad_names;
  for (const auto& [name, s] : strategies) {
    if (!stringutil::IsName(name)) bad_names[name] = v::ErrMatchInvalid.ToError();
  }
  if (!bad_names.empty()) return v::Errors::ToError(std::move(bad_names));
  if (strategies.empty()) return v::ErrRequired.ToError();
  v::Errors::Map errs;
  // Valid strategies enter the map with an empty Error, which Filter has to drop. The dereference
  // relies on StrategyMap holding no null entries.
  for (const auto& [name, s] : strategies) errs[name] = ValidateStrategy(*s);
  return v::Errors::Filter(std::move(errs));
}

}  // namespace

// ---- Settings ----

Error Cycle::Validate() const {
  return v::ValidateStruct(
      this, v::Field(&Cooldown, v::Required, timeutil::DurationValidation(v::Min(int64_t{1}))),
      v::Field(&Timeout, timeutil::DurationValidation(v::Min(int64_t{0}))));
}

Error Symbol::Validate() const {
  // MaxCycles has no rule because every uint64_t is acceptable, 0 meaning no limit.
  return v::ValidateStruct(this,
                           v::Field(&MaxUptime, timeutil::DurationValidation(v::Min(int64_t{0}))),
                           v::Field(&Timeout, timeutil::DurationValidation(v::Min(int64_t{0}))),
                           v::Field(&Exec, v::Required));
}

Error Symbols::Validate() const {
  v::Errors::Map errs;
  if (Lineup.empty()) errs["lineup"] = v::ErrRequired.ToError();
  errs["default"] = Default.Validate();
  v::Errors::Map dedicated;
  // Entries for symbols outside the line-up are checked as well, although they have no effect on a
  // run.
  for (const auto& [symbol, settings] : Dedicated) dedicated[symbol.String()] = settings.Validate();
  errs["dedicated"] = v::Errors::Filter(std::move(dedicated));
  return v::Errors::Filter(std::move(errs));
}

// Dedicated settings replace the default ones as a whole and are not merged. If Default has a
// timeout of 30s and a dedicated entry gives only "exec", that symbol gets timeout zero, meaning
// none. The reference points into this object, so it lasts no longer than the object and the entry
// do.
const config::Symbol& Symbols::SettingsOf(const asset::Symbol& symbol) const {
  auto it = Dedicated.find(symbol);
  return it != Dedicated.end() ? it->second : Default;
}

Error Engine::Validate() const {
  return v::Errors::Filter({{"cycle", Cycle.Validate()}, {"symbol", Symbol.Validate()}});
}

bool Engine::IsInLineup(const asset::Symbol& symbol) const {
  // Looks at the key only: a symbol whose flag is false is still in the line-up.
  return Symbol.Lineup.contains(symbol);
}

// ---- Scheme ----

Result<Scheme> Scheme::FromJSON(const json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("scheme"));
  Scheme s;
  ReadBuildInfo(j, &s.BuildInfo);
  if (Error err = ReadEngine(j, &s.Engine)) return Fail(err);
  if (Error err = ReadStrategies(j, &s.Strategies)) return Fail(err);
  if (Error err = ReadScouts(j, &s.Scouts, &s.scouts_shown)) return Fail(err);
  return s;
}

Result<Scheme> Scheme::FromText(std::string_view text) {
  json j = jsonutil::Parse<json>(text);
  if (j.is_discarded()) return Fail(jr::Invalid("scheme"));
  return FromJSON(j);
}

Result<ordered_json> Scheme::ToJSON() const {
  // Built before the rest, so a strategy that cannot be written ends the call before anything else
  // is assembled.
  ordered_json strategies = ordered_json::object();
  for (const auto& [name, s] : Strategies) {
    Result<ordered_json> written = StrategyJSON(*s);
    if (!written) return Fail(written.error());
    strategies[name] = *std::move(written);
  }
  ordered_json j = ordered_json::object();
  buildinfo::to_json(j["build_info"], buildinfo::Info());
  j["engine"] = EngineJSON(Engine);
  j["strategies"] = std::move(strategies);
  if (!Scouts.IsEmpty() || scouts_shown) {
    ordered_json telegram = ordered_json::object();
    telegram["token"] = Scouts.Telegram.Token;
    j["scouts"]["telegram"] = std::move(telegram);
  }
  return j;
}

Result<std::string> Scheme::MarshalJSON() const {
  Result<ordered_json> j = ToJSON();
  if (!j) return Fail(j.error());
  return j->dump();
}

// Scouts are not checked, so a scheme without a Telegram token is valid.
Error Scheme::Validate() const {
  return v::Errors::Filter(
      {{"engine", Engine.Validate()}, {"strategies", ValidateStrategies(Strategies)}});
}

Result<std::shared_ptr<Scheme>> Scheme::WithoutSecrets() const {
  // Copies the map but shares the strategies behind its pointers. The loop below therefore swaps
  // in a new pointer where a strategy changes and never edits the strategy itself.
  auto copy = std::make_shared<Scheme>(*this);
  copy->scouts_shown = scouts_shown || !Scouts.IsEmpty();
  copy->Scouts.Telegram.Token.clear();
  for (auto& [name, s] : copy->Strategies) {
    Result<ordered_json> j = StrategyJSON(*s);
    if (!j) return Fail(j.error());
    // Nothing was erased, so the copy keeps sharing the original strategy and no decoding is
    // needed.
    if (!StripStrategySecrets(*j)) continue;
    Result<std::shared_ptr<const strategy::Strategy>> clear = Redecode(*j);
    if (!clear) return Fail(clear.error());
    s = *std::move(clear);
  }
  return copy;
}

// Starts from a copy of the update and only adds to it; stored is read and never changed. A token
// the update brings itself is not overwritten.
Result<std::shared_ptr<Scheme>> Scheme::WithSecretsOf(const Scheme& stored) const {
  auto copy = std::make_shared<Scheme>(*this);
  // "scouts" with an empty token is what an answer shows: the stored token
  // stays. A scheme without "scouts" is one without Telegram.
  if (copy->Scouts.IsEmpty() && copy->scouts_shown) {
    copy->Scouts.Telegram.Token = stored.Scouts.Telegram.Token;
  }
  // Cleared even when stored had no token either. Otherwise the result would hold an empty token
  // with the flag set, and ToJSON would write "scouts" for a Telegram that is not configured.
  copy->scouts_shown = false;
  for (auto& [name, s] : copy->Strategies) {
    auto old = stored.Strategies.find(name);
    // Strategies are matched by name, so a new or renamed one gets nothing from stored and its
    // empty secrets stay empty.
    if (old == stored.Strategies.end()) continue;
    Result<ordered_json> updated = StrategyJSON(*s);
    if (!updated) return Fail(updated.error());
    Result<ordered_json> kept = StrategyJSON(*old->second);
    if (!kept) return Fail(kept.error());
    bool filled = false;
    for (const char* list : kNodeLists) {
      auto ui = updated->find(list);
      auto ki = kept->find(list);
      if (ui != updated->end() && ki != kept->end()) filled = FillNodes(*ui, *ki) || filled;
    }
    // Avoids decoding a strategy again when no secret was added, and keeps it shared.
    if (!filled) continue;
    Result<std::shared_ptr<const strategy::Strategy>> full = Redecode(*updated);
    if (!full) return Fail(full.error());
    s = *std::move(full);
  }
  return copy;
}

Error Scheme::Scan(sqlutil::Value::Kind kind, std::string_view bytes) {
  if (kind != sqlutil::Value::Kind::kBlob) return ErrInvalidSchemeDataType;
  json j = jsonutil::Parse<json>(bytes);
  // Parse signals failure only by a discarded value, so CheckJSON goes over the same bytes to
  // supply the error.
  if (j.is_discarded()) return sqlutil::CheckJSON(bytes);
  Result<Scheme> fresh = FromJSON(j);
  if (!fresh) return fresh.error();
  *this = *std::move(fresh);
  return Error();
}

// Only nodes inside the two lists are touched; members of the strategy object itself stay,
// whatever their names.
bool StripStrategySecrets(ordered_json& strategy) {
  if (!strategy.is_object()) return false;
  bool found = false;
  for (const char* list : kNodeLists) {
    if (auto it = strategy.find(list); it != strategy.end()) found = StripNodes(*it) || found;
  }
  return found;
}

// Edits the JSON in place without decoding it. For example, "scouts" of {"telegram": {"token":
// "x", "chat": 1}} becomes {"telegram": {"token": ""}}, and a "scouts" that is not an object, or
// has no "telegram" object, becomes {}.
void StripSchemeSecrets(ordered_json& scheme) {
  if (!scheme.is_object()) return;
  // "scouts" stays, its token emptied, so the reader sees that Telegram is
  // configured; anything else under it goes (a form this program does not
  // write may hold more).
  if (auto it = scheme.find("scouts"); it != scheme.end()) {
    ordered_json shown = ordered_json::object();
    if (it->is_object()) {
      if (auto t = it->find("telegram"); t != it->end() && t->is_object()) {
        shown["telegram"]["token"] = "";
      }
    }
    *it = std::move(shown);
  }
  if (auto it = scheme.find("strategies"); it != scheme.end() && it->is_object()) {
    for (auto& [name, s] : it->items()) StripStrategySecrets(s);
  }
}

}  // namespace qv::config
