/*
 * Passes the exchange package's connector kinds on to the engine as read-only shared data.
 */
#include "internal/engine/kinds.h"

#include "internal/exchange/kinds.h"

namespace qv::engine {

std::shared_ptr<const exchange::ProducerKinds> ExchangeKinds() {
  auto kinds = exchange::ConnectorKinds();
  return kinds;
}

}  // namespace qv::engine
