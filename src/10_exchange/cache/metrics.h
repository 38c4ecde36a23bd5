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
  metricutil::CounterVec candle_memory_cache_uses;
  metricutil::CounterVec candle_memory_cache_insertions;
  metricutil::CounterVec candle_exchange_uses;
  metricutil::CounterVec candle_database_cache_uses;
  metricutil::CounterVec candle_database_cache_insertions;
  metricutil::CounterVec ticker_memory_cache_uses;
  metricutil::CounterVec ticker_memory_cache_insertions;
  metricutil::CounterVec ticker_exchange_uses;
  metricutil::CounterVec position_memory_cache_uses;
  metricutil::CounterVec position_memory_cache_insertions;
  metricutil::CounterVec position_exchange_uses;
  metricutil::CounterVec account_info_memory_cache_uses;
  metricutil::CounterVec account_info_memory_cache_insertions;
  metricutil::CounterVec account_info_exchange_uses;
  metricutil::CounterVec trade_handles;
};

// Makes the fifteen vectors in the order of the fields.
Metrics NewMetrics(const metricutil::Factory& factory);

}  // namespace qv::cache

#endif  // QV_10_EXCHANGE_CACHE_METRICS_H_
