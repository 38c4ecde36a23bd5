/*
 * Registers the exchange cache's counter families with the factory it is given and returns them in
 * one struct. NewMetrics names each family and gives it a help text and label names; Plain and
 * With build the label lists, so the two identity labels lead in all of them, and Counter does the
 * registering. Only label names are fixed here, the values come with each count. The tests look
 * the families up by these name texts, so renaming one means changing both.
 */
#include "10_exchange/cache/metrics.h"

#include <string>
#include <vector>

namespace qv::cache {

namespace {

using Names = std::vector<std::string>;

// The list is built on the first call, which the language makes thread-safe, and lives until the
// process ends, so the returned reference stays valid.
const Names& Plain() {
  static const Names names = {"identity_codename", "identity_type"};
  return names;
}
// Appends to a copy, so the shared list keeps its two names: With({"symbol"}) gives
// identity_codename, identity_type, symbol.
Names With(std::initializer_list<const char*> extra) {
  Names names = Plain();
  names.insert(names.end(), extra.begin(), extra.end());
  return names;
}

// Takes labels by value: the list from Plain is copied and can be moved on without emptying the
// shared one.
metricutil::CounterVec Counter(const metricutil::Factory& f, const char* name, const char* help,
                               Names labels) {
  return f.NewCounterVec({.name = name, .help = help}, std::move(labels));
}

}  // namespace

Metrics NewMetrics(const metricutil::Factory& f) {
  Metrics m;
  m.candle_memory_cache_uses =
      Counter(f, "cache_candle_memory_cache_uses_total",
              "Tracks the number of candles used from a cache.", With({"symbol", "interval"}));
  m.candle_memory_cache_insertions = Counter(f, "cache_candle_memory_cache_insertions_total",
                                             "Tracks the number of candles inserted into a cache.",
                                             With({"symbol", "interval", "event"}));
  m.candle_exchange_uses =
      Counter(f, "cache_candle_exchange_uses_total",
              "Tracks the number of candles used from an exchange.", With({"symbol", "interval"}));
  m.candle_database_cache_uses =
      Counter(f, "cache_candle_database_cache_uses_total",
              "Tracks the number of candles used from a database.", With({"symbol", "interval"}));
  m.candle_database_cache_insertions =
      Counter(f, "cache_candle_database_cache_insertions_total",
              "Tracks the number of candles inserted into a database.",
              With({"symbol", "interval", "event"}));
  m.ticker_memory_cache_uses =
      Counter(f, "cache_ticker_memory_cache_uses_total",
              "Tracks the number of tickers used from a cache.", With({"symbol"}));
  m.ticker_memory_cache_insertions =
      Counter(f, "cache_ticker_memory_cache_insertions_total",
              "Tracks the number of tickers inserted into a cache.", With({"symbol", "event"}));
  m.ticker_exchange_uses =
      Counter(f, "cache_ticker_exchange_uses_total",
              "Tracks the number of tickers used from an exchange.", With({"symbol"}));
  // The whole position map is one cache entry, so a use has no symbol to be labelled with.
  m.position_memory_cache_uses =
      Counter(f, "cache_position_memory_cache_uses_total",
              "Tracks the number of position maps used from a cache.", Plain());
  m.position_memory_cache_insertions =
      Counter(f, "cache_position_memory_cache_insertions_total",
              "Tracks the number of position maps inserted into a cache.", With({"event"}));
  m.position_exchange_uses =
      Counter(f, "cache_position_exchange_uses_total",
              "Tracks the number of position maps used from an exchange.", Plain());
  m.account_info_memory_cache_uses =
      Counter(f, "cache_account_info_memory_cache_uses_total",
              "Tracks the number of account info entries used from a cache.", Plain());
  m.account_info_memory_cache_insertions =
      Counter(f, "cache_account_info_memory_cache_insertions_total",
              "Tracks the number of account info entries inserted into a cache.", With({"event"}));
  m.account_info_exchange_uses =
      Counter(f, "cache_account_info_exchange_uses_total",
              "Tracks the number of account info entries used from an exchange.", Plain());
  // Has no interval label, because a single trade can go into the candles of several intervals.
  m.trade_handles = Counter(f, "cache_trade_handles_total",
                            "Tracks the number of trades handled by a cache.", With({"symbol"}));
  return m;
}

}  // namespace qv::cache
