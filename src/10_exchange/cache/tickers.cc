// Tickers: the read path and the merge of ticker events.
#include <vector>

#include "10_exchange/cache/state.h"

namespace qv::cache {

Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  State& s = *state_;
  s.log.Debug("fetching cached tickers", {{"symbol_count", symbols.size()}});
  exchutil::TickerMap result;
  std::vector<asset::Symbol> missing;
  for (const asset::Symbol& symbol : symbols) {
    auto item = s.tickers.Get(symbol);
    // A ticker merged from halves is served once both halves are known.
    if (item) {
      CachedTicker cached = item->Value();
      if (cached.Complete()) {
        result.insert_or_assign(symbol, std::move(cached.ticker));
        s.Count(s.metrics.ticker_memory_cache_uses, 1, {{"symbol", symbol.String()}});
        continue;
      }
    }
    missing.push_back(symbol);
  }
  if (missing.empty()) return result;
  s.log.Debug("fetching live tickers", {{"symbol_count", missing.size()}});
  Result<exchutil::TickerMap> live = s.FetchLiveTickers(ctx, missing);
  if (!live) return Fail(live.error());
  for (auto& [symbol, ticker] : *live) result.insert_or_assign(symbol, std::move(ticker));
  return result;
}

Result<exchutil::TickerMap> Exchange::State::FetchLiveTickers(
    const Context& ctx, std::span<const asset::Symbol> symbols) {
  Result<exchutil::TickerMap> answer = inner->Tickers(ctx, symbols);
  if (!answer) return answer;
  log.Debug("caching tickers", {{"ticker_count", answer->size()}});
  const std::optional<Duration> ttl = TTL(&Lifetimes::ticker);
  for (const auto& [symbol, ticker] : *answer) {
    if (ttl) {
      auto lock = ticker_locks.Lock(symbol);
      tickers.Set(symbol, CachedTicker{.ticker = ticker, .stats = true, .book = true}, *ttl);
      Count(metrics.ticker_memory_cache_insertions, 1,
            {{"symbol", symbol.String()}, {"event", "false"}});
    }
    Count(metrics.ticker_exchange_uses, 1, {{"symbol", symbol.String()}});
  }
  return answer;
}

void Exchange::State::HandleTicker(const asset::Symbol& symbol, const chartutil::Ticker& update) {
  // Our own republished tickers come back through the relay.
  if (update.DuplicationPreventionKey == DuplicationPreventionKey()) return;
  const bool full = update.Status == chartutil::TickerStatusFull;
  const bool stats = full || update.Status == chartutil::TickerStatusStats;
  const bool book = full || update.Status == chartutil::TickerStatusBook;
  if (!stats && !book) return;  // carries nothing

  const std::optional<Duration> ttl = TTL(&Lifetimes::ticker);
  if (!ttl) return;
  CachedTicker merged;
  {
    // The read, merge and write of one symbol's ticker run one at a time,
    // so concurrent halves never lose each other.
    auto lock = ticker_locks.Lock(symbol);
    if (!full) {
      if (auto item = tickers.Get(symbol)) merged = item->Value();
    }
    if (book) {
      merged.ticker.Ask = update.Ask;
      merged.ticker.Bid = update.Bid;
      merged.book = true;
    }
    if (stats) {
      merged.ticker.Last = update.Last;
      merged.ticker.Change = update.Change;
      merged.ticker.PercentChange = update.PercentChange;
      merged.ticker.Volume = update.Volume;
      merged.stats = true;
    }
    merged.ticker.Status = chartutil::TickerStatusFull;
    merged.ticker.DuplicationPreventionKey.clear();
    tickers.Set(symbol, merged, *ttl);
  }
  Count(metrics.ticker_memory_cache_insertions, 1,
        {{"symbol", symbol.String()}, {"event", "true"}});
  // The subscribers had the half from the broker; they get the whole
  // ticker once there is one. A full ticker was delivered as it is.
  if (full || !merged.Complete()) return;
  chartutil::Ticker whole = std::move(merged.ticker);
  whole.DuplicationPreventionKey = DuplicationPreventionKey();
  events->PublishTicker(symbol, whole);
}

}  // namespace qv::cache
