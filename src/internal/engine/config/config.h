// Stored engine configurations and the store they live in.
//
// A Config is the configuration core and the engine scheme. The scheme's
// typed form belongs to the engine configuration manager; the store keeps it
// through the Scheme document interface: its JSON bytes are written as a
// BLOB and read back through Scan, which refuses any other stored kind with
// "invalid scheme data type".
//
// Thread safety: Config is a value; its scheme is shared and never changed
// once stored in a Config.
#ifndef QV_INTERNAL_ENGINE_CONFIG_CONFIG_H_
#define QV_INTERNAL_ENGINE_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/httpserver/query.h"
#include "internal/engine/config/configutil/core.h"
#include "util/sqlutil/document.h"

namespace qv::config {

// "invalid scheme data type".
extern const Error ErrInvalidSchemeDataType;

using Scheme = sqlutil::Document;

struct Config : configutil::Core {
  // Null when a list omitted it.
  std::shared_ptr<const config::Scheme> Scheme;
};

// A scheme kept as its JSON text (no typed form).
std::unique_ptr<Scheme> NewRawScheme();

struct ConfigPage {
  std::vector<Config> Configs;
  uint64_t PageCount = 0;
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
};

}  // namespace qv::config

#endif  // QV_INTERNAL_ENGINE_CONFIG_CONFIG_H_
