// The typed engine configuration scheme: what the engine trades and how.
//
//   Scheme
//     BuildInfo   "build_info"  read but never used; always written as the
//                               running program's
//     Engine      "engine"      {"cycle": Cycle, "symbol": Symbols}
//     Strategies  "strategies"  strategy name -> strategy record
//     Scouts      "scouts"      {"telegram": {"token"}}; left out when the
//                               token is empty (unless emptied by
//                               WithoutSecrets)
//
//   Cycle    {"cooldown", "timeout"}: durations as duration text
//   Symbols  {"lineup": symbol -> enabled at session start,
//             "default": Symbol, "dedicated": symbol -> Symbol (left out
//             when empty)}
//   Symbol   {"max_cycles", "max_uptime", "timeout", "exec": strategy names
//             in run order}
//
// Map entries are written in ascending order of their key text (symbols by
// their "_" text). Decoding ignores unknown keys, matches keys exactly and
// then without regard to letter case, leaves missing members zero, parses
// line-up and dedicated keys as symbol text, and fails with a 400 error
// naming the bad member. It never throws.
//
// Secrets. The Telegram token and the "key" and "secret" of every custom
// web-hook tool and outcome (inside sequences too) are the scheme's
// secrets. MarshalJSON and Value write them (the database column and export
// files keep them); WithoutSecrets gives the copy that leaves the system
// (API answers, snapshots, cycle reports), which still writes "scouts"
// (with an empty token) where a token was. WithSecretsOf lets an update that
// leaves a secret empty keep the stored one: the token whenever the update
// has "scouts" (an update without it removes Telegram), a web-hook's
// key and secret only when the node at the same place (same strategy name,
// same position in the same lists, same kind) still calls the same "url",
// since otherwise an editor who cannot read the secrets could send the
// signed requests, and the key they carry in clear, to a server of their
// own.
//
// Validation (Validate) collects field errors keyed by JSON key, nested for
// records and map entries, each field stopping at its first failing rule:
// "engine" (cycle and symbol errors merged), "strategies" (names of ASCII
// letters, digits, "_", "-" and "."; at least one strategy; each strategy's
// own rules). "exec" names are not checked against "strategies".
//
// Thread safety: a Scheme is a value; once shared it is never changed
// (Scan, which replaces the content, is only called on a fresh scheme). The
// strategies are read-only and shared between copies.
#ifndef QV_07_STRATEGY_CONFIG_SCHEME_H_
#define QV_07_STRATEGY_CONFIG_SCHEME_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "02_util/buildinfo/buildinfo.h"
#include "04_sql/sqlutil/document.h"
#include "06_records/asset/asset.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/strategy.h"

namespace qv::config {

// "invalid scheme data type" (no status).
extern const Error ErrInvalidSchemeDataType;

// Orders symbols by their "_" text, the order their maps are written in.
struct SymbolTextLess {
  bool operator()(const asset::Symbol& a, const asset::Symbol& b) const {
    return a.String() < b.String();
  }
};

template <class V>
using SymbolMap = std::map<asset::Symbol, V, SymbolTextLess>;

// The cycle settings.
struct Cycle {
  Duration Cooldown{};  // "cooldown": from the end of a cycle to the next start
  Duration Timeout{};   // "timeout": limit of a whole cycle; zero: none

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Cooldown", "cooldown", &Cycle::Cooldown),
                     record::FieldDecl("Timeout", "timeout", &Cycle::Timeout));

  // "cooldown" required and at least 1ns; "timeout" no less than 0.
  Error Validate() const;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

// The run settings of a symbol.
struct Symbol {
  uint64_t MaxCycles = 0;         // "max_cycles": cycles per enabling; 0: no limit
  Duration MaxUptime{};           // "max_uptime": time per enabling; zero: no limit
  Duration Timeout{};             // "timeout": limit of the symbol's task; zero: none
  std::vector<std::string> Exec;  // "exec": strategy names, in run order

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("MaxCycles", "max_cycles", &Symbol::MaxCycles),
                     record::FieldDecl("MaxUptime", "max_uptime", &Symbol::MaxUptime),
                     record::FieldDecl("Timeout", "timeout", &Symbol::Timeout),
                     record::FieldDecl("Exec", "exec", &Symbol::Exec));

  // "max_uptime" and "timeout" no less than 0; "exec" required.
  Error Validate() const;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// The symbol line-up and the settings of its symbols.
struct Symbols {
  SymbolMap<bool> Lineup;               // "lineup": enabled when a session starts
  config::Symbol Default;               // "default"
  SymbolMap<config::Symbol> Dedicated;  // "dedicated": outside the line-up: no effect

  // "lineup" required; "default" and each "dedicated" entry valid.
  Error Validate() const;
  // The dedicated settings of the symbol, else the default ones.
  const config::Symbol& SettingsOf(const asset::Symbol& symbol) const;
  friend bool operator==(const Symbols&, const Symbols&) = default;
};

struct Engine {
  config::Cycle Cycle;     // "cycle"
  config::Symbols Symbol;  // "symbol"

  // The cycle's and the symbol's errors in one map.
  Error Validate() const;
  // Whether a line-up key has the symbol's text.
  bool IsInLineup(const asset::Symbol& symbol) const;
  friend bool operator==(const Engine&, const Engine&) = default;
};

using StrategyMap = std::map<std::string, std::shared_ptr<const strategy::Strategy>>;

class Scheme final : public sqlutil::Document {
 public:
  buildinfo::BuildInfo BuildInfo;
  config::Engine Engine;
  StrategyMap Strategies;  // no null entries
  scout::Config Scouts;
  // "scouts" is written even with an empty token: the form that shows a
  // configured Telegram without its token. Set when the JSON read had
  // "scouts" and by WithoutSecrets where it emptied a token. An update's
  // scheme with it and an empty token keeps the stored token; one without
  // it drops Telegram. Schemes made for storing never keep it with an
  // empty token (Config::SetScheme).
  bool scouts_shown = false;

  // Reads a JSON object (see the file comment).
  static Result<Scheme> FromJSON(const nlohmann::json& j);
  static Result<Scheme> FromText(std::string_view text);

  // The written form, secrets included, with the running program's build
  // information; fails only when a strategy cannot be written.
  Result<nlohmann::ordered_json> ToJSON() const;
  Result<std::string> MarshalJSON() const;

  Error Validate() const;

  // A copy with every secret emptied; strategies without secrets are
  // shared with this scheme.
  Result<std::shared_ptr<Scheme>> WithoutSecrets() const;
  // A copy whose empty secrets take those of stored where the rules of the
  // file comment allow; strategies that gain nothing are shared.
  Result<std::shared_ptr<Scheme>> WithSecretsOf(const Scheme& stored) const;

  // Database column: the MarshalJSON bytes; Scan reads a BLOB into a fresh
  // scheme that then replaces this one's content (ErrInvalidSchemeDataType
  // for another stored kind; a decoding error as it came, leaving this
  // scheme as it was).
  Result<std::string> Value() const override { return MarshalJSON(); }
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) override;
};

// Removes the web-hook secrets from the written JSON of a strategy (its
// "tools" and "outcomes", nested lists included); whether any were there.
bool StripStrategySecrets(nlohmann::ordered_json& strategy);
// Removes every secret from the written JSON of a scheme: "scouts" keeps
// only an empty Telegram token (when it had Telegram), and every strategy
// loses its web-hook secrets.
void StripSchemeSecrets(nlohmann::ordered_json& scheme);

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_SCHEME_H_
