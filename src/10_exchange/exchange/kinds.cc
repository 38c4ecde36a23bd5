/*
 * Turns the type named in a stored scheme into a connector producer by filling a lookup table with
 * reader functions. Three kinds read their own settings directly; the paper kind is a wrapper, and
 * its reader goes back into the same table for the exchange it runs on.
 */
#include "10_exchange/exchange/kinds.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "10_exchange/live/binance/config.h"
#include "10_exchange/live/coinbase/config.h"
#include "10_exchange/live/custom/config.h"
#include "10_exchange/paper/paper.h"

namespace qv::exchange {

namespace {

Result<std::shared_ptr<exchutil::Producer>> ReadPaper(const nlohmann::json& object,
                                                      const exchange_scheme::ProducerKinds& kinds) {
  Result<paper::Config> config = paper::ConfigFromJSON(object);
  if (!config) return Fail(config.error());
  // The source is looked up in the table passed in, so it may be a kind added after this one, such
  // as a test's own. A source that cannot be read fails the whole paper configuration.
  Result<std::shared_ptr<exchutil::Producer>> inner = kinds.ReadSource(object);
  if (!inner) return Fail(inner.error());
  config->source = std::move(*inner);
  return std::make_shared<paper::Config>(std::move(*config));
}

}  // namespace

void AddConnectorKinds(exchange_scheme::ProducerKinds& kinds) {
  kinds.Add(std::string(custom::kType), &custom::ReadProducer, &custom::SecretTarget);
  kinds.Add(std::string(binance::kType), &binance::ReadProducer, &binance::SecretTarget);
  kinds.Add(std::string(coinbase::kType), &coinbase::ReadProducer, &coinbase::SecretTarget);
  kinds.AddWrapper(std::string(paper::kType), &ReadPaper);
}

std::shared_ptr<exchange_scheme::ProducerKinds> ConnectorKinds() {
  auto kinds = std::make_shared<exchange_scheme::ProducerKinds>();
  AddConnectorKinds(*kinds);
  return kinds;
}

}  // namespace qv::exchange
