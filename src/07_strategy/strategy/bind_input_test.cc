/*
 * Checks which exchange streams a binding keeps live, first on BindInput alone and then through
 * Strategy::Bind. CountingSubscriber reports the live subscriptions as a map from stream key to
 * count, and the tests compare whole maps, so an extra stream fails as surely as a missing one.
 * Bindings share streams by being given the same StreamHolds object. Once every binding on it is
 * released, the map must be empty.
 */
#include "07_strategy/strategy/bind_input.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/strategy_testing.h"

namespace qv::strategy {
namespace {

using testing::CountingSubscriber;
using testing::MustStrategy;

using Live = std::map<std::string, int>;

const asset::Symbol kBTC("BTC", "USDT");

std::shared_ptr<exchutil::StreamHolds> HoldsOf(std::shared_ptr<CountingSubscriber> events) {
  return std::make_shared<exchutil::StreamHolds>(std::move(events));
}

// BindInput can be neither copied nor moved; returning the temporary directly builds it in the
// caller's variable. The null scout makes Telegram() fail.
BindInput NewBinding(const std::shared_ptr<exchutil::StreamHolds>& holds) {
  return BindInput(Context(), kBTC, chartutil::Interval("1hour"), nullptr, holds);
}

TEST(BindInputTest, EachStreamOncePerBinding) {
  auto events = std::make_shared<CountingSubscriber>();
  auto holds = HoldsOf(events);
  BindInput b = NewBinding(holds);
  // The second round must change nothing, since each kind is already marked as held.
  for (int i = 0; i < 2; ++i) {
    b.SubscribeCandle();
    b.SubscribeTicker();
    b.SubscribePositions();
    b.SubscribeAccountInfo();
    b.SubscribeOrder(exchutil::OrderStatus::kOpen);
  }
  // Orders are held per status, so kFilled adds a stream beside kOpen.
  b.SubscribeOrder(exchutil::OrderStatus::kFilled);
  EXPECT_EQ(events->Live(), (Live{{"account", 1},
                                  {"candle:BTC_USDT:1hour", 1},
                                  {"order:filled:BTC_USDT", 1},
                                  {"order:open:BTC_USDT", 1},
                                  {"positions", 1},
                                  {"ticker:BTC_USDT", 1}}));
  // Eleven calls leave six clean-ups: candle, ticker, positions, account and two order statuses.
  EXPECT_EQ(b.WasteSize(), 6u);

  // A second binding of the same symbol shares the subscription, which
  // stays until both are released.
  BindInput other = NewBinding(holds);
  other.SubscribeTicker();
  EXPECT_EQ(events->Live().at("ticker:BTC_USDT"), 1);
  EXPECT_EQ(other.WasteSize(), 1u);

  EXPECT_FALSE(b.DisposeWaste(Context()));
  // The ticker survives because the other binding still holds it; the five streams that only b
  // held are gone.
  EXPECT_EQ(events->Live(), (Live{{"ticker:BTC_USDT", 1}}));
  // Nothing is owed any more: a second disposal runs nothing.
  EXPECT_EQ(b.WasteSize(), 0u);
  EXPECT_FALSE(b.DisposeWaste(Context()));
  EXPECT_EQ(events->Live(), (Live{{"ticker:BTC_USDT", 1}}));
  EXPECT_FALSE(other.DisposeWaste(Context()));
  EXPECT_EQ(events->Live(), Live{});
}

TEST(BindInputTest, SubscribingFromManyTasksStillSubscribesOnce) {
  auto events = std::make_shared<CountingSubscriber>();
  BindInput b = NewBinding(HoldsOf(events));
  // Releases all eight threads together, so that their first calls overlap as much as possible.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      b.SubscribeTicker();
      b.SubscribeOrder(exchutil::OrderStatus::kOpen);
      // Adds to the queue directly while other threads add to it through their subscriptions,
      // which exercises the waste lock from both paths.
      b.CollectWaste({[](const Context&) { return Error(); }});
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(events->Live(), (Live{{"order:open:BTC_USDT", 1}, {"ticker:BTC_USDT", 1}}));
  // Eight clean-ups collected directly, one per thread, plus one release each for the ticker and
  // the open orders.
  EXPECT_EQ(b.WasteSize(), 10u);
}

TEST(BindInputTest, DisposalRunsEveryCleanUpAndKeepsOnlyTheFailedOnes) {
  BindInput b = NewBinding(HoldsOf(std::make_shared<CountingSubscriber>()));
  std::vector<std::string> ran;
  // Makes "d" fail on its first run only: 1 > 0 gives the error, and the next run sees 0 and
  // succeeds.
  int second_failures = 1;
  const Error first_err = errutil::NewStatus(500, "first refused");
  const Error second_err = NewError("second refused");
  b.CollectWaste({
      [&](const Context&) {
        ran.push_back("a");
        return Error();
      },
      [&](const Context&) {
        ran.push_back("b");
        return first_err;
      },
      [&](const Context&) {
        ran.push_back("c");
        return Error();
      },
      [&](const Context&) {
        ran.push_back("d");
        return second_failures-- > 0 ? second_err : Error();
      },
  });

  Error err = b.DisposeWaste(Context());
  ASSERT_TRUE(err);
  // Both failures must be recognizable in the combined error, not just the first.
  EXPECT_TRUE(err.Is(first_err));
  EXPECT_TRUE(err.Is(second_err));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(b.WasteSize(), 2u);

  // Only what is still owed runs again: "b" fails once more, "d" succeeds.
  ran.clear();
  // With a single failure the error is returned as it is, so plain equality holds here, where the
  // combined error above needed Is.
  EXPECT_EQ(b.DisposeWaste(Context()), first_err);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "d"}));
  // "b" is still owed here. Destroying the binding does not run it, so its references to the
  // test's locals are not used again.
  EXPECT_EQ(b.WasteSize(), 1u);
}

TEST(BindInputTest, ContextUniqueIDAndTelegram) {
  BindInput b = NewBinding(HoldsOf(std::make_shared<CountingSubscriber>()));
  EXPECT_EQ(b.UniqueID("tg"), "tgBTC_USDT");
  auto symbol = b.ContextData("symbol");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(stratutil::FormatValue(*symbol), "BTC_USDT");
  // An empty path yields the whole context-data tree, which so far holds just the symbol.
  EXPECT_EQ(stratutil::FormatValue(*b.ContextData("")), R"({"symbol":"BTC_USDT"})");
  EXPECT_EQ(b.Telegram().error(), scout::ErrTelegramNotConfigured);
}

TEST(StrategyBindTest, NodesShareTheStrategysBinding) {
  auto events = std::make_shared<CountingSubscriber>();
  // An order placer and a ticker reader share one ticker subscription; an
  // order canceller ("open") and an order matcher ("filled") make two order
  // subscriptions; the strategy's candle stream is held once.
  Strategy s = MustStrategy(R"({"candle_interval":"15min","tools":[
      {"type":"ticker","field":"last","condition":{"type":"constant","operator":"gt","target":"1"}},
      {"type":"order-matcher","side":"buy","status":"filled","field":"price","limit":1,
       "filter":{"type":"constant","operator":"gt","target":"0"},
       "condition":{"type":"constant","operator":"gt","target":"0"}}],
    "outcomes":[{"type":"order-placer","quantity":"1","side":"buy","price":"last"},
                {"type":"order-canceller","side":"buy"}]})");
  // One object for both Bind calls below; the sharing between the two bindings goes through it.
  auto holds = HoldsOf(events);
  auto cleanup = s.Bind(Context(), kBTC, nullptr, holds);
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  // The document's "15min" shows up as "15mins" in the stream key, so the expected key uses the
  // interval's own spelling.
  EXPECT_EQ(events->Live(), (Live{{"account", 1},
                                  {"candle:BTC_USDT:15mins", 1},
                                  {"order:filled:BTC_USDT", 1},
                                  {"order:open:BTC_USDT", 1},
                                  {"positions", 1},
                                  {"ticker:BTC_USDT", 1}}));

  // Binding the same record again (another symbol task) shares every
  // stream: each stays subscribed once until the last binding is released.
  const Live held = events->Live();
  auto again = s.Bind(Context(), kBTC, nullptr, holds);
  ASSERT_TRUE(again);
  EXPECT_EQ(events->Live(), held);

  EXPECT_FALSE((*cleanup)(Context()));
  // A second call must not release again: the other binding still needs every stream, and the next
  // line checks that all of them are live.
  EXPECT_FALSE((*cleanup)(Context()));  // nothing left: succeeds
  EXPECT_EQ(events->Live(), held);
  EXPECT_FALSE((*again)(Context()));
  EXPECT_EQ(events->Live(), Live{});
}

// Neither node subscribes to anything, so the one live stream must come from the strategy itself.
TEST(StrategyBindTest, AStrategyOfPlainNodesHoldsItsCandleStream) {
  auto events = std::make_shared<CountingSubscriber>();
  Strategy s = MustStrategy(
      R"({"candle_interval":"1hour","tools":[{"type":"test-permit"}],"outcomes":[{"type":"placeholder"}]})");
  auto cleanup = s.Bind(Context(), kBTC, nullptr, HoldsOf(events));
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(events->Live(), (Live{{"candle:BTC_USDT:1hour", 1}}));
  EXPECT_FALSE((*cleanup)(Context()));
  EXPECT_EQ(events->Live(), Live{});
}

// Each case lets some nodes bind before a later one fails: an outcome told to fail by bind_err, or
// a Telegram matcher bound with a null scout.
TEST(StrategyBindTest, AFailedBindReleasesWhatItTook) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"second outcome",
            R"({"candle_interval":"1hour","tools":[{"type":"ticker","field":"last",
                "condition":{"type":"constant","operator":"gt","target":"1"}}],
                "outcomes":[{"type":"order-placer","quantity":"1","side":"buy","price":"last"},
                            {"type":"placeholder","bind_err":true}]})",
            "error"},
           {"telegram matcher without telegram",
            R"({"candle_interval":"1hour","tools":[{"type":"ticker","field":"last",
                "condition":{"type":"constant","operator":"gt","target":"1"}},
                {"type":"telegram-matcher","chatrooms":[1],"patterns":["buy"]}],
                "outcomes":[{"type":"placeholder"}]})",
            "telegram is not configured"},
       }) {
    auto events = std::make_shared<CountingSubscriber>();
    Strategy s = MustStrategy(c.doc);
    auto cleanup = s.Bind(Context(), kBTC, nullptr, HoldsOf(events));
    // A failed Bind hands back no clean-up function, so the caller could not release anything;
    // Bind has to do it before returning.
    ASSERT_FALSE(cleanup) << c.name;
    EXPECT_EQ(cleanup.error().Text(), c.want) << c.name;
    // The ticker (and positions, account) subscriptions taken before the
    // failure are gone again.
    EXPECT_EQ(events->Live(), Live{}) << c.name;
  }
}

}  // namespace
}  // namespace qv::strategy
