/*
 * Passes the exchange layer's connector table on as a shared pointer to const.
 */
#include "12_engine/engine/kinds.h"

#include "10_exchange/exchange/kinds.h"

namespace qv::engine {

std::shared_ptr<const exchange_scheme::ProducerKinds> ExchangeKinds() {
  auto kinds = exchange::ConnectorKinds();
  return kinds;
}

}  // namespace qv::engine
