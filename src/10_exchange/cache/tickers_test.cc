/*
 * Checks the ticker cache from both ends: direct Tickers calls, and events published to the broker
 * that the cache merges and stores. Each test sets up its own Fixture, whose inner exchange
 * records the requests that reach it. A ticker counts as served from memory when a call leaves the
 * inner call count unchanged. Events are handled apart from the publishing call, so a test waits
 * with Eventually or closes the broker before it reads the outcome.
 */
#include <gtest/gtest.h>

#include "10_exchange/cache/test_fixture.h"

namespace qv::cache::testing {
namespace {

// Status keeps its default, which HandleTicker has to read as full. Change is 1 here and 4 in
// Stats, so a merged ticker shows which event its statistics came from.
chartutil::Ticker Full(const char* last, const char* ask, const char* bid) {
  return {.Last = D(last),
          .Ask = D(ask),
          .Bid = D(bid),
          .Change = D("1"),
          .PercentChange = D("2"),
          .Volume = D("3")};
}

// The unset fields stay at their defaults; the merge must take Ask and Bid alone from it.
chartutil::Ticker Book(const char* ask, const char* bid) {
  return {.Ask = D(ask), .Bid = D(bid), .Status = chartutil::TickerStatusBook};
}

chartutil::Ticker Stats(const char* last) {
  return {.Last = D(last),
          .Change = D("4"),
          .PercentChange = D("5"),
          .Volume = D("6"),
          .Status = chartutil::TickerStatusStats};
}

// Records the tickers the broker delivers for one symbol.
struct Seen {
  // Guards tickers.
  std::mutex mu;
  std::vector<chartutil::Ticker> tickers;
  void Add(const chartutil::Ticker& t) {
    std::lock_guard lock(mu);
    tickers.push_back(t);
  }
  // Returns a copy made under the lock, so a caller can walk it while deliveries go on.
  std::vector<chartutil::Ticker> Get() {
    std::lock_guard lock(mu);
    return tickers;
  }
};

TEST(CacheTickers, MissingSymbolsAloneAreFetched) {
  Fixture f;
  const asset::Symbol sol{"SOL", "USDT"};
  f.inner->symbols.push_back(sol);
  f.Make();
  f.inner->ticker_answer = [&](std::span<const asset::Symbol> s) -> Result<exchutil::TickerMap> {
    exchutil::TickerMap m;
    for (const auto& symbol : s) m.emplace(symbol, Full("10", "11", "9"));
    return m;
  };
  const std::vector<asset::Symbol> two = {f.btc, f.eth};
  ASSERT_TRUE(f.cache->Tickers(Context(), two));

  const std::vector<asset::Symbol> three = {f.btc, f.eth, sol};
  auto got = f.cache->Tickers(Context(), three);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
  ASSERT_EQ(f.inner->TickerRequests().size(), 2u);
  // The first call stored BTC and ETH, so the second asks the exchange for SOL alone.
  EXPECT_EQ(f.inner->TickerRequests()[1], std::vector<asset::Symbol>{sol});
  // Both uses come from the second call; the first found an empty cache.
  EXPECT_EQ(f.Count("cache_ticker_memory_cache_uses_total", {{"symbol", "BTC_USDT"}}) +
                f.Count("cache_ticker_memory_cache_uses_total", {{"symbol", "ETH_USDT"}}),
            2);
  EXPECT_EQ(f.Count("cache_ticker_exchange_uses_total", {{"symbol", "SOL_USDT"}}), 1);
  EXPECT_EQ(f.Count("cache_ticker_memory_cache_insertions_total",
                    {{"symbol", "SOL_USDT"}, {"event", "false"}}),
            1);

  // The exchange fails for the missing one: no tickers at all.
  const asset::Symbol ada{"ADA", "USDT"};
  f.inner->ticker_answer = [](std::span<const asset::Symbol>) -> Result<exchutil::TickerMap> {
    return Fail(NewError("down"));
  };
  const std::vector<asset::Symbol> with_new = {f.btc, ada};
  // BTC is still cached, but the failed fetch of ADA discards the partly filled result.
  auto failed = f.cache->Tickers(Context(), with_new);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "down");
}

TEST(CacheTickers, HalvesAreMergedServedAndRepublishedOnceWhole) {
  Fixture f;
  f.Make();
  Seen seen;
  auto unsub = f.broker->SubscribeTicker(
      f.btc, [&](const Context&, const chartutil::Ticker& t) { seen.Add(t); });
  // Gives the ticker only if memory served it: a miss goes to the inner exchange, which raises
  // tickers_calls and yields nullopt.
  auto cached = [&]() -> std::optional<chartutil::Ticker> {
    const int before = f.inner->tickers_calls;
    const std::vector<asset::Symbol> one = {f.btc};
    auto got = f.cache->Tickers(Context(), one);
    if (!got || f.inner->tickers_calls != before || !got->contains(f.btc)) return std::nullopt;
    return got->at(f.btc);
  };

  // Stats with nothing cached: kept, but not a ticker yet (its book would
  // read as zero prices).
  f.broker->PublishTicker(f.btc, Stats("100"));
  // The counter rises after the half is stored, so a count of 1 means the cache holds it.
  ASSERT_TRUE(Eventually([&] {
    return f.Count("cache_ticker_memory_cache_insertions_total",
                   {{"symbol", "BTC_USDT"}, {"event", "true"}}) == 1;
  }));
  EXPECT_FALSE(cached());

  // The book completes it: served and republished whole, once.
  f.broker->PublishTicker(f.btc, Book("101", "99"));
  ASSERT_TRUE(Eventually([&] { return seen.Get().size() == 3; }));  // the halves, the whole
  // No wait is needed: the merged ticker is stored before it is published.
  auto whole = cached();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Last, D("100"));
  EXPECT_EQ(whole->Ask, D("101"));
  EXPECT_EQ(whole->Bid, D("99"));
  EXPECT_EQ(whole->Volume, D("6"));

  // A full ticker replaces it and is not published again.
  f.broker->PublishTicker(f.btc, Full("200", "201", "199"));
  // A full ticker causes no republish to wait for, so this polls the cache until Last goes from
  // 100 to 200.
  ASSERT_TRUE(Eventually([&] {
    auto t = cached();
    return t && t->Last == D("200");
  }));
  // A book update keeps the stats of the full ticker.
  f.broker->PublishTicker(f.btc, Book("202", "198"));
  // The reads below do not poll; they rely on Close returning after the pending events are
  // handled.
  f.broker->Close();
  auto merged = cached();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Last, D("200"));
  EXPECT_EQ(merged->Ask, D("202"));
  EXPECT_EQ(merged->Change, D("1"));

  // Each event once: stats, book, full, book; the two republished tickers
  // came back through the relay and changed nothing.
  EXPECT_EQ(f.Count("cache_ticker_memory_cache_insertions_total",
                    {{"symbol", "BTC_USDT"}, {"event", "true"}}),
            4);
  std::vector<chartutil::Ticker> got = seen.Get();
  // Four published events plus two whole tickers, one after each book update.
  ASSERT_EQ(got.size(), 6u);
  int republished = 0;
  for (const auto& t : got) {
    if (t.DuplicationPreventionKey == DuplicationPreventionKey()) {
      ++republished;
      EXPECT_EQ(t.Status, chartutil::TickerStatusFull);
      EXPECT_FALSE(t.Ask.IsZero());
      EXPECT_FALSE(t.Last.IsZero());
    }
  }
  EXPECT_EQ(republished, 2);
  // The callback refers to seen, which is destroyed before the fixture and its broker.
  unsub();
}

TEST(CacheTickers, ConcurrentHalvesOfOneSymbolNeverLoseEachOther) {
  Fixture f;
  std::vector<asset::Symbol> symbols;
  for (int i = 0; i < 200; ++i) symbols.emplace_back("C" + std::to_string(i), "USDT");
  f.inner->symbols = symbols;
  f.Make();
  for (const auto& s : symbols) {
    // If both handlers read the empty entry before either wrote, the second write would drop the
    // first half. The lock per symbol rules that out.
    f.broker->PublishTicker(s, Stats("1"));
    f.broker->PublishTicker(s, Book("2", "3"));
  }
  f.broker->Close();
  int served = 0;
  for (const auto& s : symbols) {
    const std::vector<asset::Symbol> one = {s};
    const int before = f.inner->tickers_calls;
    auto got = f.cache->Tickers(Context(), one);
    // A symbol that lost a half would be fetched live, raising the call count and leaving served
    // below 200.
    if (got && f.inner->tickers_calls == before) {
      ++served;
      EXPECT_EQ(got->at(s).Last, D("1"));
      EXPECT_EQ(got->at(s).Ask, D("2"));
    }
  }
  EXPECT_EQ(served, 200);
}

}  // namespace
}  // namespace qv::cache::testing
