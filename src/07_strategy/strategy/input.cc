/*
 * Assembles the input of a strategy run by moving a symbol and four shared handles into place;
 * nothing is checked for null here, so that duty stays with the caller.
 */
#include "07_strategy/strategy/input.h"

#include <utility>

namespace qv::strategy {

Input NewInput(asset::Symbol symbol, std::shared_ptr<exchutil::Adapter> exchange,
               std::shared_ptr<const scout::Accessor> accessor,
               std::shared_ptr<httpclient::Client> client, std::shared_ptr<ToolDataCache> cache) {
  Input in;
  in.Symbol = std::move(symbol);
  in.Exchange = std::move(exchange);
  in.Scout = std::move(accessor);
  in.Client = std::move(client);
  in.Cache = std::move(cache);
  return in;
}

}  // namespace qv::strategy
