#include "internal/engine/kinds.h"

namespace qv::engine {

std::shared_ptr<const exchange::ProducerKinds> ExchangeKinds() {
  auto kinds = std::make_shared<exchange::ProducerKinds>();
  return kinds;
}

}  // namespace qv::engine
