// Stored exchange configurations, their identities and the store they live
// in.
//
// A Config is the configuration core, the exchange scheme (the connector's
// settings, credentials included) and the exchange identity it belongs to.
// The scheme's typed form belongs to the exchange manager; the store keeps
// it through the Scheme document interface: its JSON bytes are written as a
// BLOB and read back through Scan, which refuses any other stored kind with
// "invalid scheme data type". The stored bytes hold the credentials: they are
// never logged.
//
// ApplyInput, SetScheme and SetIdentity change a record for a create or an
// update: an update that leaves a secret member empty keeps the stored one
// while the secrets still go to the same place (the key and secret cannot be
// removed by an update; see ProducerKinds for the targets), and
// WithoutSecrets gives the copy that answers to the outside carry.
//
// A record's identity is always of its scheme's exchange type, so candles,
// tracked orders and metrics of two exchanges never share a key: a given
// identity of another type is refused, and a scheme that changes the type
// gets a new identity.
//
// Thread safety: Config is a value; its scheme is shared and never changed
// once stored in a Config.
#ifndef QV_06_RECORDS_EXCHANGE_CONFIG_H_
#define QV_06_RECORDS_EXCHANGE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/configutil/core.h"
#include "04_sql/sqlutil/document.h"
#include "05_http/httpserver/query.h"
#include "06_records/exchange/scheme.h"
#include "06_records/exchutil/identity.h"

namespace qv::exchange_scheme {

// "invalid scheme data type".
extern const Error ErrInvalidSchemeDataType;
// 400 "invalid identity": an identity of another exchange type than the
// scheme's.
extern const Error ErrInvalidIdentity;

using Scheme = sqlutil::Document;

// The body of a create or an update.
struct Input {
  std::string Name;  // "name"; empty keeps the current name
  // "scheme"; null keeps the current scheme.
  std::shared_ptr<const ProducerScheme> Scheme;
  // Never read from JSON: the caller sets it. Absent keeps the current
  // identity, or makes a new one when there is none.
  std::optional<exchutil::Identity> Identity;
};

// What ApplyInput changed.
struct Summary {
  bool Name = false;
  bool Scheme = false;
  bool Identity = false;
};

struct Config : configutil::Core {
  // Null when a list omitted it.
  std::shared_ptr<const exchange_scheme::Scheme> Scheme;
  // A fresh identity is stored together with the configuration.
  exchutil::Identity Identity;

  // The name, then the scheme, then the identity; stops at the first error,
  // keeping what earlier steps changed (callers drop the record then).
  // updated_at is set also when nothing changed.
  Result<Summary> ApplyInput(const Input& in);
  // Null keeps the current scheme (400 "invalid scheme" when there is
  // none). Otherwise the new scheme's empty secrets take the stored ones
  // (same kind, same secret target), then it must validate (400 "invalid
  // scheme" with data {"scheme_errors": ...}); it then replaces the scheme,
  // reported as changed even when equal.
  Result<bool> SetScheme(std::shared_ptr<const ProducerScheme> scheme);
  // A given identity replaces the current one; one of another type than
  // the scheme's is refused with ErrInvalidIdentity. Without one, a record
  // that has none, or whose identity is of another type than its scheme,
  // gets a fresh identity of the scheme's type. A scheme without typed form
  // has no type to compare.
  Result<bool> SetIdentity(std::optional<exchutil::Identity> identity);

  // A copy whose scheme has every secret member emptied.
  Result<Config> WithoutSecrets() const;
};

// A new record: a fresh core (the name checked) and then the three values
// applied as an Input.
Result<Config> New(std::string_view name, std::shared_ptr<const ProducerScheme> scheme,
                   std::optional<exchutil::Identity> identity);

// {"id","created_at","updated_at","used_at","name","scheme","identity"};
// "scheme" is null when the record has none.
Result<nlohmann::ordered_json> ConfigToJSON(const Config& c);
// Reads "name" and "scheme" (through kinds); the identity stays absent.
Result<Input> InputFromJSON(const nlohmann::json& j, std::shared_ptr<const ProducerKinds> kinds);

// A scheme kept as its JSON text (no typed form).
std::unique_ptr<Scheme> NewRawScheme();

struct ConfigPage {
  std::vector<Config> configs;
  uint64_t page_count = 0;
};

struct IdentityPage {
  std::vector<exchutil::Identity> identities;
  uint64_t page_count = 0;
};

// The exchange configuration and identity store, implemented by the system
// database. Create and Update store a fresh identity with the configuration
// and write back the code name it was stored under (a random one may be
// taken already).
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<uint64_t> CountExchangeConfigs(const Context& ctx) = 0;
  virtual Error CreateExchangeConfig(const Context& ctx, Config& c) = 0;
  virtual Error DeleteExchangeConfigByID(const Context& ctx, std::string_view id) = 0;
  virtual Error DeleteExchangeConfigByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<Config> FetchExchangeConfigByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<Config> FetchExchangeConfigByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<exchutil::Identity> FetchExchangeIdentityByID(const Context& ctx,
                                                               std::string_view id) = 0;
  virtual Result<Config> FetchLastUsedExchangeConfig(const Context& ctx) = 0;
  virtual Result<ConfigPage> FetchManyExchangeConfigs(const Context& ctx,
                                                      const httpserver::Query& q) = 0;
  virtual Result<IdentityPage> FetchManyExchangeIdentities(const Context& ctx,
                                                           const httpserver::Query& q) = 0;
  virtual Error UpdateExchangeConfig(const Context& ctx, Config& c) = 0;
  // Sets the update and use times of the record id to at, and nothing else.
  virtual Error StampExchangeConfigUse(const Context& ctx, std::string_view id, Time at) = 0;
};

}  // namespace qv::exchange_scheme

#endif  // QV_06_RECORDS_EXCHANGE_CONFIG_H_
