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
// Thread safety: Config is a value; its scheme is shared and never changed
// once stored in a Config.
#ifndef QV_INTERNAL_EXCHANGE_CONFIG_H_
#define QV_INTERNAL_EXCHANGE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/httpserver/query.h"
#include "internal/engine/config/configutil/core.h"
#include "internal/exchange/exchutil/identity.h"
#include "util/sqlutil/document.h"

namespace qv::exchange {

// "invalid scheme data type".
extern const Error ErrInvalidSchemeDataType;

using Scheme = sqlutil::Document;

struct Config : configutil::Core {
  // Null when a list omitted it.
  std::shared_ptr<const exchange::Scheme> Scheme;
  // A fresh identity is stored together with the configuration.
  exchutil::Identity Identity;
};

// A scheme kept as its JSON text (no typed form).
std::unique_ptr<Scheme> NewRawScheme();

struct ConfigPage {
  std::vector<Config> Configs;
  uint64_t PageCount = 0;
};

struct IdentityPage {
  std::vector<exchutil::Identity> Identities;
  uint64_t PageCount = 0;
};

// The exchange configuration and identity store, implemented by the system
// database.
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<uint64_t> CountExchangeConfigs(const Context& ctx) = 0;
  virtual Error CreateExchangeConfig(const Context& ctx, const Config& c) = 0;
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
  virtual Error UpdateExchangeConfig(const Context& ctx, const Config& c) = 0;
};

}  // namespace qv::exchange

#endif  // QV_INTERNAL_EXCHANGE_CONFIG_H_
