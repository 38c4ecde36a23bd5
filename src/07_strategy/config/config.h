// Stored engine configurations and the store they live in.
//
// A Config is the configuration core and the engine scheme. The store keeps
// the scheme through the Document interface: its JSON bytes are written as a
// BLOB and read back through Scan, which refuses any other stored kind with
// "invalid scheme data type". A store built with NewSchemeDocument reads the
// typed Scheme; one built with NewRawScheme (the store's default) keeps the
// JSON text, and TypedScheme reads it when needed. The stored bytes hold the
// secrets (see scheme.h): they are never logged.
//
// New, ApplyInput and SetScheme make and change a record for a create or an
// update: a name that breaks the name rule is 400 "invalid name", a missing
// scheme 400 "invalid scheme", a scheme that fails validation 400 "invalid
// scheme" with data {"scheme_errors": the errors}; empty secrets of an
// update keep the stored ones, and an update's scheme without "scouts"
// removes Telegram (Scheme::WithSecretsOf). WithoutSecrets gives the copy
// that answers to the outside carry, "scouts" with an empty token where a
// token is stored.
//
// Thread safety: Config is a value; its scheme is shared and never changed
// once stored in a Config.
#ifndef QV_07_STRATEGY_CONFIG_CONFIG_H_
#define QV_07_STRATEGY_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/configutil/core.h"
#include "04_sql/sqlutil/document.h"
#include "05_http/httpserver/query.h"

namespace qv::config {

// The typed scheme (scheme.h); this header stays light, as the stores
// include it.
class Scheme;

// "invalid scheme data type" (no status).
extern const Error ErrInvalidSchemeDataType;

using Document = sqlutil::Document;

// The body of a create or an update.
struct Input {
  std::string Name;  // "name"; empty keeps the current name
  // "scheme"; null keeps the current scheme.
  std::shared_ptr<const config::Scheme> Scheme;
};

// What ApplyInput changed.
struct Summary {
  bool Name = false;
  bool Scheme = false;
};

struct Config : configutil::Core {
  // Typed, or the stored JSON text; null when a list omitted it.
  std::shared_ptr<const Document> Scheme;

  // The scheme in its typed form: the held one, or the one read from its
  // text. 400 "invalid scheme" when there is none; a decoding error as it
  // came.
  Result<std::shared_ptr<const config::Scheme>> TypedScheme() const;

  // The name, then the scheme; stops at the first error, keeping what the
  // first step changed (callers drop the record then). updated_at is set
  // also when nothing changed.
  Result<Summary> ApplyInput(const Input& in);
  // Null keeps the current scheme (400 "invalid scheme" when there is
  // none). Otherwise the new scheme's empty secrets take the current ones,
  // then it must validate (400 "invalid scheme" with data); it then
  // replaces the scheme, reported as changed even when equal.
  Result<bool> SetScheme(std::shared_ptr<const config::Scheme> scheme);

  // A copy whose scheme has every secret emptied; this record is left as
  // it is.
  Result<Config> WithoutSecrets() const;
};

// A new record: a fresh core (the name checked; created, updated and used
// now) and then the name and scheme applied as an Input.
Result<Config> New(std::string_view name, std::shared_ptr<const Scheme> scheme);

// Whether id stands for "the last used configuration": empty, or the zero
// id (20 zeros).
bool IsZeroID(std::string_view id);

// {"id","created_at","updated_at","used_at","name","scheme"}, the scheme as
// written (secrets included; null when the record has none).
Result<nlohmann::ordered_json> ConfigToJSON(const Config& c);
// The same without the secrets: what WithoutSecrets and then ConfigToJSON
// give, without decoding the strategies again.
Result<nlohmann::ordered_json> PublicConfigJSON(const Config& c);
// The "scheme" member of PublicConfigJSON for a record with this scheme.
Result<nlohmann::ordered_json> PublicSchemeJSON(const Document& scheme);
// PublicConfigJSON of c, its "scheme" member given (PublicSchemeJSON of
// c.Scheme, written once for the many records that share it).
nlohmann::ordered_json PublicConfigJSON(const Config& c, const nlohmann::ordered_json& scheme);
// Reads the core members and a typed "scheme" (absent: none).
Result<Config> ConfigFromJSON(const nlohmann::json& j);
// Reads "name" (400 "invalid name" when not text) and "scheme" (its
// decoding error); other keys are ignored.
Result<Input> InputFromJSON(const nlohmann::json& j);

// Empty documents for a store to scan rows into: the JSON text only, or the
// typed scheme (for systemdb::Options::EngineScheme).
std::unique_ptr<Document> NewRawScheme();
std::unique_ptr<Document> NewSchemeDocument();

struct ConfigPage {
  std::vector<Config> configs;
  uint64_t page_count = 0;
};

// The engine configuration store, implemented by the system database.
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<uint64_t> CountEngineConfigs(const Context& ctx) = 0;
  virtual Error CreateEngineConfig(const Context& ctx, const Config& c) = 0;
  virtual Error DeleteEngineConfigByID(const Context& ctx, std::string_view id) = 0;
  virtual Error DeleteEngineConfigByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<Config> FetchEngineConfigByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<Config> FetchEngineConfigByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<Config> FetchLastUsedEngineConfig(const Context& ctx) = 0;
  virtual Result<ConfigPage> FetchManyEngineConfigs(const Context& ctx,
                                                    const httpserver::Query& q) = 0;
  virtual Error UpdateEngineConfig(const Context& ctx, const Config& c) = 0;
  // Sets the update and use times of the record id to at, and nothing else.
  virtual Error StampEngineConfigUse(const Context& ctx, std::string_view id, Time at) = 0;
};

}  // namespace qv::config

#endif  // QV_07_STRATEGY_CONFIG_CONFIG_H_
