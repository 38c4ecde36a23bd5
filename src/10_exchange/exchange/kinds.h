// The exchange kinds of the program: the scheme table (scheme/scheme.h)
// with the reader of every connector's configuration added, "custom",
// "binance", "coinbase" and the "paper" wrapper besides the built-in
// "__placeholder__". The table itself sits below the stores; the readers of
// the connectors' configurations are added here, above them, so that the
// stores never link a connector.
//
// Thread safety: a fresh table per call; immutable once shared.
#ifndef QV_10_EXCHANGE_EXCHANGE_KINDS_H_
#define QV_10_EXCHANGE_EXCHANGE_KINDS_H_

#include <memory>

#include "06_records/exchange/scheme.h"

namespace qv::exchange {

// Adds the connector kinds to kinds (replacing readers of the same names).
void AddConnectorKinds(exchange_scheme::ProducerKinds& kinds);

// A table of the built-in kinds and the connector kinds.
std::shared_ptr<exchange_scheme::ProducerKinds> ConnectorKinds();

}  // namespace qv::exchange

#endif  // QV_10_EXCHANGE_EXCHANGE_KINDS_H_
