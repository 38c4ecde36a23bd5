// The exchange types this program can trade on: the table of scheme
// readers that the exchange manager, the stores and the remote access
// server decode exchange configurations with.
//
// Thread safety: the table is immutable; one is made per call.
#ifndef QV_12_ENGINE_ENGINE_KINDS_H_
#define QV_12_ENGINE_ENGINE_KINDS_H_

#include <memory>

#include "06_records/exchange/scheme.h"

namespace qv::engine {

// "paper" and "__placeholder__" and every live connector of the build.
std::shared_ptr<const exchange_scheme::ProducerKinds> ExchangeKinds();

}  // namespace qv::engine

#endif  // QV_12_ENGINE_ENGINE_KINDS_H_
