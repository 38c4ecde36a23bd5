#include "10_exchange/cache/exchange.h"

#include <gtest/gtest.h>

#include "10_exchange/cache/test_fixture.h"

namespace qv::cache::testing {
namespace {

exchutil::Positions Pos(std::initializer_list<std::pair<const char*, const char*>> entries) {
  exchutil::Positions p;
  for (const auto& [asset, qty] : entries) p.emplace(asset, exchutil::Position{D(qty)});
  return p;
}

TEST(CacheLifetimes, TakenFromTheTraitsOnceInitialised) {
  Fixture f;
  // A custom exchange reports its traits only once initialised.
  f.inner->traits = {};
  f.inner->tickers = {{f.btc, {.Last = D("1"), .Ask = D("1"), .Bid = D("1")}}};
  f.Make(/*init=*/false);
  const std::vector<asset::Symbol> one = {f.btc};
  auto fetches = [&] {
    EXPECT_TRUE(f.cache->Tickers(Context(), one));
    return f.inner->tickers_calls.load();
  };

  // Unknown lifetimes cache nothing (not "for ever").
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(fetches(), 2);
  EXPECT_TRUE(f.cache->Positions(Context()));
  EXPECT_TRUE(f.cache->Positions(Context()));
  EXPECT_EQ(f.inner->positions_calls, 2);

  f.inner->traits = {.MaxCandles = 1000, .TickerTTL = 10 * kSecond};
  ASSERT_FALSE(f.cache->Init(Context()));
  EXPECT_EQ(fetches(), 3);
  SetNow(At(12, 0, 39));
  EXPECT_EQ(fetches(), 3);  // within ten seconds of the write; reads do not extend it
  SetNow(At(12, 0, 41));
  EXPECT_EQ(fetches(), 4);  // expired

  // A zero lifetime of an initialised exchange keeps entries until replaced.
  EXPECT_TRUE(f.cache->Positions(Context()));
  SetNow(At(23, 59));
  EXPECT_TRUE(f.cache->Positions(Context()));
  EXPECT_EQ(f.inner->positions_calls, 3);
}

TEST(CachePositions, EventsUpdateOnlyFetchedPositions) {
  Fixture f;
  f.inner->positions = Pos({{"A", "1"}, {"B", "2"}});
  f.Make();

  // Nothing fetched yet: the event changes nothing (the close waits for
  // its delivery; later deliveries still run).
  f.broker->PublishPositions(Pos({{"B", "3"}}));
  f.broker->Close();
  auto first = f.cache->Positions(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Pos({{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(f.inner->positions_calls, 1);

  // A caller changing its copy does not change the cache.
  (*first)["A"].Quantity = D("100");

  f.broker->PublishPositions(Pos({{"B", "3"}, {"C", "4"}}));
  ASSERT_TRUE(Eventually([&] {
    auto p = f.cache->Positions(Context());
    return p && *p == Pos({{"A", "1"}, {"B", "3"}, {"C", "4"}});
  }));
  EXPECT_EQ(f.inner->positions_calls, 1);
  // Counted just after the merge is visible; the first event counted nothing.
  EXPECT_TRUE(Eventually([&] {
    return f.Count("cache_position_memory_cache_insertions_total", {{"event", "true"}}) == 1;
  }));
  EXPECT_GE(f.Count("cache_position_memory_cache_uses_total"), 1);
}

TEST(CacheAccountInfo, EventsAreCachedWithoutARequest) {
  Fixture f;
  f.Make();
  const exchutil::AccountInfo info{.Cash = {.Asset = "USD", .Quantity = D("5")}};
  f.broker->PublishAccountInfo(info);
  ASSERT_TRUE(Eventually([&] {
    return f.Count("cache_account_info_memory_cache_insertions_total", {{"event", "true"}}) == 1;
  }));
  auto got = f.cache->AccountInfo(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, info);
  EXPECT_EQ(f.inner->account_calls, 0);
}

TEST(CacheClose, EndsItsSubscriptionsAlsoWhenTheInnerCloseFails) {
  Fixture f;
  f.inner->account_info = {.Cash = {.Asset = "USD", .Quantity = D("1")}};
  f.Make();
  auto last_all_tickers = std::make_shared<std::atomic<int>>(0);
  auto hook =
      f.broker->OnLastAllTickersUnsub([last_all_tickers](const Context&) { ++*last_all_tickers; });

  f.inner->close_error = NewError("busy");
  Error err = f.cache->Close();
  EXPECT_EQ(err.Text(), "busy");
  ASSERT_TRUE(Eventually([&] { return *last_all_tickers == 1; }));
  f.broker->PublishAccountInfo({.Cash = {.Asset = "USD", .Quantity = D("5")}});
  f.broker->Close();
  EXPECT_EQ(f.Count("cache_account_info_memory_cache_insertions_total", {{"event", "true"}}), 0);
  // Still answering.
  auto info = f.cache->AccountInfo(Context());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Cash.Quantity, D("1"));
  hook();
  f.inner->close_error = Error();
}

}  // namespace
// The lookups by which outcomes are learnt are the exchange's: the cache
// keeps no orders and must not answer that it cannot ask.
TEST(CacheOrders, OrderLookupsReachTheInnerExchange) {
  Fixture f;
  f.Make();
  const asset::Symbol btc("BTC", "USDT");
  f.inner->lookup = [](const asset::Symbol&, std::string_view) {
    return Result<exchutil::OrderLookup>(exchutil::OrderLookup{.order = {.ID = "by-client"}});
  };
  f.inner->lookup_id = [](const asset::Symbol&, std::string_view id) {
    return Result<exchutil::OrderLookup>(exchutil::OrderLookup{.order = {.ID = std::string(id)}});
  };
  auto by_client = f.cache->OrderByClientID(Context(), btc, "c-1", Now());
  ASSERT_TRUE(by_client) << by_client.error().Text();
  EXPECT_EQ(by_client->order.ID, "by-client");
  auto by_id = f.cache->OrderByID(Context(), btc, "ex-7");
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->order.ID, "ex-7");
}

}  // namespace qv::cache::testing
