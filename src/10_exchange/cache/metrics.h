// The exchange cache's counters: how often candles, tickers, positions and
// account data were answered from memory, from the market database or from
// the exchange, how often each cache was written, and how many trades were
// folded into candles.
//
// Every counter is labelled by the identity's code name and own type (for
// a paper exchange "paper"); candle and ticker counters add the symbol's
// "_" text, candle counters the interval keyword, and insertion counters
// "event" ("true" when an exchange event caused the write, "false" when a
// request did). A cache made for every activation shares the families an
// earlier one registered.
//
// Thread safety: immutable after construction; counting may happen on any
// thread.
#ifndef QV_10_EXCHANGE_CACHE_METRICS_H_
#define QV_10_EXCHANGE_CACHE_METRICS_H_

#include "02_util/metricutil/factory.h"

namespace qv::cache {

struct Metrics {
  metricutil::CounterVec CandleMemoryCacheUses;
  metricutil::CounterVec CandleMemoryCacheInsertions;
  metricutil::CounterVec CandleExchangeUses;
  metricutil::CounterVec CandleDatabaseCacheUses;
  metricutil::CounterVec CandleDatabaseCacheInsertions;
  metricutil::CounterVec TickerMemoryCacheUses;
  metricutil::CounterVec TickerMemoryCacheInsertions;
  metricutil::CounterVec TickerExchangeUses;
  metricutil::CounterVec PositionMemoryCacheUses;
  metricutil::CounterVec PositionMemoryCacheInsertions;
  metricutil::CounterVec PositionExchangeUses;
  metricutil::CounterVec AccountInfoMemoryCacheUses;
  metricutil::CounterVec AccountInfoMemoryCacheInsertions;
  metricutil::CounterVec AccountInfoExchangeUses;
  metricutil::CounterVec TradeHandles;
};

// Makes the fifteen vectors in the order of the fields.
Metrics NewMetrics(const metricutil::Factory& factory);

}  // namespace qv::cache

#endif  // QV_10_EXCHANGE_CACHE_METRICS_H_
