#include <gtest/gtest.h>

#include <thread>

#include "02_util/errutil/status_error.h"
#include "07_strategy/exchproxy/validators.h"
#include "10_exchange/cache/test_fixture.h"

namespace qv::cache::testing {
namespace {

using exchutil::CandleOptions;

std::vector<Time> Opens(const std::vector<chartutil::Candle>& candles) {
  std::vector<Time> out;
  for (const auto& c : candles) out.push_back(c.OpenedAt);
  return out;
}

TEST(CacheCandles, MemoryThenDatabaseThenExchange) {
  Fixture f;
  // The exchange holds history up to the candle in progress (12:00).
  f.inner->answer = [](const CandleOptions& o) -> Result<std::vector<chartutil::Candle>> {
    const Time newest = o.EndTime.IsZero() ? At(12, 0) : o.Interval.CurrentStart(o.EndTime);
    return Minutes(newest, 6);
  };
  f.Make();
  const CandleOptions now5{.Symbol = f.btc, .Interval = f.min1, .Limit = 5};

  // Nothing in memory: straight to the exchange, for its maximum, without a
  // database query.
  auto live = f.cache->Candles(Context(), now5);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(Opens(*live), Opens(Minutes(At(12, 0), 5)));
  ASSERT_EQ(f.inner->CandleRequests().size(), 1u);
  EXPECT_EQ(f.inner->CandleRequests()[0].Limit, 1000);
  EXPECT_EQ(f.db->fetches, 0);
  EXPECT_EQ(f.Stored(), 5u);  // the history; the 12:00 candle is in memory
  EXPECT_EQ(f.Count("cache_candle_exchange_uses_total", {{"symbol", "BTC_USDT"}}), 5);
  EXPECT_EQ(f.Count("cache_candle_database_cache_insertions_total", {{"event", "false"}}), 5);
  EXPECT_EQ(f.Count("cache_candle_memory_cache_insertions_total", {{"event", "false"}}), 1);

  // Again: four stored candles before the one in memory, one query.
  auto mixed = f.cache->Candles(Context(), now5);
  ASSERT_TRUE(mixed) << mixed.error().Text();
  EXPECT_EQ(Opens(*mixed), Opens(Minutes(At(12, 0), 5)));
  EXPECT_EQ(f.inner->CandleRequests().size(), 1u);
  EXPECT_EQ(f.db->fetches, 1);
  EXPECT_EQ(f.db->last_query().Limit, 4u);
  EXPECT_EQ(f.db->last_query().Filters.at("opened_at_le"), "2024-03-01T11:59:59Z");
  EXPECT_EQ(f.db->last_query().Filters.at("exchange_eq"), "binance");
  EXPECT_EQ(f.Count("cache_candle_database_cache_uses_total", {{"interval", "1min"}}), 4);
  EXPECT_EQ(f.Count("cache_candle_memory_cache_uses_total", {{"interval", "1min"}}), 1);

  // One candle of the period in progress: memory alone.
  auto one = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(Opens(*one), std::vector<Time>{At(12, 0)});
  EXPECT_EQ(f.db->fetches, 1);
  EXPECT_EQ(f.inner->CandleRequests().size(), 1u);

  // A past window of exactly the stored candles: the database alone.
  auto past = f.cache->Candles(
      Context(), {.Symbol = f.btc, .Interval = f.min1, .EndTime = At(11, 59, 10), .Limit = 5});
  ASSERT_TRUE(past);
  EXPECT_EQ(Opens(*past), Opens(Minutes(At(11, 59), 5)));
  EXPECT_EQ(f.inner->CandleRequests().size(), 1u);

  // One more than is stored: the exchange, with the request's own end.
  auto longer = f.cache->Candles(
      Context(), {.Symbol = f.btc, .Interval = f.min1, .EndTime = At(11, 59, 10), .Limit = 6});
  ASSERT_TRUE(longer);
  ASSERT_EQ(f.inner->CandleRequests().size(), 2u);
  EXPECT_EQ(f.inner->CandleRequests()[1].EndTime, At(11, 59, 10));
}

TEST(CacheCandles, GapsShortRowsAndStaleMemoryGoLive) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> prepare;
  };
  const Case cases[] = {
      {"a gap among the stored candles",
       [](Fixture& f) {
         f.StoreMinutes(At(11, 59), 2);
         f.StoreMinutes(At(11, 56), 2);  // 11:57 missing
       }},
      {"fewer stored than asked", [](Fixture& f) { f.StoreMinutes(At(11, 59), 2); }},
      {"the cached candle is of an earlier period",
       [](Fixture& f) {
         f.StoreMinutes(At(11, 58), 4);
         SetNow(At(12, 1, 5));  // 12:00 in memory is no longer in progress
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
      return Minutes(At(12, 0), 1);
    };
    f.Make();
    // Puts the 12:00 candle in progress into memory.
    ASSERT_TRUE(f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1}));
    c.prepare(f);
    f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
      return Minutes(TestNow().Truncate(kMinute), 5);
    };
    const CandleOptions req{.Symbol = f.btc, .Interval = f.min1, .Limit = 4};
    auto got = f.cache->Candles(Context(), req);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(f.inner->CandleRequests().size(), 2u);
    EXPECT_TRUE(f.inner->CandleRequests()[1].EndTime.IsZero());
    EXPECT_EQ(got->size(), 4u);
    EXPECT_EQ(got->back().OpenedAt, TestNow().Truncate(kMinute));
  }
}

// A past window counts only when its newest stored row is the period that
// holds the end time: contiguous rows that stop earlier are another window.
TEST(CacheCandles, StoredRowsAnswerOnlyForTheWindowEndingAtTheEndTime) {
  struct Case {
    const char* name;
    Time end;
    int64_t limit;
    bool stored;  // answered from the database
  };
  // Stored: 09:56 to 10:00.
  const Case cases[] = {
      {"an end inside the newest row's period", At(10, 0, 30), 5, true},
      {"an end at the newest row's opening", At(10, 0), 5, true},
      {"an end one period before, fewer asked", At(9, 59, 59), 4, true},
      {"an end 90 minutes after the newest row", At(11, 30), 5, false},
      {"an end one period after the newest row", At(10, 1), 5, false},
      {"an end one period after, fewer asked", At(10, 1, 59), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->answer = [](const CandleOptions& o) -> Result<std::vector<chartutil::Candle>> {
      return Minutes(o.Interval.CurrentStart(o.EndTime), 10);
    };
    f.Make();
    f.StoreMinutes(At(10, 0), 5);
    const CandleOptions req{
        .Symbol = f.btc, .Interval = f.min1, .EndTime = c.end, .Limit = c.limit};
    auto got = f.cache->Candles(Context(), req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Opens(*got), Opens(Minutes(f.min1.CurrentStart(c.end), static_cast<int>(c.limit))));
    EXPECT_EQ(f.inner->CandleRequests().empty(), c.stored);
    if (!c.stored) {
      ASSERT_EQ(f.inner->CandleRequests().size(), 1u);
      EXPECT_EQ(f.inner->CandleRequests()[0].EndTime, c.end);
      EXPECT_EQ(f.Count("cache_candle_database_cache_uses_total", {{"interval", "1min"}}), 0);
    }
  }
}

TEST(CacheCandles, LiveAnswersAreStoredAndCut) {
  struct Case {
    const char* name;
    std::vector<chartutil::Candle> answer;
    int64_t limit;
    size_t given;
    uint64_t stored;
    bool in_memory;
  };
  const Case cases[] = {
      {"1000 with the newest in progress, 50 asked", Minutes(At(12, 0), 1000), 50, 50, 999, true},
      {"all history", Minutes(At(11, 59), 10), 5, 5, 10, false},
      {"empty", {}, 5, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->answer = [&](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
      return c.answer;
    };
    f.Make();
    auto got = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = c.limit});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), c.given);
    if (c.given > 0) {
      EXPECT_EQ(got->back().OpenedAt, c.answer.back().OpenedAt);
    }
    EXPECT_EQ(f.Stored(), c.stored);
    EXPECT_EQ(f.Count("cache_candle_exchange_uses_total", {{"interval", "1min"}}),
              static_cast<double>(c.given));
    EXPECT_EQ(f.Count("cache_candle_memory_cache_insertions_total", {{"event", "false"}}),
              c.in_memory ? 1 : 0);
  }
}

// More candles than the exchange answers at once: consecutive requests of
// its maximum, newest first, joined without gaps or doubles and stored.
TEST(CacheCandles, LongRequestsArePagedBackFromTheEnd) {
  struct Case {
    const char* name;
    Time end;  // zero: now (12:00:30)
    int64_t want;
    bool ensure;
    int shift;         // minutes added to the newest candle of every later page
    Time first;        // the market's oldest candle
    std::string fail;  // the error's message; empty: success
    Time newest;       // of the answer
    size_t given;
    uint64_t stored;
    size_t requests;
  };
  const Time ever = At(0, 0);
  const Case cases[] = {
      {"three pages back from a past end", At(11, 0, 20), 10, true, 0, ever, "", At(11, 0), 10, 12,
       3},
      {"from now, with the candle in progress", Time(), 10, true, 0, ever, "", At(12, 0), 10, 11,
       3},
      {"an exchange repeating the boundary", At(11, 0), 10, true, 1, ever, "", At(11, 0), 10, 10,
       3},
      {"a history shorter than asked", At(11, 0), 10, false, 0, At(10, 55), "", At(11, 0), 6, 6, 2},
      {"a history shorter than the exact count", At(11, 0), 10, true, 0, At(10, 55),
       "not enough candles", Time(), 0, 6, 2},
      {"pages that do not meet", At(11, 0), 10, true, -1, ever, "invalid candle open times", Time(),
       0, 0, 2},
      {"no more than one page", At(11, 0), 4, true, 0, ever, "", At(11, 0), 4, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->traits.MaxCandles = 4;
    f.inner->answer = [&](const CandleOptions& o) -> Result<std::vector<chartutil::Candle>> {
      Time newest = o.EndTime.IsZero() ? At(12, 0) : o.Interval.CurrentStart(o.EndTime);
      if (f.inner->CandleRequests().size() > 1) newest = newest.Add(c.shift * kMinute);
      std::vector<chartutil::Candle> out;
      for (const chartutil::Candle& candle : Minutes(newest, static_cast<int>(o.Limit))) {
        if (!candle.OpenedAt.Before(c.first)) out.push_back(candle);
      }
      return out;
    };
    f.Make();
    auto got = f.cache->Candles(Context(), {.Symbol = f.btc,
                                            .Interval = f.min1,
                                            .EndTime = c.end,
                                            .Limit = c.want,
                                            .EnsureLimit = c.ensure});
    const auto requests = f.inner->CandleRequests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const CandleOptions& r : requests) {
      EXPECT_EQ(r.Limit, 4);
      EXPECT_FALSE(r.EnsureLimit);
    }
    EXPECT_EQ(requests[0].EndTime, c.end);
    EXPECT_EQ(f.Stored(), c.stored);
    if (!c.fail.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errutil::Message(got.error()), c.fail);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Opens(*got), Opens(Minutes(c.newest, static_cast<int>(c.given))));
  }
}

TEST(CacheCandles, ExactCountsAreTheCallersNotTheRaisedLimits) {
  Fixture f;
  // A market with 30 minutes of history.
  f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
    return Minutes(At(12, 0), 30);
  };
  f.Make();
  auto ten = f.cache->Candles(
      Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 10, .EnsureLimit = true});
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_FALSE(f.inner->CandleRequests()[0].EnsureLimit);

  auto forty = f.cache->Candles(Context(), {.Symbol = f.btc,
                                            .Interval = f.min1,
                                            .EndTime = At(11, 0),
                                            .Limit = 40,
                                            .EnsureLimit = true});
  ASSERT_FALSE(forty);
  EXPECT_TRUE(forty.error().Is(exchproxy::ErrNotEnoughCandles));
}

TEST(CacheCandles, DatabaseWriteFailuresCostOnlyTheLongTermCopy) {
  Fixture f;
  f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
    return Minutes(At(12, 0), 3);
  };
  f.Make();
  f.db->fail_writes = true;
  auto got = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 3});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_TRUE(f.Logged(R"("level":"warn")"));
  EXPECT_TRUE(f.Logged(R"("error":"disk I/O error")"));
  EXPECT_TRUE(f.Logged("cannot insert candles into the database"));
  EXPECT_EQ(f.Stored(), 0u);

  // The candle in progress reached memory all the same; the next period's
  // event still replaces it although the finished one cannot be stored.
  auto one = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(f.inner->CandleRequests().size(), 1u);
  SetNow(At(12, 1, 1));
  f.broker->PublishCandle(f.btc, f.min1, Bar(At(12, 1), "7"));
  // Read only once the event's candle is in memory: before that the cached
  // candle belongs to a past period and a read rightly goes live.
  ASSERT_TRUE(Eventually([&] {
    return f.Count("cache_candle_memory_cache_insertions_total", {{"event", "true"}}) >= 1;
  }));
  EXPECT_TRUE(f.Logged("cannot insert a candle into the database"));
  auto next = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->back().Close, D("7"));
  EXPECT_EQ(f.inner->CandleRequests().size(), 1u);
}

TEST(CacheCandles, CandleEventsKeepTheNewestAndStoreTheFinished) {
  Fixture f;
  f.Make();
  auto newest = [&] {
    auto c = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1});
    return c && !c->empty() ? c->back() : chartutil::Candle{};
  };
  f.inner->candles = {};  // a request that goes live gets nothing

  f.broker->PublishCandle(f.btc, f.min1, Bar(At(12, 0), "2"));
  ASSERT_TRUE(Eventually([&] { return newest().Close == D("2"); }));
  // The same period: replaced, nothing stored.
  f.broker->PublishCandle(f.btc, f.min1, Bar(At(12, 0), "3"));
  ASSERT_TRUE(Eventually([&] { return newest().Close == D("3"); }));
  EXPECT_EQ(f.Stored(), 0u);

  // A new period: the held candle is complete and goes to the database.
  SetNow(At(12, 1, 0));
  f.broker->PublishCandle(f.btc, f.min1, Bar(At(12, 1), "4"));
  ASSERT_TRUE(Eventually([&] { return newest().Close == D("4"); }));
  EXPECT_EQ(f.Stored(), 1u);
  EXPECT_EQ(f.Count("cache_candle_database_cache_insertions_total", {{"event", "true"}}), 1);

  // A late delivery of the older period changes nothing.
  f.broker->PublishCandle(f.btc, f.min1, Bar(At(12, 0), "9"));
  f.broker->Close();
  EXPECT_EQ(newest().Close, D("4"));
  EXPECT_EQ(f.Stored(), 1u);
}

TEST(CacheCandles, TradesAreFoldedOnceIntoEveryCachedInterval) {
  Fixture f;
  // The exchange streams trades and says so only once initialised.
  f.inner->traits.TradesInsteadOfCandles = false;
  f.inner->traits.CandleTTL = kHour;
  f.inner->answer = [](const CandleOptions& o) -> Result<std::vector<chartutil::Candle>> {
    return std::vector<chartutil::Candle>{{.OpenedAt = o.Interval.CurrentStart(TestNow())}};
  };
  f.Make(/*init=*/false);
  std::atomic<int> trade_subs{0};
  auto hook =
      f.broker->OnFirstTradeSub([&](const Context&, const asset::Symbol&) { ++trade_subs; });
  auto last_trade = std::make_shared<std::atomic<int>>(0);
  auto last_hook = f.broker->OnLastTradeUnsub(
      [last_trade](const Context&, const asset::Symbol&) { ++*last_trade; });

  // Two intervals of one symbol have candle subscribers before Init.
  auto unsub1 = f.broker->SubscribeCandle(f.btc, f.min1, [](const Context&, const auto&) {});
  auto unsub5 = f.broker->SubscribeCandle(f.btc, f.min5, [](const Context&, const auto&) {});
  for (const auto& i : {f.min1, f.min5}) {
    ASSERT_TRUE(f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = i, .Limit = 1}));
  }
  f.inner->traits.TradesInsteadOfCandles = true;
  ASSERT_FALSE(f.cache->Init(Context()));
  ASSERT_TRUE(Eventually([&] { return trade_subs == 1; }));

  // Trades arrive as concurrent tasks: each counts once in each interval.
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        f.broker->PublishTrade(f.btc, {.Price = D(std::to_string(100 + t)),
                                       .Quantity = D("0.01"),
                                       .Timestamp = At(12, 0, 40)});
      }
    });
  }
  for (auto& t : threads) t.join();
  const double total = kThreads * kPerThread;
  ASSERT_TRUE(Eventually([&] {
    return f.Count("cache_trade_handles_total", {{"symbol", "BTC_USDT"}}) == total;
  }));
  auto candle_of = [&](const chartutil::Interval& i) {
    auto c = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = i, .Limit = 1});
    return c && !c->empty() ? c->back() : chartutil::Candle{};
  };
  // A trade is counted as its handling starts, before its folds: wait
  // until both intervals hold every trade.
  ASSERT_TRUE(Eventually([&] {
    return candle_of(f.min1).Volume == D("2") && candle_of(f.min5).Volume == D("2");
  }));
  EXPECT_EQ(candle_of(f.min1).High, D("103"));
  EXPECT_EQ(candle_of(f.min1).Low, D("100"));

  // Older than the candle in progress: counted, folded nowhere.
  f.broker->PublishTrade(f.btc, {.Price = D("1"), .Quantity = D("5"), .Timestamp = At(11, 59)});
  ASSERT_TRUE(Eventually([&] {
    return f.Count("cache_trade_handles_total", {{"symbol", "BTC_USDT"}}) == total + 1;
  }));
  EXPECT_EQ(candle_of(f.min1).Volume, D("2"));

  // Two minutes later: the one-minute candle of the trade's own period
  // opens (the finished one is stored); the five-minute one goes on.
  SetNow(At(12, 2, 10));
  // From here on only memory answers.
  f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
    return Fail(NewError("offline"));
  };
  f.broker->PublishTrade(f.btc, {.Price = D("50"), .Quantity = D("1"), .Timestamp = At(12, 2, 10)});
  ASSERT_TRUE(Eventually([&] { return candle_of(f.min1).OpenedAt == At(12, 2); }));
  EXPECT_EQ(candle_of(f.min1).Volume, D("1"));
  EXPECT_EQ(candle_of(f.min1).Open, D("50"));
  ASSERT_TRUE(Eventually([&] { return candle_of(f.min5).Volume == D("3"); }));
  EXPECT_EQ(f.Stored(), 1u);

  // The last candle subscriber of both intervals ends the one subscription.
  unsub1();
  unsub5();
  ASSERT_TRUE(Eventually([&] { return *last_trade == 1; }));
  hook();
  last_hook();
}

TEST(CacheCandles, TradesBuildNothingWhileTheTraitsDoNotSaySo) {
  Fixture f;
  f.Make();
  auto unsub = f.broker->SubscribeCandle(f.btc, f.min1, [](const Context&, const auto&) {});
  f.broker->PublishTrade(f.btc, {.Price = D("1"), .Quantity = D("1"), .Timestamp = At(12, 0, 1)});
  f.broker->Close();
  EXPECT_EQ(f.Count("cache_trade_handles_total", {{"symbol", "BTC_USDT"}}), 0);
  unsub();
}

// ---- windows kept in memory ----

// count one-minute candles to newest whose closes tell the minute and the
// price list (base): a stale or shifted row shows in the closes.
std::vector<chartutil::Candle> Priced(const Time& newest, int64_t count, int base) {
  std::vector<chartutil::Candle> out;
  for (int64_t i = count - 1; i >= 0; --i) {
    const Time t = newest.Add(-i * kMinute);
    out.push_back({.OpenedAt = t,
                   .Open = D("1"),
                   .High = D("1"),
                   .Low = D("1"),
                   .Close = Decimal::FromInt(base + (t.Unix() / 60) % 10000),
                   .Volume = D("1")});
  }
  return out;
}

// A market whose candles end at the request's end (or with the period in
// progress), priced from *base.
void PricedMarket(Fixture& f, const std::atomic<int>* base) {
  f.inner->answer = [base](const CandleOptions& o) -> Result<std::vector<chartutil::Candle>> {
    const Time newest = o.Interval.CurrentStart(o.EndTime.IsZero() ? TestNow() : o.EndTime);
    return Priced(newest, o.Limit, *base);
  };
}

// At 12:00:30: the market's 999 finished minutes are stored, 12:00 is in
// memory and the window holds the ten stored minutes before it (one read).
void MakeWindow(Fixture& f, const std::atomic<int>* base) {
  PricedMarket(f, base);
  f.Make();
  const CandleOptions now11{.Symbol = f.btc, .Interval = f.min1, .Limit = 11};
  ASSERT_TRUE(f.cache->Candles(Context(), now11));
  ASSERT_TRUE(f.cache->Candles(Context(), now11));
  ASSERT_EQ(f.db->fetches, 1);
  ASSERT_EQ(f.inner->CandleRequests().size(), 1u);
}

// The window answers only what the database holds it answers for: the
// same candles and counts, and the database for anything beyond it.
TEST(CacheWindows, AnswerWhatTheDatabaseWouldAndAskItForMore) {
  struct Case {
    const char* name;
    Time end;  // zero: now
    int64_t limit;
    bool memory;  // answered without another read
  };
  const Case cases[] = {
      {"the same window again", Time(), 11, true},
      {"fewer candles to now", Time(), 4, true},
      {"a past end inside the window", At(11, 58, 30), 5, true},
      {"a past end in the window's oldest row", At(11, 50, 10), 1, true},
      {"more rows to a past end than it holds", At(11, 50, 10), 2, false},
      {"more candles to now than it holds", Time(), 20, false},
      {"a past end before the window", At(11, 45), 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> base{1000};
    MakeWindow(f, &base);
    const double used = f.Count("cache_candle_database_cache_uses_total", {{"interval", "1min"}});
    auto got = f.cache->Candles(
        Context(), {.Symbol = f.btc, .Interval = f.min1, .EndTime = c.end, .Limit = c.limit});
    ASSERT_TRUE(got) << got.error().Text();
    const Time newest = f.min1.CurrentStart(c.end.IsZero() ? TestNow() : c.end);
    EXPECT_EQ(*got, Priced(newest, c.limit, 1000));
    EXPECT_EQ(f.db->fetches, c.memory ? 1 : 2);
    EXPECT_EQ(f.inner->CandleRequests().size(), 1u);
    // The stored rows count as database answers, from memory or not.
    const int64_t stored = c.end.IsZero() ? c.limit - 1 : c.limit;
    EXPECT_EQ(f.Count("cache_candle_database_cache_uses_total", {{"interval", "1min"}}) - used,
              static_cast<double>(stored));
  }
}

// Whatever writes the market's rows ends the window: the next answer has
// the rows as stored now.
TEST(CacheWindows, WritesOfTheMarketEndTheWindow) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, std::atomic<int>&)> write;
    int64_t limit;  // of the request after the write, to now
    int base;       // of the stored rows it gets
  };
  // A request to a past end for more than is stored goes live and stores
  // the exchange's answer over the stored rows: now priced from 2000.
  auto rewrite = [](Fixture& f, std::atomic<int>& base) {
    base = 2000;
    ASSERT_TRUE(f.cache->Candles(
        Context(),
        {.Symbol = f.btc, .Interval = f.min1, .EndTime = At(11, 59, 30), .Limit = 1000}));
    ASSERT_EQ(f.inner->CandleRequests().size(), 2u);
  };
  const Case cases[] = {
      {"a live answer stored over its rows", rewrite, 11, 2000},
      {"a write while a longer window is read",
       [&](Fixture& f, std::atomic<int>& base) {
         // The read sees the rows before the write and answers with them;
         // it must not be kept.
         f.db->after_next_fetch = [&] { rewrite(f, base); };
         auto got = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 15});
         ASSERT_TRUE(got) << got.error().Text();
         EXPECT_EQ(got->front().Close, Priced(At(11, 46), 1, 1000).front().Close);
       },
       15, 2000},
      {"a failed write",
       [&](Fixture& f, std::atomic<int>& base) {
         f.db->fail_writes = true;
         rewrite(f, base);
         f.db->fail_writes = false;
       },
       11, 1000},
      {"a finished candle of an event",
       [](Fixture& f, std::atomic<int>&) {
         SetNow(At(12, 1, 5));
         f.broker->PublishCandle(f.btc, f.min1, Priced(At(12, 1), 1, 1000).front());
         ASSERT_TRUE(Eventually([&] { return f.Stored() == 1000u; }));
       },
       11, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> base{1000};
    MakeWindow(f, &base);
    c.write(f, base);
    auto got = f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = c.limit});
    ASSERT_TRUE(got) << got.error().Text();
    const Time now = f.min1.CurrentStart(TestNow());
    std::vector<chartutil::Candle> want = Priced(now.Add(-kMinute), c.limit - 1, c.base);
    // The candle in progress comes from memory, as stored by the first
    // answer or the event.
    want.push_back(Priced(now, 1, 1000).front());
    EXPECT_EQ(*got, want);
  }
}

// A window answers for a while after its read, never longer than half the
// stored rows' lifetime: rows in use are read (and so kept) in time.
TEST(CacheWindows, AreReadAgainWithinTheRowsLifetime) {
  struct Case {
    const char* name;
    std::optional<Duration> max_age;
    Duration last_answer;  // after the read, from memory
  };
  const Case cases[] = {
      {"rows that never expire", std::nullopt, kHour - kSecond},
      {"rows that never expire, said so", Duration::zero(), kHour - kSecond},
      {"rows of ten minutes", 10 * kMinute, 5 * kMinute - kSecond},
      {"rows of a week", 168 * kHour, kHour - kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.db->max_age = c.max_age;
    f.Make();
    f.StoreMinutes(At(11, 59), 5);
    const CandleOptions past{
        .Symbol = f.btc, .Interval = f.min1, .EndTime = At(11, 59, 30), .Limit = 5};
    const Time read = TestNow();
    ASSERT_TRUE(f.cache->Candles(Context(), past));
    SetNow(read.Add(c.last_answer));
    ASSERT_TRUE(f.cache->Candles(Context(), past));
    EXPECT_EQ(f.db->fetches, 1);
    SetNow(read.Add(c.last_answer + kSecond));
    auto got = f.cache->Candles(Context(), past);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Opens(*got), Opens(Minutes(At(11, 59), 5)));
    EXPECT_EQ(f.db->fetches, 2);
    // Kept again from the new read.
    ASSERT_TRUE(f.cache->Candles(Context(), past));
    EXPECT_EQ(f.db->fetches, 2);
    EXPECT_TRUE(f.inner->CandleRequests().empty());
  }
}

// What the window cannot answer goes on as before, errors included.
TEST(CacheWindows, ShortWindowsLeaveErrorsAsTheyWere) {
  struct Case {
    const char* name;
    Time end;
    int64_t limit;
    bool ensure;
    std::string fail;  // empty: answered
  };
  const Case cases[] = {
      {"the window itself", Time(), 11, false, ""},
      {"one more than stored", Time(), 12, false, "offline"},
      {"one more than stored, exactly", Time(), 12, true, "offline"},
      {"a past end, one more than stored", At(11, 59, 30), 11, false, "offline"},
      {"a past end after the stored rows", At(12, 0, 0), 3, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Only the candle in progress comes from the exchange; ten minutes are
    // stored before it.
    f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
      return Minutes(At(12, 0), 1);
    };
    f.Make();
    ASSERT_TRUE(f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 1}));
    f.StoreMinutes(At(11, 59), 10);
    ASSERT_TRUE(f.cache->Candles(Context(), {.Symbol = f.btc, .Interval = f.min1, .Limit = 11}));
    f.inner->answer = [](const CandleOptions&) -> Result<std::vector<chartutil::Candle>> {
      return Fail(NewError("offline"));
    };
    auto got = f.cache->Candles(Context(), {.Symbol = f.btc,
                                            .Interval = f.min1,
                                            .EndTime = c.end,
                                            .Limit = c.limit,
                                            .EnsureLimit = c.ensure});
    if (!c.fail.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.fail);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    const Time newest = f.min1.CurrentStart(c.end.IsZero() ? TestNow() : c.end);
    EXPECT_EQ(Opens(*got), Opens(Minutes(newest, static_cast<int>(c.limit))));
  }
}

}  // namespace
}  // namespace qv::cache::testing
