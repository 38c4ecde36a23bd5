/*
 * Drives both run inputs against a recording exchange whose replies and errors are set beforehand
 * and whose received calls are read back afterwards. Each test builds its own Fixture, so no calls
 * or cache entries leak between tests. The tool side is checked for candle sizing and slicing,
 * positions, tickers and cache keys; the mixed tests then hand a tool input's context to an
 * outcome input, as a live run does.
 */
#include "07_strategy/strategy/run_inputs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/strategy_testing.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::strategy {
namespace {

using testing::Counting;
using testing::D;
using testing::RecordingExchange;

const asset::Symbol kBTC("BTC", "USDT");

// Turns an absent value into a marker, so one comparison checks both presence and content and a
// failure prints readably.
std::string Text(const std::optional<stratutil::Value>& v) {
  return v ? stratutil::FormatValue(*v) : "<missing>";
}

// Inputs made from one fixture share its exchange and cache, so two Tools("s1") calls behave like
// two runs of the same strategy.
struct Fixture {
  std::shared_ptr<RecordingExchange> exchange = std::make_shared<RecordingExchange>();
  std::shared_ptr<ToolDataCache> cache = std::make_shared<ToolDataCache>();

  // The scout is null here; the Telegram test relies on that. The cache pointer is read at the
  // call, so a test that wants no cache must clear it first.
  Input In(asset::Symbol symbol = kBTC) {
    return NewInput(std::move(symbol), exchange, nullptr, nullptr, cache);
  }
  ToolInput Tools(std::string strategy_id = "s1", asset::Symbol symbol = kBTC) {
    // The symbol is left unset on purpose: finding kBTC in the recorded request shows that the
    // ToolInput constructor filled it in.
    exchutil::CandleOptions request;
    request.Interval = chartutil::Interval("1min");
    request.EnsureLimit = true;
    return ToolInput(RunContext(Context(), symbol), std::move(strategy_id), In(symbol),
                     Time::FromUnix(1700000000), request);
  }
};

TEST(ToolInputTest, TheLargestDeclaredNeedIsFetchedOnce) {
  struct Case {
    std::vector<int64_t> declared;
    int64_t want;
  };
  // The largest need wins, not the last or the sum: 30, 5, 200 asks for 200. No declaration and a
  // declared 0 both end at 1, and -3 after 7 leaves 7.
  for (const Case& c : std::vector<Case>{{{30, 5, 200}, 200}, {{}, 1}, {{0}, 1}, {{7, -3}, 7}}) {
    Fixture f;
    f.exchange->fake->candles = Counting(250);
    ToolInput in = f.Tools();
    for (int64_t n : c.declared) in.SetCandleCount(n);
    EXPECT_FALSE(in.Init());
    const auto calls = f.exchange->calls();
    // An assertion that stops the test, since the lines below index the first recorded call.
    ASSERT_EQ(calls.candles.size(), 1u);
    EXPECT_EQ(calls.candles[0].Limit, c.want);
    EXPECT_EQ(calls.candles[0].Symbol, kBTC);
    EXPECT_EQ(calls.candles[0].Interval, chartutil::Interval("1min"));
    EXPECT_TRUE(calls.candles[0].EnsureLimit);
  }
}

TEST(ToolInputTest, CandlesAreTheNewestOfTheOneListAndNeverMore) {
  Fixture f;
  f.exchange->fake->candles = Counting(200);
  ToolInput in = f.Tools();
  in.SetCandleCount(200);
  ASSERT_FALSE(in.Init());

  auto five = in.Candles(5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  // The newest five of closes running up to 200 are 196 to 200, still oldest first within the
  // view.
  EXPECT_EQ(five->front().Close, D("196"));
  EXPECT_EQ(five->back().Close, D("200"));
  // The view points into the report's list, not into a copy.
  EXPECT_EQ(&five->back(), &in.Fetched()->back());

  // Zero is a valid count that gives an empty view, and 200 is the largest that fits; 201 is the
  // first one refused.
  auto none = in.Candles(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(in.Candles(200));

  // More than the list holds (or a negative count): a clear refusal.
  for (int64_t n : {201, -1}) {
    auto got = in.Candles(n);
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error(), tool::ErrNotEnoughCandles) << n;
  }
}

TEST(ToolInputTest, AFailedFetchAnswersEveryCandleRequest) {
  Fixture f;
  f.exchange->candles_error = errutil::NewStatus(500, "not enough candles");
  ToolInput in = f.Tools();
  in.SetCandleCount(3);
  EXPECT_EQ(in.Init(), f.exchange->candles_error);
  EXPECT_EQ(in.Fetched(), nullptr);
  // After a good fetch, 0 would succeed and 10 could fail for its size. All three must give the
  // fetch error, which pins that check ahead of the count check.
  for (int64_t n : {0, 3, 10}) {
    auto got = in.Candles(n);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), f.exchange->candles_error);
  }
}

TEST(ToolInputTest, PositionsOfTheSymbolsAssets) {
  Fixture f;
  // USDT is missing from a list that is not empty, so the zero below comes from the lookup by
  // asset and not from an empty reply.
  f.exchange->fake->positions = {{"BTC", {D("1.5")}}, {"ETH", {D("9")}}};
  ToolInput in = f.Tools();
  EXPECT_EQ(in.BasePosition()->Quantity, D("1.5"));
  // Not listed: quantity 0, no error.
  EXPECT_EQ(in.QuotePosition()->Quantity, D("0"));

  // The quote asset, which just read as 0, must now fail too: an outage may not look like an empty
  // balance.
  f.exchange->positions_error = errutil::NewStatus(503, "down");
  EXPECT_EQ(in.BasePosition().error(), f.exchange->positions_error);
  EXPECT_EQ(in.QuotePosition().error(), f.exchange->positions_error);
}

TEST(ToolInputTest, TheTickerMustBeTheSymbols) {
  Fixture f;
  const asset::Symbol eth("ETH", "USDT");
  // The reply holds one ticker, but for another symbol, so taking whichever entry comes first
  // would be caught.
  f.exchange->fake->tickers = {{eth, chartutil::Ticker{.Last = D("3000")}}};
  ToolInput in = f.Tools();
  // The reply lacks the run's symbol: an error, never a ticker of zeros.
  auto missing = in.Ticker();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), exchproxy::ErrInvalidFetchedTickers);

  f.exchange->fake->tickers[kBTC] = chartutil::Ticker{.Last = D("65000"), .Ask = D("65001")};
  auto got = in.Ticker();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Last, D("65000"));
  const auto calls = f.exchange->calls();
  // The refused request counts as well, which makes the successful one index 1; it asked for the
  // run's symbol alone.
  ASSERT_EQ(calls.tickers.size(), 2u);
  EXPECT_EQ(calls.tickers[1], std::vector<asset::Symbol>{kBTC});

  // The fake still holds a BTC ticker, so this shows that the error wins over data that could have
  // been returned.
  f.exchange->tickers_error = errutil::NewStatus(429, "exchange needs to cool down");
  EXPECT_EQ(in.Ticker().error(), f.exchange->tickers_error);
}

TEST(RunInputsTest, EveryRequestIsForTheRunsSymbol) {
  Fixture f;
  const asset::Symbol other("ETH", "BTC");
  ToolInput tools = f.Tools();
  // The other fields are filled in too, so the comparison further down shows that the symbol is
  // replaced and the rest survives.
  ASSERT_TRUE(tools.Orders({.Symbol = other,
                            .Limit = 3,
                            .Side = exchutil::Side::kBuy,
                            .Status = exchutil::OrderStatus::kOpen}));
  // Takes the tools' context, which is how the outcome calls come to carry the "symbol" entry
  // checked at the end.
  OutcomeInput outcomes(tools.Context(), f.In());
  ASSERT_TRUE(outcomes.Orders({.Symbol = other, .Status = exchutil::OrderStatus::kFilled}));
  auto placed = outcomes.PlaceOrder({.Symbol = other,
                                     .Side = exchutil::Side::kSell,
                                     .Quantity = D("2"),
                                     .Price = D("10"),
                                     .Manual = true});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->ID, "ex-1");
  EXPECT_FALSE(outcomes.CancelOrder({.Symbol = other, .ID = "42"}));

  const auto calls = f.exchange->calls();
  // Both inputs record into one exchange: index 0 is the tool input's request, index 1 the outcome
  // input's.
  ASSERT_EQ(calls.orders.size(), 2u);
  EXPECT_EQ(calls.orders[0], (exchutil::OrderOptions{.Symbol = kBTC,
                                                     .Limit = 3,
                                                     .Side = exchutil::Side::kBuy,
                                                     .Status = exchutil::OrderStatus::kOpen}));
  EXPECT_EQ(calls.orders[1].Symbol, kBTC);
  ASSERT_EQ(calls.placed.size(), 1u);
  EXPECT_EQ(calls.placed[0], (exchutil::PlaceOrderOptions{.Symbol = kBTC,
                                                          .Side = exchutil::Side::kSell,
                                                          .Quantity = D("2"),
                                                          .Price = D("10"),
                                                          .Manual = true}));
  ASSERT_EQ(calls.cancelled.size(), 1u);
  EXPECT_EQ(calls.cancelled[0], (exchutil::CancelOptions{.Symbol = kBTC, .ID = "42"}));
  // Every call carried the run's context.
  for (const Context& c : calls.contexts)
    EXPECT_EQ(Text(stratutil::FromContext(c, "symbol")), "BTC_USDT");
}

TEST(RunInputsTest, ContextDataFlowsFromToolsToOutcomes) {
  Fixture f;
  ToolInput tools = f.Tools();
  EXPECT_EQ(Text(tools.ContextData("symbol")), "BTC_USDT");
  tools.SetContextData(stratutil::ContextID::Unchecked("rsi1"), "value", int64_t{42});
  // A dot inside the key nests one level deeper, so "tools.c.condition" reads back as an object
  // holding "result".
  tools.SetContextData(stratutil::ContextID::Unchecked("c"), "condition.result", true);
  tools.SetContextData(stratutil::ContextID(), "permit", false);
  EXPECT_EQ(Text(tools.ContextData("tools.rsi1.value")), "42");
  // A path that stops above a leaf gives the whole subtree as JSON.
  EXPECT_EQ(Text(tools.ContextData("tools.rsi1")), R"({"value":42})");
  EXPECT_EQ(Text(tools.ContextData("tools.c.condition")), R"({"result":true})");
  EXPECT_EQ(Text(tools.ContextData("tools..permit")), "false");

  OutcomeInput outcomes(tools.Context(), f.In());
  EXPECT_EQ(Text(outcomes.ContextData("tools.rsi1.value")), "42");
  outcomes.SetContextData(stratutil::ContextID::Unchecked("buy"), "id", std::string("o1"));
  EXPECT_EQ(Text(outcomes.ContextData("outcomes.buy.id")), "o1");
  // The id "buy" was published under "outcomes", so the same id under "tools" stays absent.
  EXPECT_EQ(Text(outcomes.ContextData("tools.buy")), "<missing>");

  // A run's tree is its own, even when the caller's context carries one.
  ToolInput next(RunContext(tools.Context(), kBTC), "s1", f.In(), Time(), {});
  // The empty path reads the whole tree, and none of the parent's "tools" entries appear in it.
  EXPECT_EQ(Text(next.ContextData("")), R"({"symbol":"BTC_USDT"})");
}

TEST(ToolInputTest, CacheEntriesBelongToOneStrategyNodeAndName) {
  Fixture f;
  ToolInput a = f.Tools("s1");
  EXPECT_EQ(Text(a.CacheData("latchBTC_USDT", "until")), "<missing>");
  a.SetCacheData("latchBTC_USDT", "until", int64_t{7});
  EXPECT_EQ(Text(a.CacheData("latchBTC_USDT", "until")), "7");
  // The same strategy in a later run finds it; another strategy does not.
  EXPECT_EQ(Text(f.Tools("s1").CacheData("latchBTC_USDT", "until")), "7");
  EXPECT_EQ(Text(f.Tools("s2").CacheData("latchBTC_USDT", "until")), "<missing>");

  // Triples that concatenate alike never share a key.
  std::set<std::string> keys;
  // All five triples join to "abcd" without separators, so plain concatenation would give one key
  // instead of five. Two of them have an empty part, which still gets its separator.
  for (auto [s, n, k] : std::vector<std::array<std::string_view, 3>>{{"ab", "c", "d"},
                                                                     {"a", "bc", "d"},
                                                                     {"a", "b", "cd"},
                                                                     {"abc", "", "d"},
                                                                     {"", "abc", "d"}}) {
    keys.insert(CacheKey(s, n, k));
  }
  EXPECT_EQ(keys.size(), 5u);

  // Without a cache nothing is kept.
  Fixture none;
  none.cache = nullptr;
  ToolInput c = none.Tools();
  // The write is dropped silently, and the read after it must be an ordinary miss.
  c.SetCacheData("n", "k", true);
  EXPECT_EQ(Text(c.CacheData("n", "k")), "<missing>");
}

TEST(RunInputsTest, UniqueIDAndTelegram) {
  Fixture f;
  // The symbol code follows the text with no separator, the same form as the "latchBTC_USDT"
  // namespace in the cache test, which keeps one node's entries apart per symbol.
  EXPECT_EQ(f.Tools("s", asset::Symbol("ETH", "BTC")).UniqueID("x"), "xETH_BTC");

  // No scout, and a scout hub without a client: 424.
  ToolInput in = f.Tools();
  EXPECT_EQ(in.Telegram().error(), scout::ErrTelegramNotConfigured);
  auto hub = std::make_shared<scout::Hub>(logutil::Logger(), nullptr);
  // An empty context is enough here, because Telegram reads no context data. This input has a
  // scout, so the error comes from the hub and not from the null check.
  OutcomeInput out(Context(), NewInput(kBTC, f.exchange, hub, nullptr, nullptr));
  EXPECT_EQ(out.Telegram().error(), scout::ErrTelegramNotConfigured);
}

}  // namespace
}  // namespace qv::strategy
