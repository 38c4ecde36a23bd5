// The market-database operations the exchange cache is given: the candle
// store of the market database (marketdb::CandleStore), under the cache's
// own names. The interface sits with the market database, so that the
// proxy that implements it does not link the cache.
#ifndef QV_10_EXCHANGE_CACHE_DB_H_
#define QV_10_EXCHANGE_CACHE_DB_H_

#include "08_storage/marketdb/candle_store.h"

namespace qv::cache {

using Candle = marketdb::Candle;
using CandlePage = marketdb::CandlePage;
using DB = marketdb::CandleStore;

}  // namespace qv::cache

#endif  // QV_10_EXCHANGE_CACHE_DB_H_
