// What the remote access server is given of the engine: thin adapters that
// present the engine configuration manager, the engine configuration
// records, the exchange manager and the strategy record through the
// server's own service interfaces, and the stores of the system database.
//
// The adapters only translate types; every rule lives in the component
// they forward to.
//
// Thread safety: the adapters are as safe as what they forward to (every
// component here takes calls from any thread).
#ifndef QV_INTERNAL_ENGINE_SERVICES_H_
#define QV_INTERNAL_ENGINE_SERVICES_H_

#include <memory>

#include "internal/db/dbproxy/dbproxy.h"
#include "internal/engine/config/manager.h"
#include "internal/engine/control/state.h"
#include "internal/engine/cycle/manager.h"
#include "internal/exchange/manager.h"
#include "internal/log/manager.h"
#include "internal/remote/server.h"

namespace qv::engine {

struct ServerParts {
  std::shared_ptr<httpclient::Client> client;
  std::shared_ptr<dbproxy::SystemDBProxy> system;
  std::shared_ptr<config::Manager> configs;
  std::shared_ptr<exchange::Manager> exchanges;
  std::shared_ptr<const exchange::ProducerKinds> kinds;
  std::shared_ptr<log::Manager> logs;
  std::shared_ptr<control::State> state;
  std::shared_ptr<cycle::Manager> cycles;
  metricutil::Factory metrics;
};

remote::Services NewServerServices(const ServerParts& parts);

}  // namespace qv::engine

#endif  // QV_INTERNAL_ENGINE_SERVICES_H_
