// What the remote access server needs of the engine configuration manager
// and of the engine configuration record with its typed scheme.
//
// The engine assembly hands the server thin adapters over the real manager
// (EngineConfigManager is its SafeExecutor: the same operations under the
// same names) and over the record's functions (EngineConfigRecords: New,
// ApplyInput and the JSON forms).
//
// Reads do not move "updated_at": asking for the active configuration may
// stamp its "used_at", never its update time, so that a dashboard that only
// looks never shows the configuration as changed.
//
// Thread safety: implementations take calls from many request tasks at once.
#ifndef QV_INTERNAL_REMOTE_ENGINE_CONFIG_MANAGER_H_
#define QV_INTERNAL_REMOTE_ENGINE_CONFIG_MANAGER_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/engine/config/config.h"
#include "internal/engine/config/configutil/core.h"
#include "pkg/asset/asset.h"

namespace qv::remote {

// The id that stands for "none" (activation of the configuration used last).
inline constexpr std::string_view kZeroID = "00000000000000000000";

// The body of a create or an update, read by the typed scheme.
struct EngineConfigInput {
  std::string Name;                              // empty: keep the stored name
  std::shared_ptr<const config::Scheme> Scheme;  // null: keep the stored scheme
};

// The active configuration at one instant.
struct EngineConfigSnapshot {
  config::Config Config;
  // The symbol sessions in their JSON form: {"symbols": {symbol: session}}.
  nlohmann::ordered_json Session = nlohmann::ordered_json::object();
  // Every line-up symbol by its canonical text, with whether it runs.
  std::map<std::string, bool> Enabled;
};

class ActiveEngineConfig {
 public:
  virtual ~ActiveEngineConfig() = default;
  // The configuration and a copy of the symbol sessions, taken under the
  // active configuration's read lock.
  virtual EngineConfigSnapshot Snapshot() const = 0;
  // One symbol after the other, stopping at the first error (400 "%s symbol
  // is not in lineup", "%s symbol is already enabled" / "disabled"); no one
  // is notified.
  virtual Error EnableSymbols(std::span<const asset::Symbol> symbols) = 0;
  virtual Error DisableSymbols(std::span<const asset::Symbol> symbols) = 0;
};

using EngineActivationFunc = std::function<void(const Context& ctx, const configutil::Core& core)>;
// session: the symbol sessions' JSON form, as in EngineConfigSnapshot.
using EngineSessionUpdateFunc = std::function<void(const Context& ctx, const configutil::Core& core,
                                                   const nlohmann::ordered_json& session)>;

// The engine configuration manager as the server uses it (SafeExecutor).
class EngineConfigManager {
 public:
  virtual ~EngineConfigManager() = default;
  // id: a stored configuration's id, or kZeroID for the one used last. The
  // active configuration's own id and kZeroID change nothing while one is
  // active; 403 "the active config is frozen"; 404 "not found".
  virtual Error ActivateByID(const Context& ctx, std::string_view id) = 0;
  virtual Error ActivateByName(const Context& ctx, std::string_view name) = 0;
  // The active configuration, or null.
  virtual std::shared_ptr<ActiveEngineConfig> Active() = 0;
  // Callbacks run as tasks of the manager after each activation, and after
  // the main loop's bookkeeping disabled symbols of the active
  // configuration. They cannot be removed.
  virtual void OnActivation(EngineActivationFunc fn) = 0;
  virtual void OnSessionUpdate(EngineSessionUpdateFunc fn) = 0;
  // 403 "operation cannot be performed on an active config" for the active
  // one; an id that is not stored is no error.
  virtual Error SafeDeleteByID(const Context& ctx, std::string_view id) = 0;
  virtual Error SafeDeleteByName(const Context& ctx, std::string_view name) = 0;
  // Stores c; the active configuration is replaced by it (403 "the active
  // config is frozen" while frozen), which announces an activation.
  virtual Error SafeUpdate(const Context& ctx, const config::Config& c) = 0;
};

// The engine configuration record's operations that need the typed scheme.
class EngineConfigRecords {
 public:
  virtual ~EngineConfigRecords() = default;
  // Reads a create or update body ("name", "scheme"); a failure is answered
  // 400 "invalid JSON body".
  virtual Result<EngineConfigInput> InputFromJSON(const nlohmann::json& body) = 0;
  // A new configuration (fresh id and times): 400 "invalid name", "invalid
  // scheme", or "invalid scheme" with data {"scheme_errors": ...}.
  virtual Result<config::Config> New(const EngineConfigInput& in) = 0;
  // Applies an update with the same checks; empty secrets of the new scheme
  // keep the stored ones. Stamps "updated_at" even when nothing changed.
  virtual Error ApplyInput(config::Config& c, const EngineConfigInput& in) = 0;
  // {"id","created_at","updated_at","used_at","name","scheme"} with every
  // secret of the scheme written as empty text.
  virtual Result<nlohmann::ordered_json> ToJSON(const config::Config& c) = 0;
};

}  // namespace qv::remote

#endif  // QV_INTERNAL_REMOTE_ENGINE_CONFIG_MANAGER_H_
