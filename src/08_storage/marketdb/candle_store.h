// The market-database operations the exchange cache is given: the candle
// store of the market database, reached through its logging facade.
//
// A stored candle is the market database's record: the shared candle, when
// it was last written or read, the identity's market-exchange key, the
// symbol and the interval.
//
// Thread safety: implementations take calls from many tasks at once.
#ifndef QV_08_STORAGE_MARKETDB_CANDLE_STORE_H_
#define QV_08_STORAGE_MARKETDB_CANDLE_STORE_H_

#include <cstdint>
#include <span>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "05_http/httpserver/query.h"
#include "08_storage/marketdb/marketdb.h"

namespace qv::marketdb {

class CandleStore {
 public:
  virtual ~CandleStore() = default;
  // Not used by the cache; it completes the store for the server.
  virtual Result<uint64_t> CountCandles(const Context& ctx) = 0;
  // Stores all of them in one transaction, replacing stored candles of the
  // same exchange, symbol, interval and opening time.
  virtual Error CreateCandles(const Context& ctx, std::span<const Candle> candles) = 0;
  virtual Result<CandlePage> FetchManyCandles(const Context& ctx, const httpserver::Query& q) = 0;
  // How long a stored row stays valid after its last write or read; zero:
  // for ever. The cache re-reads the windows it keeps in memory well within
  // it, so that rows in use never expire in the store.
  virtual Duration MaxCacheAge() const { return Duration::zero(); }
};

}  // namespace qv::marketdb

#endif  // QV_08_STORAGE_MARKETDB_CANDLE_STORE_H_
