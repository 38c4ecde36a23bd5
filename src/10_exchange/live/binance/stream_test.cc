#include "10_exchange/live/binance/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "01_vocab/base/eventually.h"
#include "06_records/exchutil/broker.h"
#include "10_exchange/live/binance/signature.h"
#include "10_exchange/live/binance/test_util.h"
#include "10_exchange/live/internal/livetest/event_log.h"

namespace qv::binance {
namespace {

using asset::Symbol;
using Json = nlohmann::json;
using live::wsutil::testing::Received;
using live::wsutil::testing::Replies;

using testing::kBTC;
using testing::kETH;
using testing::kKey;
using testing::kSecret;

using testing::D;

// Every event the broker hands out, as "<kind> <key> ..." texts.
class Published {
 public:
  explicit Published(exchutil::EventBroker& b) {
    log_.Keep(b.RelayCandle([log = log_.Sink()](const Context&, const Symbol& s,
                                                const chartutil::Interval& i,
                                                const chartutil::Candle& c) {
      log->Add("candle " + s.String() + " " + i.String() + " " + c.OpenedAt.FormatRFC3339() + " " +
               c.Open.String() + " " + c.High.String() + " " + c.Low.String() + " " +
               c.Close.String() + " " + c.Volume.String());
    }));
    log_.Keep(b.RelayTicker(
        [log = log_.Sink()](const Context&, const Symbol& s, const chartutil::Ticker& t) {
          log->Add("ticker " + s.String() + " " + t.Last.String() + " " + t.Ask.String() + " " +
                   t.Bid.String() + " " + t.Change.String() + " " + t.PercentChange.String() + " " +
                   t.Volume.String() +
                   (t.Status == chartutil::TickerStatusFull ? " full" : " partial"));
        }));
    log_.Keep(b.RelayPositions([log = log_.Sink()](const Context&, exchutil::Positions p) {
      std::string text = "positions";
      for (const auto& [asset, pos] : p) text += " " + asset + "=" + pos.Quantity.String();
      log->Add(text);
    }));
    log_.Keep(b.RelayOrder([log = log_.Sink()](const Context&, const exchutil::OrderStatus& st,
                                               const Symbol& s, const exchutil::Order& o) {
      log->Add("order " + std::string(exchutil::OrderStatusWord(st)) + " " + s.String() + " " +
               o.ID + " " + std::string(exchutil::SideWord(o.Side)) + " " +
               o.TotalQuantity.value_or(D("-1")).String() + " " +
               o.FilledQuantity.value_or(D("-1")).String() + " " + o.Price.String() +
               (o.UnfilledQuantity || o.TradeQuantity ? " extra" : ""));
    }));
  }
  // Waits (10 s at most) until n events arrived; gives all so far, in any
  // order.
  std::multiset<std::string> WaitFor(std::size_t n) {
    std::vector<std::string> got = log_.WaitFor(n);
    return {got.begin(), got.end()};
  }

 private:
  live::testing::EventLog log_;
};

Json Sub(std::string_view method, std::string_view topic, int id) {
  return Json{{"method", method}, {"params", {topic}}, {"id", id}};
}

std::string Execution(std::string_view x, std::string_view X, std::string_view q,
                      std::string_view z, std::string_view symbol = "BTCUSDT") {
  return fmt::format(
      R"({{"e":"executionReport","E":1499405658658,"s":"{}","c":"mUvoqJxFIILMdfAW5iGSOW",)"
      R"("S":"BUY","o":"LIMIT","f":"GTC","q":"{}","p":"0.10264410","P":"0.00000000",)"
      R"("F":"0.00000000","g":-1,"C":"","x":"{}","X":"{}","r":"NONE","i":4293153,"l":"0",)"
      R"("z":"{}","L":"0.00000000","n":"0","N":null,"T":1499405658657,"t":-1,"I":8641984,)"
      R"("w":true,"m":false,"M":false,"O":1499405658657,"Z":"0.00000000","Y":"0",)"
      R"("Q":"0.00000000"}})",
      symbol, q, x, X, z);
}

std::string TickerEvent(std::string_view symbol, std::string_view last) {
  return fmt::format(
      R"({{"e":"24hrTicker","E":1672515782136,"s":"{}","p":"0.0015","P":"250.00",)"
      R"("w":"0.0018","x":"0.0009","c":"{}","Q":"10","b":"0.0024","B":"10","a":"0.0026",)"
      R"("A":"100","o":"0.0010","h":"0.0025","l":"0.0010","v":"10000","q":"18","O":0,)"
      R"("C":86400000,"F":0,"L":18150,"n":18151}})",
      symbol, last);
}

std::string Kline(std::string_view symbol, std::string_view code, std::string_view close) {
  return fmt::format(
      R"({{"e":"kline","E":1672515782136,"s":"{}","k":{{"t":1672531200000,"T":1672531259999,)"
      R"("s":"{}","i":"{}","f":100,"L":200,"o":"0.0010","c":"{}","h":"0.0025","l":"0.0015",)"
      R"("v":"1000","n":100,"x":false,"q":"1.0000","V":"500","Q":"0.500","B":"123456"}}}})",
      symbol, symbol, code, close);
}

class BinanceStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (ex_) {
      EXPECT_FALSE(ex_->Close());
    }
    for (const char* s : {kKey, kSecret}) EXPECT_FALSE(deps_.AnyRecordHolds(s)) << s;
  }

  std::shared_ptr<exchutil::Adapter> Make(Duration retry = kHour) {
    Config c = testing::ConfigFor(server_, kKey, kSecret);
    c.Options.account_retry = retry;
    auto ex = c.Produce(deps_.For(broker_));
    return ex ? *ex : nullptr;
  }

  // Both streams up, the account subscribed.
  void Start(Duration retry = kHour) {
    ex_ = Make(retry);
    ASSERT_TRUE(ex_);
    Error err = ex_->Init(Context());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(server_.Stream().WaitAccepted(1));
    ASSERT_TRUE(WaitSubscriptions(1));
  }

  bool WaitSubscriptions(int n) {
    return Eventually([&] { return server_.Subscriptions() >= n; });
  }

  // Waits until the market stream holds n messages; gives them.
  std::vector<Received> WaitMessages(std::size_t n) {
    std::vector<Received> seen = server_.Stream().WaitReceived(n);
    EXPECT_GE(seen.size(), n);
    return seen;
  }

  std::vector<Json> Messages(int conn) {
    std::vector<Json> out;
    for (const Received& r : server_.Stream().ReceivedAll()) {
      if (r.conn == conn) out.push_back(r.msg);
    }
    return out;
  }

  // The topics subscribed on a connection, whatever message named them.
  std::set<std::string> Topics(int conn) {
    std::set<std::string> out;
    for (const Json& m : Messages(conn)) {
      if (m["method"] != "SUBSCRIBE") continue;
      for (const Json& t : m["params"]) out.insert(t.get<std::string>());
    }
    return out;
  }

  // Waits (a bounded while) until conn has subscribed n topics.
  std::set<std::string> WaitTopics(int conn, std::size_t n) {
    (void)Eventually([&] { return Topics(conn).size() >= n; });
    return Topics(conn);
  }

  testing::Server server_{kKey, kSecret};
  testing::Deps deps_;
  std::shared_ptr<exchutil::EventBroker> broker_ = std::make_shared<exchutil::EventBroker>();
  std::shared_ptr<exchutil::Adapter> ex_;
};

TEST_F(BinanceStreamTest, MarketTopicsFollowTheBroker) {
  Start();
  auto on_candle = [](const Context&, const chartutil::Candle&) {};
  auto first = broker_->SubscribeCandle(kBTC, chartutil::Interval("1hour"), on_candle);
  WaitMessages(1);
  EXPECT_EQ(server_.Stream().ReceivedAll()[0].msg, Sub("SUBSCRIBE", "btcusdt@kline_1h", 1));
  auto second = broker_->SubscribeCandle(kBTC, chartutil::Interval("1hour"), on_candle);
  second();
  first();  // the last one
  WaitMessages(2);
  EXPECT_EQ(server_.Stream().ReceivedAll()[1].msg, Sub("UNSUBSCRIBE", "btcusdt@kline_1h", 2));

  std::vector<exchutil::Unsubscribe> subs;
  subs.push_back(broker_->SubscribeCandle(kETH, chartutil::Interval("4hours"), on_candle));
  subs.push_back(broker_->SubscribeCandle(kETH, chartutil::Interval("1year"), on_candle));
  subs.push_back(broker_->SubscribeTicker(kETH, [](const Context&, const chartutil::Ticker&) {}));
  subs.push_back(
      broker_->SubscribeAllTickers([](const Context&, const Symbol&, const chartutil::Ticker&) {}));
  // Account events arrive on the account stream, without these.
  subs.push_back(broker_->SubscribePositions([](const Context&, exchutil::Positions) {}));
  subs.push_back(broker_->SubscribeOrder(exchutil::OrderStatus::kOpen, kBTC,
                                         [](const Context&, const exchutil::Order&) {}));
  subs.push_back(broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {}));
  const std::set<std::string> want{"btcusdt@kline_1h", "ethusdt@kline_4h", "ethusdt@ticker",
                                   "!ticker@arr"};
  EXPECT_EQ(WaitTopics(1, want.size()), want);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  EXPECT_EQ(Topics(1), want);
  for (const Json& m : Messages(1)) EXPECT_TRUE(m["params"].is_array()) << m.dump();
  for (auto& u : subs) u();

  // Close removes the hooks: later subscribers send nothing.
  ASSERT_FALSE(ex_->Close());
  const std::size_t before = server_.Stream().ReceivedAll().size();
  auto late = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_.Stream().ReceivedAll().size(), before);
  late();
}

TEST_F(BinanceStreamTest, SubscriptionsKeepUnderBinancesMessageRate) {
  Start();
  // 20 topics at once, as a strategy starting on 20 symbols asks for them.
  std::vector<exchutil::Unsubscribe> subs;
  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) {
    const Symbol s("C" + std::to_string(i), "USDT");
    subs.push_back(broker_->SubscribeTicker(s, [](const Context&, const chartutil::Ticker&) {}));
    want.insert(*TickerTopic(s));
  }
  EXPECT_EQ(WaitTopics(1, want.size()), want);
  EXPECT_LT(Messages(1).size(), want.size());  // several topics a message

  // Lost: the new connection gets every topic again, in one message.
  server_.Stream().DropAll();
  const Symbol last("LAST", "USDT");
  subs.push_back(broker_->SubscribeTicker(last, [](const Context&, const chartutil::Ticker&) {}));
  want.insert(*TickerTopic(last));
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  EXPECT_EQ(WaitTopics(2, want.size()), want);
  EXPECT_EQ(Messages(2).size(), 1u);
  // Binance cuts a connection sent more than 5 messages a second.
  EXPECT_EQ(server_.Overruns(), 0);
  for (auto& u : subs) u();
}

TEST(BinanceWsFormatterTest, OnlyResultNullConfirms) {
  auto sink = std::make_shared<logutil::MemorySink>();
  WsFormatter fmt{logutil::Logger(sink)};
  EXPECT_EQ(fmt.SubMessage("btcusdt@ticker")->dump(),
            R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"]})");
  EXPECT_EQ(fmt.UnsubMessage("btcusdt@ticker")->dump(),
            R"({"method":"UNSUBSCRIBE","params":["btcusdt@ticker"]})");
  const std::vector<std::string> two{"btcusdt@ticker", "!ticker@arr"};
  EXPECT_EQ(fmt.SubMessages(two)->dump(),
            R"({"method":"SUBSCRIBE","params":["btcusdt@ticker","!ticker@arr"]})");
  EXPECT_EQ(fmt.UnsubMessages(two)->dump(),
            R"({"method":"UNSUBSCRIBE","params":["btcusdt@ticker","!ticker@arr"]})");
  EXPECT_TRUE(fmt.ConfirmSubs(two, R"({"result":null,"id":4})"));
  EXPECT_TRUE(fmt.ConfirmSub("t", R"({"result":null,"id":3})"));
  EXPECT_TRUE(fmt.ConfirmUnsub("t", R"({"id":3,"result":null})"));
  EXPECT_TRUE(sink->Records().empty());
  for (const char* no : {R"({"result": null,"id":1})", R"({"error":{"code":2,"msg":"Invalid"}})",
                         R"({"result":["btcusdt@ticker"],"id":1})", R"({"id":1})"}) {
    EXPECT_FALSE(fmt.ConfirmSub("btcusdt@ticker", no)) << no;
  }
  EXPECT_FALSE(fmt.ConfirmUnsub("btcusdt@ticker", R"({"result":"ok"})"));
  std::vector<std::string> records = sink->Records();
  ASSERT_EQ(records.size(), 5u);
  const Json sub = Json::parse(records[0]);
  EXPECT_EQ(sub["message"], "cannot confirm a subscription event");
  EXPECT_EQ(sub["topic"], "btcusdt@ticker");
  EXPECT_EQ(sub["level"], "warn");
  EXPECT_EQ(Json::parse(records[4])["message"], "cannot confirm an unsubscription event");
}

TEST(BinanceExecutionStatusTest, EveryFinalStateCloses) {
  struct Case {
    const char *x, *X, *q, *z;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"NEW", "NEW", "1", "0", "open"},
      {"TRADE", "FILLED", "1.00000000", "1", "filled"},
      {"TRADE", "PARTIALLY_FILLED", "1", "0.5", "partially_filled"},
      {"CANCELED", "CANCELED", "1", "0.5", "cancelled"},
      {"EXPIRED", "EXPIRED", "1", "0", "cancelled"},
      {"REJECTED", "REJECTED", "1", "0", "cancelled"},
      {"TRADE_PREVENTION", "EXPIRED_IN_MATCH", "1", "0", "cancelled"},
      {"TRADE_PREVENTION", "FILLED", "1", "1", "filled"},
      {"REPLACED", "NEW", "1", "0", std::nullopt},
      {"TRADE_PREVENTION", "PARTIALLY_FILLED", "1", "0.2", std::nullopt},
      {"PENDING_NEW", "PENDING_NEW", "1", "0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " " + c.X);
    std::optional<exchutil::OrderStatus> got = ExecutionStatus(c.x, c.X, D(c.z), D(c.q));
    EXPECT_EQ(got ? std::optional<std::string>(exchutil::OrderStatusWord(*got)) : std::nullopt,
              c.want);
  }
}

TEST_F(BinanceStreamTest, EventsReachTheBroker) {
  Start();
  Published published(*broker_);
  server_.Stream().Push(Kline("BTCUSDT", "1M", "0.0020"));
  server_.Stream().Push(TickerEvent("ETHUSDT", "0.0025"));
  // The all-tickers topic sends arrays; symbols not traded here are skipped.
  server_.Stream().Push("[" + TickerEvent("BTCUSDT", "1") + "," + TickerEvent("DOGEUSDT", "2") +
                        "," + TickerEvent("ETHUSDT", "3") + "]");
  // The account's events come wrapped, on the WebSocket API.
  server_.PushAccount(
      R"({"e":"outboundAccountPosition","E":1564034571105,"u":1564034571073,)"
      R"("B":[{"a":"ETH","f":"10000.000000","l":"0.000000"},{"a":"BTC","f":"0.5","l":"1"}]})");
  server_.PushAccount(Execution("NEW", "NEW", "1.00000000", "0.00000000"));
  server_.PushAccount(Execution("TRADE", "PARTIALLY_FILLED", "1.00000000", "0.5"));
  server_.PushAccount(Execution("TRADE", "FILLED", "1.00000000", "1"));
  server_.PushAccount(Execution("EXPIRED", "EXPIRED", "2", "0.5"));
  server_.PushAccount(Execution("REJECTED", "REJECTED", "3", "0"));
  server_.PushAccount(Execution("REPLACED", "NEW", "3", "0"));  // nothing to tell
  server_.APIStream().Push(R"({"subscriptionId":1})");          // no event: ignored
  const std::multiset<std::string> want{
      "candle BTC_USDT 1month 2023-01-01T00:00:00Z 0.001 0.0025 0.0015 0.002 1000",
      "ticker ETH_USDT 0.0025 0.0026 0.0024 0.0015 250 10000 full",
      "ticker BTC_USDT 1 0.0026 0.0024 0.0015 250 10000 full",
      "ticker ETH_USDT 3 0.0026 0.0024 0.0015 250 10000 full",
      "positions BTC=0.5 ETH=10000",
      "order open BTC_USDT 4293153 buy 1 0 0.1026441",
      "order partially_filled BTC_USDT 4293153 buy 1 0.5 0.1026441",
      "order filled BTC_USDT 4293153 buy 1 1 0.1026441",
      "order cancelled BTC_USDT 4293153 buy 2 0.5 0.1026441",
      "order cancelled BTC_USDT 4293153 buy 3 0 0.1026441",
  };
  EXPECT_EQ(published.WaitFor(want.size()), want);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(published.WaitFor(want.size()).size(), want.size());
  std::vector<std::string> counted = deps_.metrics->Messages();
  EXPECT_EQ(std::multiset<std::string>(counted.begin(), counted.end()),
            (std::multiset<std::string>{"candles BTC_USDT-1month", "tickers ETH_USDT",
                                        "tickers BTC_USDT", "tickers ETH_USDT", "positions all",
                                        "orders BTC_USDT", "orders BTC_USDT", "orders BTC_USDT",
                                        "orders BTC_USDT", "orders BTC_USDT"}));
}

TEST_F(BinanceStreamTest, EventsThatDoNotFitAreDropped) {
  Start();
  Published published(*broker_);
  struct Case {
    std::string message;
    const char* critical;  // "" for a silent drop
  };
  auto opened_at = [](std::string_view t) {
    std::string k = Kline("BTCUSDT", "1m", "1");
    return k.replace(k.find("1672531200000"), 13, t);
  };
  const Case cases[] = {
      // Impossible open times never reach the time arithmetic.
      {opened_at("-9223372036854775808"), "invalid WebSocket candle payload"},
      {opened_at("9223372036854775807"), "invalid WebSocket candle payload"},
      {Kline("BTCUSDT", "1y", "1"), ""},                   // no such interval code
      {Kline("SOLUSDT", "1m", "1"), ""},                   // not traded here
      {Execution("NEW", "NEW", "1", "0", "XRPUSDT"), ""},  // not traded here
      {R"({"result":null,"id":99})", ""},                  // no event type: ignored
      {R"({"e":"listStatus","E":1})", ""},                 // not read
      {R"({"e":5,"E":1})", "invalid WebSocket data"},
      {R"([1])", "invalid WebSocket data"},
      {R"({"e":"kline","E":1,"s":"BTCUSDT","k":[]})", "invalid WebSocket candle payload"},
      {R"({"e":"24hrTicker","E":1,"s":"BTCUSDT","c":"x"})", "invalid WebSocket ticker payload"},
      {R"({"e":"outboundAccountPosition","E":1,"B":[{"a":1}]})",
       "invalid WebSocket positions payload"},
      {R"({"e":"executionReport","E":1,"s":"BTCUSDT","S":"HOLD"})",
       "invalid WebSocket order payload"},
      {R"({"e":"executionReport","E":1,"s":"BTCUSDT","x":"NEW","q":"1","i":5})",
       "invalid WebSocket order payload"},
      {R"({"e":"executionReport","E":1,"s":"BTCUSDT","S":" ","x":"NEW","q":"1","i":6})",
       "invalid WebSocket order payload"},
  };
  for (const Case& c : cases) server_.Stream().Push(c.message);
  server_.Stream().Push(TickerEvent("BTCUSDT", "7"));
  EXPECT_EQ(published.WaitFor(1).size(), 1u);
  for (const Case& c : cases) {
    if (*c.critical == '\0') continue;
    EXPECT_TRUE(deps_.WaitLogged(c.critical, "error")) << c.critical;
  }
  // Handlers run on tasks of their own: give the silent ones time to misbehave.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(published.WaitFor(1).size(), 1u);
  EXPECT_EQ(deps_.metrics->Messages(), std::vector<std::string>{"tickers BTC_USDT"});
  EXPECT_EQ(server_.Stream().Open(), 1);  // the connection stays
}

TEST_F(BinanceStreamTest, TheAccountIsSubscribedSignedOnEveryConnection) {
  // Every granted subscription is announced to order tracking.
  // Shared with the callback: unsubscribing lets deliveries already
  // published still run, after this test's frame may be gone.
  auto announced_ptr = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& announced = *announced_ptr;
  auto note = broker_->SubscribeOrderStreamSubscribed(
      [announced_ptr](const Context&) { ++*announced_ptr; });
  auto wait_announced = [&](int n) { return Eventually([&] { return announced >= n; }); };
  // Our clock is 3 s ahead: the subscription's timestamp is on Binance's.
  server_.SetClockOffset(-3 * kSecond);
  Start(/*retry=*/100 * kMillisecond);
  std::vector<Received> sent = server_.APIStream().ReceivedAll();
  ASSERT_EQ(sent.size(), 1u);
  const Json& m = sent[0].msg;
  EXPECT_EQ(m["method"], "userDataStream.subscribe.signature");
  EXPECT_TRUE(m["id"].is_number());
  const Json& p = m["params"];
  EXPECT_EQ(p["apiKey"], kKey);
  EXPECT_EQ(p["recvWindow"], 5000);
  ASSERT_TRUE(p["timestamp"].is_number_integer());
  // The stand-in verified the signature over the sorted parameters.
  EXPECT_EQ(p["signature"].get<std::string>(),
            Signature(kSecret, "apiKey=" + std::string(kKey) +
                                   "&recvWindow=5000&timestamp=" + p["timestamp"].dump()));
  EXPECT_TRUE(deps_.WaitLogged("subscribed to the account stream", "info"));
  EXPECT_TRUE(wait_announced(1));

  // A subscription lives as long as its connection: a new one subscribes
  // again, and its events arrive.
  server_.APIStream().DropAll();
  ASSERT_TRUE(server_.APIStream().WaitAccepted(2));
  ASSERT_TRUE(WaitSubscriptions(2));
  EXPECT_TRUE(wait_announced(2));
  Published published(*broker_);
  server_.PushAccount(Execution("EXPIRED", "EXPIRED", "1", "0"));
  EXPECT_EQ(published.WaitFor(1),
            std::multiset<std::string>{"order cancelled BTC_USDT 4293153 buy 1 0 0.1026441"});
  // The market stream was not touched.
  EXPECT_EQ(server_.Stream().Accepted(), 1);

  // Binance's clock moved on (ours is now 10 s behind): the refused
  // subscription reads it again, and the next one is granted.
  server_.SetClockOffset(10 * kSecond);
  server_.Clear();
  server_.APIStream().DropAll();
  ASSERT_TRUE(server_.APIStream().WaitAccepted(3));
  ASSERT_TRUE(WaitSubscriptions(3));
  EXPECT_TRUE(deps_.Logged("cannot subscribe to the account stream", "error"));
  EXPECT_EQ(server_.Requests("GET /time").size(), 1u);
  note();
}

// Binance refuses a request naming a retired stream as a whole: the
// topics sent with it are asked again one by one and go on.
TEST_F(BinanceStreamTest, ARefusedTopicDoesNotKeepOutTheOthersOfItsMessage) {
  Start();
  auto all =
      broker_->SubscribeAllTickers([](const Context&, const Symbol&, const chartutil::Ticker&) {});
  auto btc = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  const std::set<std::string> want{"!ticker@arr", "btcusdt@ticker"};
  ASSERT_EQ(WaitTopics(1, 2), want);
  // Unless the first connection had them refused together already, the
  // new connection is sent both in one message.
  server_.Stream().DropAll();
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  ASSERT_TRUE(Eventually([&] {
    for (const Json& m : Messages(2)) {
      if (m["method"] == "SUBSCRIBE" && m["params"] == Json::array({"btcusdt@ticker"})) return true;
    }
    return false;
  }));
  EXPECT_TRUE(deps_.Logged("cannot confirm a subscription event", "warn"));
  all();
  btc();
}

// Both streams are dialled again as soon as Binance closes them: the
// market stream's periodic check is 30 s away and the account stream's an
// hour, both past the 10 s the waits allow.
TEST_F(BinanceStreamTest, AStreamBinanceClosesIsDialledAgainAtOnce) {
  Start();
  auto ticker = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_EQ(WaitTopics(1, 1), std::set<std::string>{"btcusdt@ticker"});
  server_.Stream().DropAll(/*polite=*/true);
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  EXPECT_EQ(WaitTopics(2, 1), std::set<std::string>{"btcusdt@ticker"});

  server_.APIStream().DropAll(/*polite=*/true);
  ASSERT_TRUE(server_.APIStream().WaitAccepted(2));
  EXPECT_TRUE(WaitSubscriptions(2));
  ticker();
}

// "serverShutdown": the new connection is up and subscribed while the old
// one is still open; then the connector closes the old one itself.
TEST_F(BinanceStreamTest, AShutdownNoticeMovesEachStreamBeforeItCloses) {
  // The stand-in may run the script after the test body (a late message on
  // the second connection before the fixture stops it): what it writes
  // lives as long as the script.
  auto open_when_moved = std::make_shared<std::atomic<int>>(0);
  server_.Stream().SetScript([this, open_when_moved](const Received& in) -> Replies {
    if (in.conn == 2) *open_when_moved = server_.Stream().Open();
    return {testing::Confirm(in.msg["id"])};
  });
  Start();
  auto ticker = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_EQ(WaitTopics(1, 1), std::set<std::string>{"btcusdt@ticker"});
  server_.Stream().Push(R"({"e":"serverShutdown","E":1760000000000})");
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  EXPECT_EQ(WaitTopics(2, 1), std::set<std::string>{"btcusdt@ticker"});
  // The stand-in records a message before its script answers it.
  ASSERT_TRUE(Eventually([&] { return *open_when_moved != 0; }));
  EXPECT_EQ(*open_when_moved, 2);
  EXPECT_TRUE(Eventually([&] { return server_.Stream().Open() == 1; }));
  // Events of the new connection arrive.
  Published published(*broker_);
  server_.Stream().Push(TickerEvent("BTCUSDT", "7"));
  EXPECT_EQ(published.WaitFor(1).size(), 1u);

  // The account stream: subscribed on the new connection, then the old
  // one is closed.
  server_.PushAccount(R"({"e":"serverShutdown","E":1760000000000})");
  ASSERT_TRUE(server_.APIStream().WaitAccepted(2));
  EXPECT_TRUE(WaitSubscriptions(2));
  EXPECT_TRUE(Eventually([&] { return server_.APIStream().Open() == 1; }));
  EXPECT_TRUE(deps_.Logged("the server announced it will close the stream", "info"));
  EXPECT_EQ(server_.Stream().Accepted(), 2);
  ticker();
}

// Binance pings every 20 s: a connection without any frame for longer is
// a lost path, reopened the usual way.
TEST_F(BinanceStreamTest, ASilentStreamIsReopened) {
  Config c = testing::ConfigFor(server_, kKey, kSecret);
  c.Options.stream_silence = 100 * kMillisecond;  // the stand-in never pings
  auto ex = c.Produce(deps_.For(broker_));
  ASSERT_TRUE(ex.has_value());
  ex_ = *ex;
  ASSERT_FALSE(ex_->Init(Context()));
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  EXPECT_TRUE(deps_.WaitLogged("the connection went silent", "warn"));
}

TEST_F(BinanceStreamTest, ARefusedAccountSubscriptionIsLoggedAndAskedForAgain) {
  struct Case {
    const char* name;
    std::string key, secret;
    std::string cause;
  };
  const Case cases[] = {
      {"unknown key", "not-the-key", kSecret,
       "binance: Invalid API-key, IP, or permissions. (status 401, code -2015)"},
      {"wrong secret", kKey, "not-the-secret",
       "binance: Signature for this request is not valid. (status 400, code -1022)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Server server(kKey, kSecret);
    testing::Deps deps;
    Config config = testing::ConfigFor(server, c.key, c.secret);
    config.Options.account_retry = 50 * kMillisecond;
    auto ex = *config.Produce(deps.For(broker_));
    ASSERT_FALSE(ex->Init(Context()));
    // Asked again on the same connection.
    EXPECT_GE(server.APIStream().WaitReceived(2).size(), 2u);
    EXPECT_EQ(server.Subscriptions(), 0);
    EXPECT_EQ(server.APIStream().Accepted(), 1);
    bool with_cause = false;
    for (const std::string& r : deps.sink->Records()) {
      Json j = Json::parse(r);
      with_cause |= j["message"] == "cannot subscribe to the account stream" &&
                    j["level"] == "error" && j["error"] == c.cause;
    }
    EXPECT_TRUE(with_cause);
    EXPECT_FALSE(ex->Close());
    EXPECT_FALSE(deps.AnyRecordHolds(kSecret));
  }
}

TEST_F(BinanceStreamTest, MarketDataAndOrdersWorkWithoutTheAccountStream) {
  std::atomic<bool> refuse{true};
  server_.APIStream().SetCheck([&](const httpserver::Request&) { return refuse ? 403 : 0; });
  server_.Answer("GET /klines", {.body = R"([[1499040000000,"1","2","0.5","1.5","10"]])"});
  server_.Answer("POST /order",
                 {.body = R"({"symbol":"BTCUSDT","orderId":7,"price":"100","origQty":"1",)"
                          R"("executedQty":"0","status":"NEW","side":"BUY"})"});
  ex_ = Make(/*retry=*/50 * kMillisecond);
  ASSERT_FALSE(ex_->Init(Context()));
  EXPECT_TRUE(deps_.Logged("cannot set up the account stream", "error"));
  bool with_cause = false;
  for (const std::string& r : deps_.sink->Records()) {
    Json j = Json::parse(r);
    with_cause |= j["message"] == "cannot set up the account stream" &&
                  j["error"].get<std::string>().find("403") != std::string::npos;
  }
  EXPECT_TRUE(with_cause);

  // Symbols and candles are served, from REST and from the market stream.
  EXPECT_EQ(ex_->Symbols()->size(), 2u);
  auto candles = ex_->Candles(
      Context(), {.Symbol = kBTC, .Interval = chartutil::Interval("1hour"), .Limit = 1});
  ASSERT_TRUE(candles.has_value()) << candles.error().Text();
  EXPECT_EQ(candles->size(), 1u);
  Published published(*broker_);
  auto sub = broker_->SubscribeCandle(kBTC, chartutil::Interval("1month"),
                                      [](const Context&, const chartutil::Candle&) {});
  WaitMessages(1);
  server_.Stream().Push(Kline("BTCUSDT", "1M", "0.0020"));
  EXPECT_EQ(published.WaitFor(1),
            std::multiset<std::string>{
                "candle BTC_USDT 1month 2023-01-01T00:00:00Z 0.001 0.0025 0.0015 0.002 1000"});
  // Orders still go out.
  ASSERT_TRUE(
      ex_->PlaceOrder(
             Context(),
             {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("1"), .Price = D("100")})
          .has_value());

  // The account stream keeps trying on its own and comes up once it may.
  (void)Eventually([&] { return server_.APIStream().Handshakes().size() >= 2; });
  EXPECT_GE(server_.APIStream().Handshakes().size(), 2u);  // tried again meanwhile
  refuse = false;
  ASSERT_TRUE(server_.APIStream().WaitAccepted(1));
  ASSERT_TRUE(WaitSubscriptions(1));
  server_.PushAccount(Execution("NEW", "NEW", "1", "0"));
  EXPECT_EQ(published.WaitFor(2).count("order open BTC_USDT 4293153 buy 1 0 0.1026441"), 1u);
  EXPECT_EQ(server_.Stream().Accepted(), 1);
  sub();
}

TEST_F(BinanceStreamTest, InitFailsWhenTheMarketStreamCannotStart) {
  server_.Stream().SetCheck([](const httpserver::Request&) { return 400; });
  auto ex = Make();
  Error err = ex->Init(Context());
  EXPECT_EQ(err.Text(),
            "failed to WebSocket dial: expected handshake response status code 101 but got 400");
  EXPECT_FALSE(ex->Close());
  EXPECT_EQ(server_.Stream().Accepted(), 0);
  EXPECT_EQ(server_.APIStream().Accepted(), 0);  // not started either
  // No hooks were left behind.
  auto t = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server_.Stream().ReceivedAll().empty());
  t();
}

}  // namespace
}  // namespace qv::binance
