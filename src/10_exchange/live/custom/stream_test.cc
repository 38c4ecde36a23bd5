/*
 * Tests the custom connector's stream against a local test server, from the broker's wishes to the
 * requests on the wire and from pushed messages back to the broker's events. The fixture starts
 * one connector per test and waits for its connection; its publisher wraps a real broker and
 * counts the hooks in place, which shows whether set-up and Close match. Published turns the
 * broker's events into short texts to compare. Since handling is asynchronous, tests wait for a
 * number of messages, events or connections before they look, and compare sets where the order is
 * open. The last test drives WsFormatter alone, without a server.
 */
#include "10_exchange/live/custom/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "06_records/exchutil/broker.h"
#include "10_exchange/live/custom/test_util.h"
#include "10_exchange/live/internal/livetest/event_log.h"

namespace qv::custom {
namespace {

using asset::Symbol;
using Json = nlohmann::json;
using live::wsutil::testing::Received;
using live::wsutil::testing::Replies;

using testing::kBTC;
using testing::kKey;
using testing::kSecret;

// The broker, counting the hooks registered on it and still in place.
class CountingPublisher final : public exchutil::EventPublisher {
 public:
  // Shares the broker with the fixture, so tests subscribe on the broker directly while the
  // connector registers its hooks through this wrapper.
  explicit CountingPublisher(std::shared_ptr<exchutil::EventBroker> b) : b_(std::move(b)) {}
  int Live() const { return live_; }

  // This and the other On... methods hand the hook to the broker and wrap the returned Unsubscribe
  // in Count, so registering adds one and removing takes one away.
  exchutil::Unsubscribe OnFirstAccountInfoSub(exchutil::Hook h) override {
    return Count(b_->OnFirstAccountInfoSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstAllOrdersSub(exchutil::Hook h) override {
    return Count(b_->OnFirstAllOrdersSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstAllTickersSub(exchutil::Hook h) override {
    return Count(b_->OnFirstAllTickersSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstCandleSub(exchutil::CandleHook h) override {
    return Count(b_->OnFirstCandleSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstOrderSub(exchutil::OrderHook h) override {
    return Count(b_->OnFirstOrderSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstPositionsSub(exchutil::Hook h) override {
    return Count(b_->OnFirstPositionsSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstTickerSub(exchutil::SymbolHook h) override {
    return Count(b_->OnFirstTickerSub(std::move(h)));
  }
  exchutil::Unsubscribe OnFirstTradeSub(exchutil::SymbolHook h) override {
    return Count(b_->OnFirstTradeSub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastAccountInfoUnsub(exchutil::Hook h) override {
    return Count(b_->OnLastAccountInfoUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastAllOrdersUnsub(exchutil::Hook h) override {
    return Count(b_->OnLastAllOrdersUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastAllTickersUnsub(exchutil::Hook h) override {
    return Count(b_->OnLastAllTickersUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastCandleUnsub(exchutil::CandleHook h) override {
    return Count(b_->OnLastCandleUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastOrderUnsub(exchutil::OrderHook h) override {
    return Count(b_->OnLastOrderUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastPositionsUnsub(exchutil::Hook h) override {
    return Count(b_->OnLastPositionsUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastTickerUnsub(exchutil::SymbolHook h) override {
    return Count(b_->OnLastTickerUnsub(std::move(h)));
  }
  exchutil::Unsubscribe OnLastTradeUnsub(exchutil::SymbolHook h) override {
    return Count(b_->OnLastTradeUnsub(std::move(h)));
  }

  // The Publish... methods pass straight through: events are not counted, hooks are.
  void PublishAccountInfo(const exchutil::AccountInfo& i) override { b_->PublishAccountInfo(i); }
  void PublishCandle(const Symbol& s, const chartutil::Interval& i,
                     const chartutil::Candle& c) override {
    b_->PublishCandle(s, i, c);
  }
  void PublishOrder(const exchutil::OrderStatus& st, const Symbol& s,
                    const exchutil::Order& o) override {
    b_->PublishOrder(st, s, o);
  }
  void PublishPositions(exchutil::Positions p) override { b_->PublishPositions(std::move(p)); }
  void PublishTicker(const Symbol& s, const chartutil::Ticker& t) override {
    b_->PublishTicker(s, t);
  }
  void PublishTrade(const Symbol& s, const exchutil::Trade& t) override { b_->PublishTrade(s, t); }

  void PublishOrderStreamSubscribed() override { b_->PublishOrderStreamSubscribed(); }

 private:
  // The returned callable holds this bare, so the publisher must outlive it. Registration is
  // counted at once, removal when the callable first runs.
  exchutil::Unsubscribe Count(exchutil::Unsubscribe inner) {
    ++live_;
    // Shared by copies of the callable, so running two copies still lowers the count by one.
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [this, inner = std::move(inner), once] {
      // The exchange lets one caller through even if two run at the same time; a second run would
      // otherwise push the count below the truth.
      if (once->exchange(true)) return;
      inner();
      // Lowered after the broker's own removal returned, so a count of 0 means those removals are
      // done.
      --live_;
    };
  }

  std::shared_ptr<exchutil::EventBroker> b_;
  std::atomic<int> live_{0};
};

// Every event the broker hands out, as "<kind> <key>" texts.
class Published {
 public:
  // Subscribes to the six kinds of relay. The callbacks hold the log's sink rather than this
  // object, and log_ keeps what each relay call returns.
  explicit Published(exchutil::EventBroker& b) {
    log_.Keep(b.RelayCandle([log = log_.Sink()](const Context&, const Symbol& s,
                                                const chartutil::Interval& i,
                                                const chartutil::Candle& c) {
      log->Add("candle " + s.String() + " " + i.String() + " " + c.Close.String());
    }));
    log_.Keep(b.RelayTrade(
        [log = log_.Sink()](const Context&, const Symbol& s, const exchutil::Trade& t) {
          log->Add("trade " + s.String() + " " + t.Price.String());
        }));
    log_.Keep(b.RelayTicker(
        [log = log_.Sink()](const Context&, const Symbol& s, const chartutil::Ticker& t) {
          // The status goes into the text so that a test can see HandleTicker marking the ticker
          // as full.
          log->Add("ticker " + s.String() + " " + t.Last.String() +
                   (t.Status == chartutil::TickerStatusFull ? " full" : " partial"));
        }));
    log_.Keep(
        b.RelayAccountInfo([log = log_.Sink()](const Context&, const exchutil::AccountInfo& a) {
          log->Add("account " + a.Cash.Asset + " " + a.Cash.Quantity.String());
        }));
    log_.Keep(b.RelayPositions([log = log_.Sink()](const Context&, exchutil::Positions p) {
      std::string text = "positions";
      // One event gives one text however many assets it holds: a single BTC position of 0.5 reads
      // "positions BTC=0.5".
      for (const auto& [asset, pos] : p) text += " " + asset + "=" + pos.Quantity.String();
      log->Add(text);
    }));
    log_.Keep(b.RelayOrder([log = log_.Sink()](const Context&, const exchutil::OrderStatus& st,
                                               const Symbol& s, const exchutil::Order& o) {
      log->Add("order " + std::string(exchutil::OrderStatusWord(st)) + " " + s.String() + " " +
               o.ID);
    }));
  }
  // Waits (10 s at most) until n events arrived; gives all so far, in any
  // order.
  std::multiset<std::string> WaitFor(std::size_t n) {
    std::vector<std::string> got = log_.WaitFor(n);
    // A multiset drops the arrival order but keeps duplicates, so an event delivered twice makes a
    // comparison fail.
    return {got.begin(), got.end()};
  }

 private:
  live::testing::EventLog log_;
};

// Pastes both parts in unescaped: the payload must be JSON text itself, so a string payload brings
// its own quotes, as in R"("rich")".
std::string Event(std::string_view topic, std::string_view payload) {
  return R"({"topic":")" + std::string(topic) + R"(","payload":)" + std::string(payload) + "}";
}

// Holds the server, the dependencies and a connector that is already connected when a test body
// starts.
class CustomStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = Make(kKey, kSecret);
    ASSERT_TRUE(ex_);
    Error err = ex_->Init(Context());
    ASSERT_FALSE(err) << err.Text();
    // Init's connection is awaited on the server's side too, so tests may read the first handshake
    // or push messages at once.
    ASSERT_TRUE(server_.Stream().WaitAccepted(1));
  }
  void TearDown() override {
    // ex_ is null if Make failed in SetUp. A test that closed the connector itself still passes
    // here, since closing again gives no error.
    if (ex_) {
      EXPECT_FALSE(ex_->Close());
    }
  }

  // Takes the credentials as arguments so that a test can try a wrong secret. Gives null when the
  // configuration yields no adapter; it does not call Init.
  std::shared_ptr<exchutil::Adapter> Make(std::string key, std::string secret) {
    auto ex = testing::ConfigFor(server_, true, std::move(key), std::move(secret))
                  .Produce(deps_.For(publisher_));
    return ex ? *ex : nullptr;
  }

  // The topics the server was asked for, in order.
  std::vector<std::string> Topics(int conn = 0) {
    std::vector<std::string> out;
    for (const Received& r : server_.Stream().ReceivedAll()) {
      // conn 0 takes messages from all connections; otherwise connections count from 1, so 2 is
      // the one opened after the first was lost. A message without a topic adds an empty text.
      if (conn == 0 || r.conn == conn) out.push_back(r.msg.value("topic", ""));
    }
    return out;
  }

  // Waits until the server holds n messages.
  void WaitMessages(std::size_t n) { ASSERT_GE(server_.Stream().WaitReceived(n).size(), n); }

  testing::Server server_{kKey, kSecret};
  testing::Deps deps_;
  std::shared_ptr<exchutil::EventBroker> broker_ = std::make_shared<exchutil::EventBroker>();
  std::shared_ptr<CountingPublisher> publisher_ = std::make_shared<CountingPublisher>(broker_);
  // Declared last and so destroyed first, while the server, the dependencies and the publisher its
  // hooks refer to still exist.
  std::shared_ptr<exchutil::Adapter> ex_;
};

TEST_F(CustomStreamTest, SubscriptionsFollowTheBroker) {
  // Eight kinds of subscription with a first and a last hook each: 8 * 2 = 16.
  EXPECT_EQ(publisher_->Live(), 16);
  const httpserver::Header hs = server_.Stream().Handshakes().at(0);
  EXPECT_EQ(hs.Get("Custom-Key"), kKey);
  EXPECT_TRUE(hs.Has("Custom-Signature"));

  const chartutil::Interval hour = *chartutil::ParseInterval("1hour");
  auto unsub =
      broker_->SubscribeCandle(kBTC, hour, [](const Context&, const chartutil::Candle&) {});
  // Also makes the index below valid: ReceivedAll() holds at least one message from here on.
  WaitMessages(1);
  // The whole message is compared, id included: the first request on this connection carries 1,
  // the unsubscription after it 2.
  EXPECT_EQ(server_.Stream().ReceivedAll()[0].msg,
            Json::parse(R"({"topic":"sub~update@candles.BTC_USDT.1hour","id":1})"));
  unsub();  // confirmed, so the unsubscription follows at once
  WaitMessages(2);
  EXPECT_EQ(server_.Stream().ReceivedAll()[1].msg,
            Json::parse(R"({"topic":"unsub~update@candles.BTC_USDT.1hour","id":2})"));

  // Holds one subscription of each remaining kind; with the candle above, the eight kinds are
  // covered.
  std::vector<exchutil::Unsubscribe> subs;
  subs.push_back(broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {}));
  subs.push_back(broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {}));
  subs.push_back(
      broker_->SubscribeAccountInfo([](const Context&, const exchutil::AccountInfo&) {}));
  subs.push_back(broker_->SubscribePositions([](const Context&, exchutil::Positions) {}));
  subs.push_back(broker_->SubscribeOrder(exchutil::OrderStatus::kOpen, kBTC,
                                         [](const Context&, const exchutil::Order&) {}));
  subs.push_back(
      broker_->SubscribeAllTickers([](const Context&, const Symbol&, const chartutil::Ticker&) {}));
  subs.push_back(broker_->SubscribeAllOrders(
      [](const Context&, const exchutil::OrderStatus&, const Symbol&, const exchutil::Order&) {}));
  // Two candle messages plus the seven subscriptions: 2 + 7 = 9.
  WaitMessages(9);
  std::vector<std::string> topics = Topics();
  // Skips the two candle messages. A set, because the order in which the seven requests go out is
  // not part of what is tested.
  EXPECT_EQ(std::set<std::string>(topics.begin() + 2, topics.end()),
            (std::set<std::string>{"sub~update@trades.BTC_USDT", "sub~update@tickers.BTC_USDT",
                                   "sub~update@account", "sub~update@positions",
                                   "sub~update@orders.open.BTC_USDT", "sub~update@tickers",
                                   "sub~update@orders"}));
  for (auto& u : subs) u();
}

// The server refuses the account topic once; the keeper must keep wanting it and ask again rather
// than give up.
TEST_F(CustomStreamTest, AnUnconfirmedSubscriptionIsSentAgain) {
  std::atomic<int> refusals{1};
  server_.Stream().SetScript([&refusals](const Received& in) -> Replies {
    // The countdown runs for the account topic alone, thanks to the short circuit. The first
    // request finds 1 > 0 and is refused, the next finds 0 > 0 false and is accepted.
    bool ok = !(in.msg.value("topic", "") == "sub~update@account" && refusals-- > 0);
    // Echoes the request's id, which ties the reply to its request.
    return {live::wsutil::testing::Reply(in.msg["id"], ok)};
  });
  auto a = broker_->SubscribeAccountInfo([](const Context&, const exchutil::AccountInfo&) {});
  WaitMessages(1);
  // Waits until the refusal was handled; a wish made earlier could be served before the account
  // topic counts as unconfirmed.
  ASSERT_TRUE(deps_.WaitLogged("cannot confirm a subscription event"));
  EXPECT_TRUE(deps_.AnyRecordHolds(R"("topic":"update@account")"));
  // The next run, caused here by another wish, sends it again with a new id.
  auto p = broker_->SubscribePositions([](const Context&, exchutil::Positions) {});
  // The refused account request, its repeat and the positions request make three.
  WaitMessages(3);
  std::vector<Received> seen = server_.Stream().ReceivedAll();
  std::vector<nlohmann::json> ids;
  for (const Received& r : seen) {
    // Picks the account requests by topic, as the repeat may come before or after the positions
    // request.
    if (r.msg["topic"] == "sub~update@account") ids.push_back(r.msg["id"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  a();
  p();
}

// Sends one message of each kind and follows it through Dispatch to the broker and the metrics.
TEST_F(CustomStreamTest, PushedEventsReachTheBroker) {
  Published published(*broker_);
  // The "pub~" descriptor is there on purpose: topics are accepted with or without one.
  server_.Stream().Push(Event("pub~update@tickers.BTC_USDT",
                              R"({"last":"100","ask":"101","bid":"99","change":"1",)"
                              R"("percent_change":"1","volume":"5"})"));
  server_.Stream().Push(Event("update@candles.BTC_USDT.1hour",
                              R"({"opened_at":"2024-02-19T11:00:00Z","open":"1","high":"2",)"
                              R"("low":"0.5","close":"1.5","volume":"10"})"));
  server_.Stream().Push(Event("update@trades.ETH_USDT",
                              R"({"price":"3.5","quantity":"1","side":"buy",)"
                              R"("timestamp":"2024-02-19T11:00:00Z"})"));
  server_.Stream().Push(Event("update@account", R"({"cash":{"asset":"USDT","quantity":"7"}})"));
  server_.Stream().Push(Event("update@positions", R"({"BTC":{"quantity":"0.5"}})"));
  server_.Stream().Push(Event("update@orders.filled.BTC_USDT",
                              R"({"id":"o1","side":"buy","total_quantity":"1",)"
                              R"("filled_quantity":"1","price":"100","average_price":"100"})"));
  // The six messages may be handled in another order than they were pushed, hence the multiset.
  EXPECT_EQ(published.WaitFor(6),
            (std::multiset<std::string>{"ticker BTC_USDT 100 full", "candle BTC_USDT 1hour 1.5",
                                        "trade ETH_USDT 3.5", "account USDT 7", "positions BTC=0.5",
                                        "order filled BTC_USDT o1"}));
  // Can be read without a further wait: a handler counts its message before publishing it, so six
  // events mean six counts.
  std::vector<std::string> counted = deps_.metrics->Messages();
  EXPECT_EQ(
      std::multiset<std::string>(counted.begin(), counted.end()),
      (std::multiset<std::string>{"tickers BTC_USDT", "candles BTC_USDT-1hour", "trades ETH_USDT",
                                  "account-info all", "positions all", "orders BTC_USDT"}));
}

// Pushes messages that fail at different stages, then a good one, and checks that the good one
// alone gets through.
TEST_F(CustomStreamTest, EventsThatDoNotFitAreDropped) {
  Published published(*broker_);
  struct Case {
    std::string message;
    const char* warning;  // "" for a silent drop
  };
  const std::string candle = R"({"opened_at":"2024-02-19T11:00:00Z","close":"1"})";
  // Covers the silent drops first, then the order path, the operation, a missing topic, payloads
  // that do not parse and an unknown first path part.
  const Case cases[] = {
      {Event("update@tickers.XRP_USDT", R"({"last":"1"})"), ""},  // not a listed symbol
      {Event("update@candles.BTC_USDT.1day", candle), ""},        // not a listed interval
      {Event("update@orders.expired.BTC_USDT", R"({"id":"x"})"),
       "invalid WebSocket order topic status"},
      {Event("update@orders.BTC_USDT", R"({"id":"x"})"), "invalid WebSocket order topic path"},
      {Event("snapshot@tickers.BTC_USDT", R"({"last":"1"})"), "invalid WebSocket topic operation"},
      {R"({"payload":{}})", "invalid WebSocket topic"},
      {Event("update@candles.BTC_USDT.1hour", "[1,2]"), "invalid WebSocket candle payload"},
      {Event("update@tickers", R"({"last":"1"})"), "invalid WebSocket ticker topic path"},
      {Event("update@trades.BTC_USDT", R"({"price":"x"})"), "invalid WebSocket trade payload"},
      {Event("update@account", R"("rich")"), "invalid WebSocket account information payload"},
      {Event("update@positions", R"([1])"), "invalid WebSocket positions payload"},
      {Event("update@balances", "{}"), "invalid WebSocket topic path"},
  };
  for (const Case& c : cases) server_.Stream().Push(c.message);
  // A valid message at the end shows that the bad ones before it did not stop the stream.
  server_.Stream().Push(Event("update@tickers.BTC_USDT", R"({"last":"2"})"));
  EXPECT_EQ(published.WaitFor(1), std::multiset<std::string>{"ticker BTC_USDT 2 full"});
  for (const Case& c : cases) {
    // A silent drop leaves no record to wait for; the event and metric checks below cover it.
    if (*c.warning == '\0') continue;
    EXPECT_TRUE(deps_.WaitLogged(c.warning, "warn")) << c.warning;
  }
  // Handlers run on tasks of their own: give the silent ones time to misbehave.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // WaitFor(1) gives what has arrived so far, not just one event, so a size of 1 shows that
  // nothing slipped through during the pause.
  EXPECT_EQ(published.WaitFor(1).size(), 1u);
  // Dropped messages are not counted either: the one entry belongs to the valid ticker.
  EXPECT_EQ(deps_.metrics->Messages(), std::vector<std::string>{"tickers BTC_USDT"});
}

// Order tracking relies on this signal to catch up, so it must come after the first subscription
// and again after a reconnection.
TEST_F(CustomStreamTest, EachConfirmationOfTheOrderTopicIsAnnounced) {
  // Shared with the callback: unsubscribing lets deliveries already
  // published still run, after this test's frame may be gone.
  struct Told {
    // Guards n, which the broker's callback raises while the test waits on it.
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto told = std::make_shared<Told>();
  auto note = broker_->SubscribeOrderStreamSubscribed([told](const Context&) {
    std::lock_guard lock(told->mu);
    ++told->n;
    told->cv.notify_all();
  });
  auto wait_told = [&](int n) {
    std::unique_lock lock(told->mu);
    // The predicate also covers an announcement that came before the wait began; the result is
    // false once 20 seconds pass without it.
    return told->cv.wait_for(lock, std::chrono::seconds(20), [&] { return told->n >= n; });
  };
  // Another topic's confirmation says nothing.
  auto t = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  WaitMessages(1);
  auto orders = broker_->SubscribeAllOrders(
      [](const Context&, const exchutil::OrderStatus&, const Symbol&, const exchutil::Order&) {});
  ASSERT_TRUE(wait_told(1));
  // A lost stream, reopened: confirmed again, announced again.
  server_.Stream().DropAll();
  // Makes the keeper run again, which finds the connection gone and reopens it with the ticker,
  // order and trade topics.
  auto tr = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  ASSERT_TRUE(wait_told(2));
  {
    std::lock_guard lock(told->mu);
    // Exactly two, not just at least two: had the ticker or trade confirmations been announced as
    // well, the count would be higher.
    EXPECT_EQ(told->n, 2);
  }
  t();
  tr();
  orders();
  note();
}

// Checks two things about a reconnection: the new connection gets the full set of topics, and its
// handshake is signed anew.
TEST_F(CustomStreamTest, ALostStreamIsReopenedWithFreshSignatures) {
  auto t = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  WaitMessages(1);
  // Dialled again in a later second, the handshake carries a later stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  server_.Stream().DropAll();
  // A wish finds the connection lost: the run reopens it and sends all.
  auto tr = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  // One ticker request on the first connection, then ticker and trade on the second: 1 + 2 = 3.
  WaitMessages(3);
  // Limited to the second connection, so the ticker request sent before the loss cannot stand in
  // for its repeat.
  std::vector<std::string> again = Topics(2);
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()),
            (std::set<std::string>{"sub~update@tickers.BTC_USDT", "sub~update@trades.BTC_USDT"}));
  std::vector<httpserver::Header> hs = server_.Stream().Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  // Compared as numbers, since texts would compare digit by digit. The pause of 1100 ms is longer
  // than a second, so even stamps in whole seconds must differ.
  EXPECT_LT(std::stoll(std::string(hs[0].Get("Custom-Timestamp"))),
            std::stoll(std::string(hs[1].Get("Custom-Timestamp"))));
  t();
  tr();
}

// The protocol has no heartbeat: a server whose path went quiet is found by
// the pings it no longer answers.
TEST_F(CustomStreamTest, AStreamWithoutPongsIsReopened) {
  // Set before the second connector dials, so its pings go unanswered from the start.
  server_.Stream().SetDeaf(true);
  Config c = testing::ConfigFor(server_, true, kKey, kSecret);
  // Short times keep the test quick: a ping every 50 ms, and a connection given up after a second
  // without a pong.
  c.stream_ping_every = 50 * kMillisecond;
  c.stream_pong_within = 1 * kSecond;
  // Built on the plain broker, so its hooks stay out of the publisher's count.
  auto ex = c.Produce(deps_.For(broker_));
  ASSERT_TRUE(ex.has_value());
  ASSERT_FALSE((*ex)->Init(Context()));
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));  // the fixture's is the first
  // Pongs are answered again, so that the reopened connection can last.
  server_.Stream().SetDeaf(false);
  ASSERT_TRUE(server_.Stream().WaitAccepted(3));
  EXPECT_TRUE(deps_.WaitLogged("the connection went silent", "warn"));
  // Closes the connector made here; TearDown takes care of the fixture's own.
  EXPECT_FALSE((*ex)->Close());
}

// Once closed, the connector must leave nothing behind on the broker, which lives on.
TEST_F(CustomStreamTest, CloseRemovesEveryHook) {
  ASSERT_FALSE(ex_->Close());
  EXPECT_EQ(publisher_->Live(), 0);
  // With the hooks gone, this wish has nobody to pass it on to the server.
  auto t = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Shows an absence, which cannot be waited for: the pause above gives a stray request time to
  // arrive.
  EXPECT_TRUE(server_.Stream().ReceivedAll().empty());
  t();
  EXPECT_FALSE(ex_->Close());  // a second Close has nothing left to do
}

TEST_F(CustomStreamTest, AFailedDialFailsInitWithoutHooks) {
  // Closes the fixture's connector first; its 16 hooks would otherwise hide whether the failed one
  // left some.
  ASSERT_FALSE(ex_->Close());
  auto other = Make(kKey, "not-the-secret");
  Error err = other->Init(Context());
  ASSERT_TRUE(err);
  // The dial fails before SetupWs runs, so no hook was ever registered.
  EXPECT_EQ(publisher_->Live(), 0);
  EXPECT_EQ(err.Text().find(kSecret), std::string::npos);
  // Closing after a failed Init is allowed and gives no error, as no stream was stored.
  EXPECT_FALSE(other->Close());
  // Neither the right secret nor the wrong one may show up in the log, although the failure itself
  // may be logged.
  EXPECT_FALSE(deps_.AnyRecordHolds(kSecret));
  EXPECT_FALSE(deps_.AnyRecordHolds("not-the-secret"));
}

TEST(WsFormatterTest, RepliesConfirmWhenSuccessReadsTrue) {
  auto sink = std::make_shared<logutil::MemorySink>();
  WsFormatter fmt{logutil::Logger(sink)};
  // Without an id, unlike the messages the server sees in the tests above.
  EXPECT_EQ(*fmt.SubMessage("update@account"),
            (nlohmann::ordered_json{{"topic", "sub~update@account"}}));
  EXPECT_EQ(*fmt.UnsubMessage("update@account"),
            (nlohmann::ordered_json{{"topic", "unsub~update@account"}}));
  // One boolean, two numbers and three texts, among them a negative number and upper case; extra
  // fields such as id do not matter.
  for (const char* yes : {R"({"id":1,"success":true})", R"({"success":1})", R"({"success":-2.5})",
                          R"({"success":"t"})", R"({"success":"TRUE"})", R"({"success":"1"})"}) {
    EXPECT_TRUE(fmt.ConfirmSub("t", yes)) << yes;
    EXPECT_TRUE(fmt.ConfirmUnsub("t", yes)) << yes;
  }
  // Covers false values, a text that is not on the list, a missing field, an array and a text that
  // is not JSON.
  for (const char* no : {R"({"success":false})", R"({"success":0})", R"({"success":"yes"})",
                         R"({"success":null})", R"({"id":1})", R"([true])", "not json"}) {
    EXPECT_FALSE(fmt.ConfirmSub("update@account", no)) << no;
  }
  // An assertion rather than an expectation, because back() on an empty list is undefined.
  ASSERT_FALSE(sink->Records().empty());
  // The accepted replies logged nothing under topic "t" that could come last: this record stems
  // from the final refused reply.
  const Json warning = Json::parse(sink->Records().back());
  EXPECT_EQ(warning["message"], "cannot confirm a subscription event");
  EXPECT_EQ(warning["topic"], "update@account");
  EXPECT_EQ(warning["level"], "warn");
}

}  // namespace
}  // namespace qv::custom
