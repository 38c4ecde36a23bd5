// What the caller supplies for one strategy run or back-test: the symbol,
// the exchange to ask, the Telegram access, the shared HTTP client and the
// tool-data cache.
//
// The engine makes one Input per symbol task from the active exchange, the
// scout hub, the process's HTTP client and its shared tool-data cache (a
// cache with a default lifetime of 5 minutes, purged before every cycle);
// the back-test handler makes one with a scout that has no Telegram client
// and a fresh cache without lifetimes. The strategy only reads the Input;
// every node reaches the market through the run inputs made from it.
//
// Thread safety: an Input is a value of shared handles; the exchange, the
// accessor, the HTTP client and the cache must be safe for concurrent use
// (they are shared by every symbol task).
#ifndef QV_07_STRATEGY_STRATEGY_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_INPUT_H_

#include <memory>
#include <string>

#include "02_util/expirycache/cache.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/adapter.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::httpclient {
class Client;
}

namespace qv::strategy {

// The tool-data cache: what latching tools keep from run to run, keyed by
// strategy, node and name (see ToolInput).
using ToolDataCache = expirycache::Cache<std::string, stratutil::Value>;

struct Input {
  asset::Symbol Symbol{};
  // The active exchange (the outermost wrapper of the exchange chain); must
  // not be null.
  std::shared_ptr<exchutil::Adapter> Exchange;
  // The Telegram access; null behaves as a scout without a client (424
  // "telegram is not configured").
  std::shared_ptr<const scout::Accessor> Scout;
  std::shared_ptr<httpclient::Client> Client;
  // Null: nothing is kept between runs (every lookup misses).
  std::shared_ptr<ToolDataCache> Cache;
};

Input NewInput(asset::Symbol symbol, std::shared_ptr<exchutil::Adapter> exchange,
               std::shared_ptr<const scout::Accessor> accessor,
               std::shared_ptr<httpclient::Client> client, std::shared_ptr<ToolDataCache> cache);

}  // namespace qv::strategy

#endif  // QV_07_STRATEGY_STRATEGY_INPUT_H_
