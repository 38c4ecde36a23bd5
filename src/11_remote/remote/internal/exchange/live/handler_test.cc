// The live market data API and its topics over the exchange event broker.
#include "11_remote/remote/internal/exchange/live/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <vector>

#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::livedata {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

const asset::Symbol kBTC("BTC", "USDT");
const asset::Symbol kETH("ETH", "USDT");

// The upstream stream events the broker announces to the exchange.
class Upstream {
 public:
  // Each broker event becomes one line of text, "+" for a stream that starts and "-" for one that
  // ends, so tests can compare plain lists. Account events are not recorded. An Upstream has to
  // exist before the first subscription, or the start of that stream goes unrecorded.
  explicit Upstream(exchutil::EventBroker& broker) {
    unsubs_.push_back(broker.OnFirstTickerSub(
        [this](const Context&, const asset::Symbol& s) { Add("+ticker " + s.String()); }));
    unsubs_.push_back(broker.OnLastTickerUnsub(
        [this](const Context&, const asset::Symbol& s) { Add("-ticker " + s.String()); }));
    unsubs_.push_back(broker.OnFirstCandleSub(
        [this](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
          Add("+candle " + s.String() + " " + i.String());
        }));
    unsubs_.push_back(broker.OnLastCandleUnsub(
        [this](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
          Add("-candle " + s.String() + " " + i.String());
        }));
    unsubs_.push_back(broker.OnFirstPositionsSub([this](const Context&) { Add("+positions"); }));
    unsubs_.push_back(broker.OnLastPositionsUnsub([this](const Context&) { Add("-positions"); }));
  }
  ~Upstream() {
    // The callbacks hold this object's address, so they are taken off the broker before its
    // members go.
    for (auto& u : unsubs_) u();
  }
  // Waits for n events (up to 10 s).
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // On timeout the events so far are returned, so a test fails by its comparison instead of
    // hanging. The list can also hold more than n.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  // Does not wait, so it suits the check that nothing more has happened. The test must first make
  // sure that the hooks have run.
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<exchutil::Unsubscribe> unsubs_;
};

// The market is filled in SetUp, but no config is active until a test calls Activate. The topic
// tests skip that and publish straight into the broker.
class LiveAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.market->symbols = {kBTC, kETH};
    env_.market->intervals = {chartutil::IntervalOf(chartutil::Interval::Kind::k1Min),
                              chartutil::IntervalOf(chartutil::Interval::Kind::k3Mins)};
    chartutil::Ticker t;
    t.Last = D("64000.5");
    t.Ask = D("64001");
    t.Bid = D("64000");
    env_.market->tickers = {{kBTC, t}, {kETH, t}};
    h_ = Env::WithCookie(env_.CookieWith(P::kExchangeLiveDataRead));
  }
  void Activate() {
    // ActivateByID returns an error that tests false on success. A failed ASSERT leaves just this
    // helper, not the test that called it.
    ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), env_.AddPaperConfig("p")));
  }
  Reply Get(const std::string& target) { return env_.Call("GET", target, "", h_); }

  Env env_;
  testing::Headers h_;
};

TEST_F(LiveAPITest, EveryEndpointNeedsAnActiveExchange) {
  // The queries are well formed, so the refusal can come from nothing but the lack of an active
  // exchange.
  for (const char* path :
       {"intervals", "symbols", "tickers?symbols=BTC_USDT",
        "candles?symbol=BTC_USDT&interval=1min&limit=1", "account", "positions"}) {
    Reply r = Get(std::string("/api/exchange/live/") + path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Message(), "operation cannot be performed without an active config") << path;
  }
}

TEST_F(LiveAPITest, Requests) {
  Activate();
  EXPECT_EQ(Get("/api/exchange/live/intervals").JSON(), nlohmann::json({"1min", "3mins"}));
  EXPECT_EQ(Get("/api/exchange/live/symbols").JSON(), nlohmann::json({"BTC_USDT", "ETH_USDT"}));

  // Taken as a difference, so calls made earlier, such as during activation, do not matter.
  int before = env_.market->tickers_calls;
  // Two spellings of one symbol: the exchange must be called once, and the answer has one entry
  // under the BTC_USDT spelling.
  Reply tickers = Get("/api/exchange/live/tickers?symbols=BTC_USDT&symbols=BTC/USDT");
  ASSERT_EQ(tickers.status, 200) << tickers.body;
  EXPECT_EQ(env_.market->tickers_calls, before + 1);
  ASSERT_EQ(tickers.JSON().size(), 1u);  // asked once, answered once
  EXPECT_EQ(tickers.JSON()["BTC_USDT"]["last"], "64000.5");
  EXPECT_EQ(Get("/api/exchange/live/tickers").Message(), "no symbols provided");
  EXPECT_EQ(Get("/api/exchange/live/tickers?symbols=BTC-USDT").Message(), "invalid symbol");

  // Each query is wrong in one way: no limit, no interval, no symbol, an unknown interval, a limit
  // that is no number, a bad time and a broken percent escape. They share one message.
  const char* bad_candles[] = {
      "candles?symbol=BTC_USDT&interval=1min",
      "candles?symbol=BTC_USDT&limit=2",
      "candles?interval=1min&limit=2",
      "candles?symbol=BTC_USDT&interval=2min&limit=2",
      "candles?symbol=BTC_USDT&interval=1min&limit=two",
      "candles?symbol=BTC_USDT&interval=1min&limit=2&end-time=today",
      "candles?symbol=BTC_USDT&interval=1min&limit=%zz",
  };
  for (const char* q : bad_candles) {
    Reply r = Get(std::string("/api/exchange/live/") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.Message(), "invalid form data") << q;
  }
  chartutil::Candle c;
  c.OpenedAt = *Time::ParseRFC3339("2024-06-01T12:00:00Z");
  c.Open = c.High = c.Low = c.Close = D("10");
  c.Volume = D("1");
  env_.market->candles = {c};
  Reply candles =
      Get("/api/exchange/live/"
          "candles?symbol=BTC_USDT&interval=1min&limit=1&end-time=2024-06-01T12:00:30Z");
  ASSERT_EQ(candles.status, 200) << candles.body;
  ASSERT_EQ(candles.JSON().size(), 1u);
  EXPECT_EQ(candles.JSON()[0]["opened_at"], "2024-06-01T12:00:00Z");
  // The exchange's own checks answer as they come.
  EXPECT_EQ(Get("/api/exchange/live/candles?symbol=XRP_USDT&interval=1min&limit=1").status, 400);

  EXPECT_EQ(Get("/api/exchange/live/account").JSON()["cash"]["asset"], "USDT");
  // The paper account's cash asset is listed among the positions too.
  EXPECT_EQ(Get("/api/exchange/live/positions").JSON()["USDT"]["quantity"], "1000");
  // A valid login with a different permission bit is refused, although an exchange is active.
  EXPECT_EQ(env_.Call("GET", "/api/exchange/live/symbols", "",
                      Env::WithCookie(env_.CookieWith(P::kExchangeOrdersRead)))
                .status,
            403);
}

TEST_F(LiveAPITest, OneBrokerSubscriptionPerStream) {
  Upstream up(*env_.broker);
  auto a = env_.Dial(h_);
  auto b = env_.Dial(h_);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Env::Subscribe(**a, "update@exchange.live.ticker.BTC_USDT"));
  EXPECT_TRUE(Env::Subscribe(**b, "update@exchange.live.ticker.BTC_USDT"));
  // Two clients, one start: the second subscriber is counted and does not reach the broker.
  EXPECT_EQ(up.Wait(1), std::vector<std::string>{"+ticker BTC_USDT"});

  // A partial update is not sent; the next full ticker is.
  chartutil::Ticker partial;
  partial.Status = chartutil::TickerStatusBook;
  partial.Ask = D("1");
  env_.broker->PublishTicker(kBTC, partial);
  // Its Status stays at the default, which the handler takes as full.
  chartutil::Ticker full;
  full.Last = D("42");
  env_.broker->PublishTicker(kBTC, full);
  env_.broker->PublishTicker(kETH, full);
  // Messages arrive in order, so reading 42 first shows that the partial update was held back. The
  // ETH ticker has no subscriber here.
  nlohmann::json got = NextMessage(**a);
  EXPECT_EQ(got["topic"], "pub~update@exchange.live.ticker.BTC_USDT");
  EXPECT_EQ(got["payload"]["last"], "42");
  EXPECT_EQ(NextMessage(**b)["payload"]["last"], "42");

  // The first to leave keeps the stream; the last releases it.
  ASSERT_FALSE((*a)->Send(R"({"id":5,"topic":"unsub~update@exchange.live.ticker.BTC_USDT"})"));
  EXPECT_EQ(NextMessage(**a)["success"], true);
  EXPECT_TRUE(testing::StillOpen(**a));  // hooks have run by now
  // The count went from 2 to 1, so the stream must still be running.
  EXPECT_EQ(up.Now(), std::vector<std::string>{"+ticker BTC_USDT"});
  (*b)->Close();
  // Closing the connection counts as leaving: the count falls from 1 to 0 and the stream ends.
  EXPECT_EQ(up.Wait(2), (std::vector<std::string>{"+ticker BTC_USDT", "-ticker BTC_USDT"}));
}

// A ticker goes to the subscriptions that name its symbol, in any spelling,
// and to no other, however the subscriptions of the symbols and spellings
// are mixed.
TEST_F(LiveAPITest, ATickerReachesEverySpellingOfItsSymbolAndNoOther) {
  // Four texts for two symbols, a trailing space being another accepted spelling. They are mixed
  // and repeated so that the publish filter, which remembers its last answer, has to switch
  // between yes and no.
  const std::string topics[] = {"BTC_USDT", "ETH_USDT", "BTC_USDT ", "ETH_USDT ",
                                "BTC_USDT", "ETH_USDT", "BTC_USDT ", "BTC_USDT"};
  // The peers are kept so that their connections stay open until everything has been published and
  // read.
  std::vector<std::unique_ptr<wsserver::testing::Peer>> peers;
  for (const auto& t : topics) {
    auto p = env_.Dial(h_);
    ASSERT_TRUE(p);
    ASSERT_TRUE(Env::Subscribe(**p, "update@exchange.live.ticker." + t)) << t;
    peers.push_back(std::move(*p));
  }
  chartutil::Ticker t;
  // The publishes are BTC 1, ETH 10, BTC 2, ETH 20. A BTC peer must read 1 then 2 and an ETH peer
  // 10 then 20, so a ticker sent to the wrong peer shows up as a wrong value.
  for (const char* last : {"1", "2"}) {
    t.Last = D(last);
    env_.broker->PublishTicker(kBTC, t);
    t.Last = D(std::string(last) + "0");
    env_.broker->PublishTicker(kETH, t);
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(topics[i]);
    bool btc = topics[i].starts_with("BTC");
    for (const char* last : {"1", "2"}) {
      nlohmann::json got = NextMessage(*peers[i]);
      // The message names the topic as its subscriber spelled it, trailing space included.
      EXPECT_EQ(got["topic"], "pub~update@exchange.live.ticker." + topics[i]);
      EXPECT_EQ(got["payload"]["last"], btc ? std::string(last) : std::string(last) + "0");
    }
  }
}

TEST_F(LiveAPITest, SubscriptionsThatCannotBeFollowed) {
  Upstream up(*env_.broker);
  auto c = env_.Dial(h_);
  ASSERT_TRUE(c);
  // A symbol that does not parse: dropped with the parser's message. The
  // drop may overtake the acknowledgement.
  auto subscribe_and_drop = [&](uint64_t id, const std::string& topic) {
    EXPECT_FALSE((*c)->Send(nlohmann::json{{"id", id}, {"topic", "sub~" + topic}}.dump()));
    nlohmann::json first = NextMessage(**c);
    nlohmann::json second = NextMessage(**c);
    // The acknowledgement carries an id and the drop does not, so the swap puts the drop first
    // whichever came in first.
    if (first.contains("id")) std::swap(first, second);
    EXPECT_EQ(second, nlohmann::json({{"id", id}, {"success", true}})) << topic;
    return first;
  };
  EXPECT_EQ(subscribe_and_drop(1, "update@exchange.live.ticker.BTC-USDT"),
            nlohmann::json({{"reason", "invalid symbol"},
                            {"topic", "drop~update@exchange.live.ticker.BTC-USDT"}}));
  EXPECT_EQ(subscribe_and_drop(2, "update@exchange.live.candle.BTC_USDT.2min")["reason"],
            "invalid interval");
  // Without the bit: refused, and the exchange streams nothing for it.
  auto other = env_.Dial(Env::WithCookie(env_.CookieWith(P::kLogsRead)));
  ASSERT_TRUE(other);
  EXPECT_FALSE(Env::Subscribe(**other, "update@exchange.live.ticker.ETH_USDT"));
  EXPECT_FALSE(Env::Subscribe(**other, "update@exchange.live.positions"));
  // Waits until the hooks have run, and shows that a drop ends the subscription but not the
  // connection.
  EXPECT_TRUE(testing::StillOpen(**c));
  // Neither the dropped nor the refused subscriptions may have reached the broker: parsing fails
  // before the handler subscribes there.
  EXPECT_TRUE(up.Now().empty());
}

TEST_F(LiveAPITest, CandlesByIntervalAliasAndPositions) {
  Upstream up(*env_.broker);
  auto alias = env_.Dial(h_);
  auto keyword = env_.Dial(h_);
  ASSERT_TRUE(alias && keyword);
  // 3min is an alias of 3mins. Both parse to one interval, so the two clients share one counter
  // and one candle stream.
  EXPECT_TRUE(Env::Subscribe(**alias, "update@exchange.live.candle.BTC_USDT.3min"));
  EXPECT_TRUE(Env::Subscribe(**keyword, "update@exchange.live.candle.BTC_USDT.3mins"));
  EXPECT_TRUE(Env::Subscribe(**keyword, "update@exchange.live.positions", 2));
  auto events = up.Wait(2);
  // Events are counted, not compared as a list, since the candle and positions streams may start
  // in either order.
  EXPECT_EQ(std::count(events.begin(), events.end(), "+candle BTC_USDT 3mins"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+positions"), 1);

  chartutil::Candle candle;
  candle.OpenedAt = *Time::ParseRFC3339("2024-06-01T12:03:00Z");
  candle.Close = D("7");
  env_.broker->PublishCandle(kBTC, chartutil::IntervalOf(chartutil::Interval::Kind::k3Mins),
                             candle);
  // Both spellings get the stream they count toward.
  nlohmann::json a = NextMessage(**alias);
  // The alias subscriber gets its own spelling back, although the broker published under the
  // parsed interval.
  EXPECT_EQ(a["topic"], "pub~update@exchange.live.candle.BTC_USDT.3min");
  EXPECT_EQ(a["payload"]["close"], "7");
  EXPECT_EQ(NextMessage(**keyword)["payload"]["close"], "7");

  env_.broker->PublishPositions({{"BTC", {D("1.5")}}});
  nlohmann::json p = NextMessage(**keyword);
  EXPECT_EQ(p["topic"], "pub~update@exchange.live.positions");
  EXPECT_EQ(p["payload"]["BTC"]["quantity"], "1.5");
  (*keyword)->Close();
  (*alias)->Close();
  // Two starts and two ends make four events. The candle stream ends after both clients are gone,
  // the positions stream with its one subscriber.
  events = up.Wait(4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "-candle BTC_USDT 3mins"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "-positions"), 1);
}

// Each published topic of a template counts in a series of its own, once
// per delivery, however many publishes and subscribers there are.
TEST(LiveTopicsMetricsTest, PlaceholdersInTheLabels) {
  // The fixture's Env is made without options, so this test builds its own with metrics turned on.
  Env env(testing::EnvOptions{.metrics = true});
  const std::string cookie = env.CookieWith(P::kExchangeLiveDataRead);
  auto c = env.Dial(Env::WithCookie(cookie));
  auto d = env.Dial(Env::WithCookie(cookie));
  ASSERT_TRUE(c && d);
  Upstream up(*env.broker);
  EXPECT_TRUE(Env::Subscribe(**c, "update@exchange.live.ticker.BTC_USDT"));
  EXPECT_TRUE(Env::Subscribe(**d, "update@exchange.live.ticker.BTC_USDT"));
  EXPECT_TRUE(Env::Subscribe(**d, "update@exchange.live.ticker.ETH_USDT"));
  // Both streams must have started before the publishes, or a ticker could find no broker
  // subscription and be lost.
  up.Wait(2);
  chartutil::Ticker full;
  full.Last = D("1");
  env.broker->PublishTicker(kBTC, full);
  full.Last = D("2");
  env.broker->PublishTicker(kETH, full);
  full.Last = D("3");
  env.broker->PublishTicker(kBTC, full);
  // This client follows BTC alone, so the ETH ticker with 2 must not appear between 1 and 3.
  EXPECT_EQ(NextMessage(**c)["payload"]["last"], "1");
  EXPECT_EQ(NextMessage(**c)["payload"]["last"], "3");
  // d reads all three, ETH's in between or after.
  std::vector<std::string> lasts;
  for (int i = 0; i < 3; ++i) lasts.push_back(NextMessage(**d)["payload"]["last"]);
  // Sorted because the order between the two symbols' messages is not part of what is tested.
  std::sort(lasts.begin(), lasts.end());
  EXPECT_EQ(lasts, (std::vector<std::string>{"1", "2", "3"}));
  // Read after all five deliveries have arrived, so the counters are complete.
  std::string text = env.registry.Expose();
  // Two BTC publishes to two subscribers make 4 deliveries.
  EXPECT_NE(
      text.find(
          R"(server_ws_messages_total{published_topic="pub~update@exchange.live.ticker.BTC_USDT",topic_template="update@exchange.live.ticker.{symbol}"} 4)"),
      std::string::npos)
      << text;
  // One ETH publish to one subscriber makes 1. The series keep the symbols apart although the
  // template label is the same.
  EXPECT_NE(
      text.find(
          R"(server_ws_messages_total{published_topic="pub~update@exchange.live.ticker.ETH_USDT",topic_template="update@exchange.live.ticker.{symbol}"} 1)"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv::remote::livedata
