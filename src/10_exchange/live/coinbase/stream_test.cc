#include "10_exchange/live/coinbase/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "10_exchange/live/coinbase/test_util.h"

namespace qv::coinbase {
namespace {

using asset::Symbol;
using live::wsutil::SubState;
using Json = nlohmann::json;

using testing::Host;
using testing::kBTC;
using testing::kETH;
using testing::kTUSD;

Json Trade(const char* product, const char* price, const char* side = "BUY") {
  return {{"trade_id", "1"}, {"product_id", product}, {"price", price},
          {"size", "0.5"},   {"side", side},          {"time", "2024-02-19T11:41:00.5Z"}};
}

Json OrderUpdate(const char* id, const char* status, const char* filled, const char* type = "Limit",
                 const char* product = "BTC-USDC") {
  return {{"order_id", id},     {"cumulative_quantity", filled}, {"avg_price", "100"},
          {"status", status},   {"product_id", product},         {"order_side", "SELL"},
          {"order_type", type}, {"leaves_quantity", "1"}};
}

std::string Raw(const char* channel, uint64_t seq, Json events) {
  return Json{{"channel", channel},
              {"client_id", ""},
              {"timestamp", "2024-02-19T11:41:00Z"},
              {"sequence_num", seq},
              {"events", std::move(events)}}
      .dump();
}

class CoinbaseStreamTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Start();
    ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kUserChannel, AllSymbols()); }));
    for (Exchange::Connection conn : {Exchange::Connection::kMarket, Exchange::Connection::kUser}) {
      ASSERT_TRUE(testing::Eventually([&] {
        return Coinbase().StreamSubscription(conn, kHeartbeatsChannel,
                                             Coinbase().HeartbeatSymbol()) == SubState::kSubscribed;
      }));
    }
  }

  Exchange& Coinbase() { return static_cast<Exchange&>(*ex_); }
  bool Confirmed(std::string_view channel, const Symbol& s) {
    return Coinbase().StreamSubscription(channel, s) == SubState::kSubscribed;
  }
  // The subscription messages of a channel a host received, in order; the
  // host that serves the channel unless named.
  std::vector<Json> Messages(std::string_view channel) {
    return Messages(channel, channel == kUserChannel ? Host::kUser : Host::kMarket);
  }
  std::vector<Json> Messages(std::string_view channel, Host host) {
    std::vector<Json> out;
    for (const auto& [msg, why] : server_.SubscriptionMessages(host)) {
      EXPECT_EQ(why, "") << msg.dump();
      if (msg.value("channel", "") == channel) out.push_back(msg);
    }
    return out;
  }
  // Pushes a channel message with the next number.
  void Push(const std::string& channel, const Json& event) { server_.PushEvent(channel, event); }
};

TEST(CoinbaseWsFormatter, WritesSignedSubscriptionMessages) {
  testing::KeyPair key = testing::NewKeyPair();
  auto credentials = std::make_shared<Credentials>(Credentials{"k", *DecodeSecret(key.secret)});
  auto products = std::make_shared<Products>();
  products->data[kBTC] = SymbolData{.id = "BTC-USDC"};
  products->data[kETH] = SymbolData{.id = "ETH-USDC"};
  WsFormatter f(logutil::Logger(), credentials, products);

  const Symbol listed[] = {kETH, Symbol("XRP", "USDC"), kBTC};
  std::optional<nlohmann::ordered_json> sub = f.SubMessage("ticker", listed);
  ASSERT_TRUE(sub.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : sub->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "jwt", "timestamp", "channel", "product_ids"}));
  EXPECT_EQ((*sub)["type"], "subscribe");
  EXPECT_EQ((*sub)["channel"], "ticker");
  // Unknown symbols are left out; the rest keep their order.
  EXPECT_EQ((*sub)["product_ids"], nlohmann::ordered_json::array({"ETH-USDC", "BTC-USDC"}));
  const int64_t ts = std::stoll((*sub)["timestamp"].get<std::string>());
  EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(Now().Unix()), 5);
  testing::Token t = testing::ParseToken((*sub)["jwt"].get<std::string>(), key);
  EXPECT_TRUE(t.signature_ok);
  EXPECT_EQ(t.claims["iss"], "cdp");
  EXPECT_FALSE(t.claims.contains("aud"));
  EXPECT_FALSE(t.claims.contains("uri"));

  const Symbol all[] = {AllSymbols()};
  std::optional<nlohmann::ordered_json> unsub = f.UnsubMessage("user", all);
  ASSERT_TRUE(unsub.has_value());
  EXPECT_EQ((*unsub)["type"], "unsubscribe");
  EXPECT_FALSE(unsub->contains("product_ids"));
  EXPECT_NE((*unsub)["jwt"], (*sub)["jwt"]);  // a token per message
  // Confirmation comes from "subscriptions" messages, never from a reply.
  EXPECT_FALSE(f.ConfirmSub("ticker", listed, R"({"success":true})"));
  EXPECT_FALSE(f.ConfirmUnsub("ticker", listed, R"({"success":true})"));
}

TEST(CoinbaseMarketProductSymbol, AUSDIdIsItsUSDCProductOnlyWhenThatIsSubscribed) {
  Products products;
  for (const char* id : {"BTC-USDC", "ETH-USDC", "SOL-USD", "BTC-TUSD", "A-B-USDC", "XRP-BUSDC"}) {
    const std::string text(id);
    const std::size_t dash = text.rfind('-');
    const Symbol symbol(text.substr(0, dash), text.substr(dash + 1));
    products.data[symbol] = SymbolData{.id = text};
    products.by_id[text] = symbol;
  }
  const std::set<std::string> subscribed = {"BTC_USDC", "A-B_USDC", "XRP_BUSDC"};
  auto held = [&](const Symbol& s) { return subscribed.contains(s.String()); };
  for (auto [in, want] : {std::pair{"BTC-USD", "BTC_USDC"},
                          {"BTC-USDC", "BTC_USDC"},
                          {"ETH-USD", ""},  // ETH-USDC is not subscribed
                          {"SOL-USD", "SOL_USD"},
                          {"BTC-TUSD", "BTC_TUSD"},
                          {"XRP-BUSD", ""},  // a BUSD quote is no USD one
                          {"A-B-USD", "A-B_USDC"},
                          {"USD", ""},
                          {"-USD", ""},
                          {"DOGE-USD", ""}}) {
    std::optional<Symbol> got = MarketProductSymbol(products, in, held);
    EXPECT_EQ(got ? got->String() : "", want) << in;
  }
}

TEST_F(CoinbaseStreamTest, HeartbeatsAndUserAreSubscribedForTheConnectionsLife) {
  // Heartbeats on each connection, one product; none for the user's orders.
  const Symbol hb = Coinbase().HeartbeatSymbol();
  for (Host host : {Host::kMarket, Host::kUser}) {
    std::vector<Json> heartbeats = Messages(kHeartbeatsChannel, host);
    ASSERT_EQ(heartbeats.size(), 1u);
    ASSERT_EQ(heartbeats[0]["product_ids"].size(), 1u);
    EXPECT_EQ(hb.Base() + "-" + hb.Quote(), heartbeats[0]["product_ids"][0].get<std::string>());
  }
  std::vector<Json> user = Messages(kUserChannel);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_FALSE(user[0].contains("product_ids"));
  EXPECT_EQ(user[0]["type"], "subscribe");
  EXPECT_EQ(deps_.metrics->Messages().front(), "confirmations all");
  ExpectNoSecretsLeaked();
}

// The account's orders come from a host of their own, which the market
// host no longer stands in for: the user channel is asked there and only
// there, market channels never are, and its orders reach the broker.
TEST_F(CoinbaseStreamTest, TheUserChannelIsDialledOnItsOwnHost) {
  auto trades = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kMarketTradesChannel, kBTC); }));
  const std::string hb = *server_.Subscriptions(Host::kMarket)["heartbeats"].begin();
  using Held = std::map<std::string, std::set<std::string>>;
  EXPECT_EQ(server_.Subscriptions(Host::kUser), (Held{{"heartbeats", {hb}}, {"user", {"user"}}}));
  EXPECT_EQ(server_.Subscriptions(Host::kMarket),
            (Held{{"heartbeats", {hb}}, {"market_trades", {"BTC-USDC"}}}));
  EXPECT_TRUE(Messages(kUserChannel, Host::kMarket).empty());
  EXPECT_TRUE(Messages(kMarketTradesChannel, Host::kUser).empty());
  EXPECT_EQ(server_.Stream(Host::kMarket).Accepted(), 1);
  EXPECT_EQ(server_.Stream(Host::kUser).Accepted(), 1);

  testing::Published published(*broker_);
  server_.PushEvent(Host::kUser, "user",
                    {{"type", "update"}, {"orders", {OrderUpdate("o-1", "OPEN", "0")}}});
  ASSERT_TRUE(testing::Eventually([&] { return !published.Starting("order").empty(); }));
  EXPECT_EQ(published.Starting("order"),
            (std::vector<std::string>{
                "order open BTC_USDC o-1 sell filled=0 avg=100 total=none price=0"}));
  trades();
}

// The key signs what goes to the three addresses of the configuration and
// nowhere else: here the streams of two stand-ins, one of each.
TEST_F(CoinbaseStreamTest, TheKeyGoesOnlyToTheConfiguredHosts) {
  ASSERT_FALSE(ex_->Close());
  ex_.reset();
  testing::Server other(kKeyName, key_);
  server_.Clear();
  const int market_before = server_.Stream(Host::kMarket).Accepted();
  const int user_before = server_.Stream(Host::kUser).Accepted();
  Start([&](Config& c) { c.UserStreamURL = other.UserStreamURL(); });
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kUserChannel, AllSymbols()); }));
  ASSERT_TRUE(other.Stream(Host::kUser).WaitAccepted(1));
  std::vector<std::pair<Json, std::string>> user = other.SubscriptionMessages(Host::kUser);
  ASSERT_FALSE(user.empty());
  for (const auto& [msg, why] : user) EXPECT_EQ(why, "") << msg.dump();
  // The stand-in counts a connection once its handshake answer is written,
  // which the connector may read first.
  EXPECT_TRUE(server_.Stream(Host::kMarket).WaitAccepted(market_before + 1));
  EXPECT_EQ(server_.Stream(Host::kMarket).Accepted(), market_before + 1);
  EXPECT_EQ(server_.Stream(Host::kUser).Accepted(), user_before);
  EXPECT_EQ(other.Stream(Host::kMarket).Accepted(), 0);
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_FALSE(server_.Requests().empty());
  ASSERT_FALSE(ex_->Close());
  ex_.reset();
}

// A drop of either connection is mended on that connection alone: the
// other one keeps its connection, its subscriptions and its events.
TEST_F(CoinbaseStreamTest, EachConnectionIsReopenedOnItsOwn) {
  // The user channel held on each connection is announced to order
  // tracking. Shared with the callback: unsubscribing lets deliveries
  // already published still run, after this test's frame may be gone.
  auto announced = std::make_shared<std::atomic<int>>(0);
  auto note =
      broker_->SubscribeOrderStreamSubscribed([announced](const Context&) { ++*announced; });
  testing::Published published(*broker_);
  auto trades = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kMarketTradesChannel, kBTC); }));
  auto user_order = [&](const char* id) {
    server_.PushEvent("user", {{"type", "update"}, {"orders", {OrderUpdate(id, "OPEN", "0")}}});
  };
  auto market_trade = [&](const char* price) {
    server_.PushEvent("market_trades",
                      {{"type", "update"}, {"trades", {Trade("BTC-USDC", price)}}});
  };

  // Each connection numbers its messages on its own: the market's high
  // numbers never make the user's look late, nor the other way round.
  server_.SetNextSeq(500, Host::kMarket);
  market_trade("10");
  ASSERT_EQ(published.WaitFor(1).size(), 1u);
  user_order("beside-the-market");
  ASSERT_EQ(published.WaitFor(2).size(), 2u);

  server_.Stream(Host::kMarket).DropAll();
  ASSERT_TRUE(server_.Stream(Host::kMarket).WaitAccepted(2));
  ASSERT_TRUE(testing::Eventually([&] {
    return Messages(kMarketTradesChannel).size() == 2 && Confirmed(kMarketTradesChannel, kBTC);
  }));
  EXPECT_EQ(server_.Stream(Host::kUser).Accepted(), 1);
  EXPECT_EQ(server_.Stream(Host::kUser).Open(), 1);
  EXPECT_EQ(Messages(kUserChannel).size(), 1u);
  EXPECT_TRUE(Confirmed(kUserChannel, AllSymbols()));
  user_order("during-market-drop");
  market_trade("11");
  ASSERT_EQ(published.WaitFor(4).size(), 4u);

  server_.SetNextSeq(700, Host::kUser);
  user_order("before-user-drop");
  ASSERT_EQ(published.WaitFor(5).size(), 5u);
  market_trade("12");
  ASSERT_EQ(published.WaitFor(6).size(), 6u);
  const int announced_before = *announced;
  server_.Stream(Host::kUser).DropAll();
  ASSERT_TRUE(server_.Stream(Host::kUser).WaitAccepted(2));
  ASSERT_TRUE(testing::Eventually(
      [&] { return Messages(kUserChannel).size() == 2 && Confirmed(kUserChannel, AllSymbols()); }));
  EXPECT_EQ(server_.Stream(Host::kMarket).Accepted(), 2);
  EXPECT_EQ(server_.Stream(Host::kMarket).Open(), 1);
  EXPECT_EQ(Messages(kMarketTradesChannel).size(), 2u);
  // Held again on its new connection: order tracking is told.
  EXPECT_TRUE(testing::Eventually([&] { return *announced > announced_before; }));
  // The new user connection counts from 0 again, below 700.
  EXPECT_LT(server_.NextSeq(Host::kUser), 700u);
  user_order("after-user-drop");
  market_trade("13");
  ASSERT_EQ(published.WaitFor(8).size(), 8u);
  std::vector<std::string> got = published.All();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "order open BTC_USDC after-user-drop sell filled=0 avg=100 total=none price=0",
                     "order open BTC_USDC before-user-drop sell filled=0 avg=100 total=none "
                     "price=0",
                     "order open BTC_USDC beside-the-market sell filled=0 avg=100 total=none "
                     "price=0",
                     "order open BTC_USDC during-market-drop sell filled=0 avg=100 total=none "
                     "price=0",
                     "trade BTC_USDC buy 10 0.5 2024-02-19T11:41:00.5Z",
                     "trade BTC_USDC buy 11 0.5 2024-02-19T11:41:00.5Z",
                     "trade BTC_USDC buy 12 0.5 2024-02-19T11:41:00.5Z",
                     "trade BTC_USDC buy 13 0.5 2024-02-19T11:41:00.5Z",
                 }));
  trades();
  note();
}

// Both connections or neither: a user host that cannot be reached fails
// Init and leaves no market connection or broker hook behind.
TEST_F(CoinbaseStreamTest, AnUnreachableUserHostFailsInitAndLeavesNothingOpen) {
  ASSERT_FALSE(ex_->Close());
  ex_.reset();
  const int before = server_.Stream(Host::kMarket).Accepted();
  ex_ = Make([](Config& c) { c.UserStreamURL = "ws://127.0.0.1:1"; });
  ASSERT_TRUE(ex_);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Nothing is kept from a failed Init: the next one dials both again.
    EXPECT_TRUE(ex_->Init(Context()));
    EXPECT_EQ(server_.Stream(Host::kMarket).Accepted(), before + attempt);
    EXPECT_TRUE(testing::Eventually([&] { return server_.Stream(Host::kMarket).Open() == 0; }));
    EXPECT_EQ(Coinbase().StreamSubscription(kHeartbeatsChannel, Coinbase().HeartbeatSymbol()),
              SubState::kAbsent);
  }
}

TEST_F(CoinbaseStreamTest, TickerSubscriptionsFollowTheBroker) {
  auto a = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  auto b = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kTickerChannel, kBTC); }));
  std::vector<Json> ticker = Messages(kTickerChannel);
  ASSERT_EQ(ticker.size(), 1u);
  EXPECT_EQ(ticker[0]["type"], "subscribe");
  EXPECT_EQ(ticker[0]["product_ids"], Json::array({"BTC-USDC"}));

  a();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Messages(kTickerChannel).size(), 1u);  // one subscriber is left
  b();
  ASSERT_TRUE(testing::Eventually(
      [&] { return Coinbase().StreamSubscription(kTickerChannel, kBTC) == SubState::kAbsent; }));
  ticker = Messages(kTickerChannel);
  ASSERT_EQ(ticker.size(), 2u);
  EXPECT_EQ(ticker[1]["type"], "unsubscribe");
  EXPECT_EQ(ticker[1]["product_ids"], Json::array({"BTC-USDC"}));
  EXPECT_NE(ticker[0]["jwt"], ticker[1]["jwt"]);

  // All tickers: every symbol at once, in one message.
  auto all =
      broker_->SubscribeAllTickers([](const Context&, const Symbol&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kTickerChannel, kETH); }));
  EXPECT_EQ(Messages(kTickerChannel).back()["product_ids"].size(), ex_->Symbols()->size());
  all();
}

TEST_F(CoinbaseStreamTest, ConfirmationsCompareWithTheServersFullList) {
  server_.SetAutoConfirm(false);
  auto btc = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  auto eth = broker_->SubscribeTicker(kETH, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] {
    return server_.Subscriptions()["ticker"] == std::set<std::string>{"BTC-USDC", "ETH-USDC"};
  }));
  const std::string hb = server_.Subscriptions()["heartbeats"].begin()->c_str();
  auto lists = [&](Json ticker) {
    return Json::array(
        {{{"subscriptions", {{"heartbeats", {hb}}, {"user", {"user"}}, {"ticker", ticker}}}}});
  };
  // Only BTC listed: BTC is confirmed, ETH stays owed.
  server_.PushRaw(Raw("subscriptions", server_.NextSeq() + 10, lists({"BTC-USDC"})));
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kTickerChannel, kBTC); }));
  EXPECT_EQ(Coinbase().StreamSubscription(kTickerChannel, kETH), SubState::kPendingSub);

  server_.PushRaw(Raw("subscriptions", server_.NextSeq() + 11, lists({"BTC-USDC", "ETH-USDC"})));
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kTickerChannel, kETH); }));
  // ETH left: its unsubscription is complete once a list no longer names it.
  eth();
  ASSERT_TRUE(testing::Eventually([&] {
    return Coinbase().StreamSubscription(kTickerChannel, kETH) == SubState::kPendingUnsub;
  }));
  server_.PushRaw(Raw("subscriptions", server_.NextSeq() + 12, lists({"BTC-USDC"})));
  ASSERT_TRUE(testing::Eventually(
      [&] { return Coinbase().StreamSubscription(kTickerChannel, kETH) == SubState::kAbsent; }));
  EXPECT_TRUE(Confirmed(kTickerChannel, kBTC));
  EXPECT_TRUE(Confirmed(kUserChannel, AllSymbols()));

  // A list that is no list is reported and changes nothing.
  server_.PushRaw(Raw("subscriptions", server_.NextSeq() + 13,
                      Json::array({{{"subscriptions", {{"ticker", "BTC-USDC"}}}}})));
  server_.PushRaw(Raw("subscriptions", server_.NextSeq() + 14, Json::array()));
  ASSERT_TRUE(testing::Eventually([&] {
    return deps_.Logged("invalid WebSocket subscription confirmation payload", "error") &&
           deps_.Logged("invalid WebSocket subscription confirmation events array", "error");
  }));
  EXPECT_TRUE(Confirmed(kTickerChannel, kBTC));
  btc();
}

TEST_F(CoinbaseStreamTest, SequenceNumbersAreCheckedInArrivalOrder) {
  testing::Published published(*broker_);
  const uint64_t base = server_.NextSeq();
  for (auto [seq, price] : {std::pair{base + 5, "5"},
                            {base + 7, "7"},
                            {base + 6, "6"},
                            {base + 7, "7 again"},
                            {base + 8, "8"}}) {
    server_.PushRaw(
        Raw("market_trades", seq,
            Json::array({{{"type", "update"}, {"trades", {Trade("BTC-USDC", price)}}}})));
  }
  ASSERT_EQ(published.WaitFor(3).size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> got = published.All();
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "trade BTC_USDC buy 5 0.5 2024-02-19T11:41:00.5Z");
  EXPECT_EQ(got[1], "trade BTC_USDC buy 7 0.5 2024-02-19T11:41:00.5Z");
  EXPECT_EQ(got[2], "trade BTC_USDC buy 8 0.5 2024-02-19T11:41:00.5Z");
  EXPECT_TRUE(deps_.Logged("received an event that is out of order", "debug"));

  // An error message is logged and does not move the memory.
  server_.PushRaw(
      Json{{"type", "error"}, {"message", "slow down"}, {"sequence_num", base + 1000}}.dump());
  server_.PushRaw(Raw("market_trades", base + 9,
                      Json::array({{{"type", "update"}, {"trades", {Trade("BTC-USDC", "9")}}}})));
  ASSERT_EQ(published.WaitFor(4).size(), 4u);
  EXPECT_TRUE(deps_.AnyRecordHolds(R"("error_message":"slow down")"));
  EXPECT_TRUE(deps_.Logged("error received from the server", "warn"));
}

// Heartbeats come between the fills, each numbered: however the handler
// tasks are scheduled, none may make a fill look late. (Checked on the
// tasks instead of the reader, a run of this many loses fills more often
// than not.)
TEST_F(CoinbaseStreamTest, HeartbeatsCannotMakeAFillDisappear) {
  testing::Published published(*broker_);
  constexpr int kFills = 600;
  for (int i = 0; i < kFills; ++i) {
    server_.PushEvent(Host::kUser, "heartbeats",
                      {{"current_time", "now"}, {"heartbeat_counter", i}});
    const std::string id = "o" + std::to_string(i);
    server_.PushEvent("user",
                      {{"type", "update"}, {"orders", {OrderUpdate(id.c_str(), "FILLED", "1")}}});
  }
  ASSERT_EQ(published.WaitFor(kFills).size(), static_cast<std::size_t>(kFills));
  EXPECT_FALSE(deps_.Logged("received an event that is out of order"));
}

TEST_F(CoinbaseStreamTest, TradesAndTickersArePublishedUnderTheirSymbols) {
  auto noop_trade = [](const Context&, const exchutil::Trade&) {};
  auto btc = broker_->SubscribeTrade(kBTC, noop_trade);
  auto eth = broker_->SubscribeTrade(kETH, noop_trade);
  auto tusd = broker_->SubscribeTrade(kTUSD, noop_trade);
  auto ticker = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] {
    return Confirmed(kMarketTradesChannel, kBTC) && Confirmed(kMarketTradesChannel, kETH) &&
           Confirmed(kMarketTradesChannel, kTUSD) && Confirmed(kTickerChannel, kBTC);
  }));
  testing::Published published(*broker_);
  Push("market_trades",
       {{"type", "update"},
        {"trades",
         {Trade("BTC-USD", "100"), Trade("BTC-TUSD", "101", "SELL"), Trade("ETH-USD", "3000"),
          Trade("XRP-USD", "1"), Trade("BTC-USDC", "102", "HOLD")}}});
  // The USD id of a subscribed USDC product reads as that product; TUSD is
  // its own quote.
  std::vector<std::string> trades = published.WaitFor(3);
  ASSERT_EQ(trades.size(), 3u);
  std::sort(trades.begin(), trades.end());
  EXPECT_EQ(trades, (std::vector<std::string>{
                        "trade BTC_TUSD sell 101 0.5 2024-02-19T11:41:00.5Z",
                        "trade BTC_USDC buy 100 0.5 2024-02-19T11:41:00.5Z",
                        "trade ETH_USDC buy 3000 0.5 2024-02-19T11:41:00.5Z",
                    }));

  Push("ticker", {{"type", "update"},
                  {"tickers",
                   {{{"product_id", "BTC-USD"},
                     {"price", "110"},
                     {"volume_24_h", "7"},
                     {"price_percent_chg_24_h", "10"}}}}});
  ASSERT_EQ(published.WaitFor(4).size(), 4u);
  EXPECT_EQ(published.Starting("ticker"),
            (std::vector<std::string>{
                "ticker BTC_USDC last=110 ask=0 bid=0 change=10 pct=10 volume=7 status=1"}));

  // A ticker message whose events are not exactly one is reported and
  // publishes nothing.
  server_.PushRaw(Raw("ticker", server_.NextSeq() + 1, Json::array()));
  server_.PushRaw(Raw("ticker", server_.NextSeq() + 2,
                      Json::array({{{"tickers", Json::array()}}, {{"tickers", Json::array()}}})));
  server_.PushRaw(Raw(
      "market_trades", server_.NextSeq() + 3,
      Json::array(
          {{{"type", "update"}, {"trades", {{{"product_id", "BTC-USDC"}, {"price", true}}}}}})));
  ASSERT_TRUE(testing::Eventually([&] {
    return deps_.Logged("invalid WebSocket ticker events array", "error") &&
           deps_.Logged("invalid WebSocket trade payload", "error");
  }));
  EXPECT_EQ(published.All().size(), 4u);
  std::vector<std::string> counted = deps_.metrics->Messages();
  EXPECT_EQ(std::count(counted.begin(), counted.end(), "trades BTC_USDC"), 1);
  EXPECT_EQ(std::count(counted.begin(), counted.end(), "tickers BTC_USDC"), 1);
  btc();
  eth();
  tusd();
  ticker();
}

// A product listed only against USD carries its own id everywhere: its
// subscriptions are confirmed, its trades and tickers published, and its
// orders followed on the user channel, where ids are never mapped.
TEST_F(CoinbaseStreamTest, AProductListedOnlyAgainstUSDKeepsItsId) {
  Json products = testing::DefaultProducts();
  Json sol = products["products"][2];
  ASSERT_EQ(sol["product_id"], "SOL-USDC");
  sol["product_id"] = "SOL-USD";
  sol["quote_currency_id"] = "USD";
  products["products"][2] = sol;
  server_.Answer("GET /products", {.body = products.dump()});
  Error err = ex_->Close();
  ASSERT_FALSE(err) << err.Text();
  ex_.reset();
  Start();
  const Symbol kSOLUSD("SOL", "USD");
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kUserChannel, AllSymbols()); }));

  auto trades = broker_->SubscribeTrade(kSOLUSD, [](const Context&, const exchutil::Trade&) {});
  auto ticker = broker_->SubscribeTicker(kSOLUSD, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] {
    return Confirmed(kMarketTradesChannel, kSOLUSD) && Confirmed(kTickerChannel, kSOLUSD);
  }));
  testing::Published published(*broker_);
  Push("market_trades", {{"type", "update"}, {"trades", {Trade("SOL-USD", "150")}}});
  Push("ticker", {{"type", "update"},
                  {"tickers",
                   {{{"product_id", "SOL-USD"},
                     {"price", "110"},
                     {"volume_24_h", "7"},
                     {"price_percent_chg_24_h", "10"}}}}});
  Push("user", {{"type", "update"},
                {"orders",
                 {OrderUpdate("sol", "OPEN", "0", "Limit", "SOL-USD"),
                  OrderUpdate("usd", "OPEN", "0", "Limit", "BTC-USD"),
                  OrderUpdate("usdc", "FILLED", "1", "Limit", "BTC-USDC")}}});
  std::vector<std::string> got = published.WaitFor(4);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "order filled BTC_USDC usdc sell filled=1 avg=100 total=none price=0",
                     "order open SOL_USD sol sell filled=0 avg=100 total=none price=0",
                     "ticker SOL_USD last=110 ask=0 bid=0 change=10 pct=10 volume=7 status=1",
                     "trade SOL_USD buy 150 0.5 2024-02-19T11:41:00.5Z",
                 }));
  // Each subscription went out once: none was left unconfirmed and sent again.
  EXPECT_EQ(Messages(kTickerChannel).size(), 1u);
  EXPECT_EQ(Messages(kMarketTradesChannel).size(), 1u);
  trades();
  ticker();
}

TEST_F(CoinbaseStreamTest, OrderUpdatesAreTrackableAndTriggerThePositionPoll) {
  server_.Answer("GET /accounts", {.body = R"({"accounts":[]})"});
  testing::Published published(*broker_);
  Push("user", {{"type", "snapshot"},
                {"orders",
                 {OrderUpdate("new", "OPEN", "0"), OrderUpdate("part", "OPEN", "0.5"),
                  OrderUpdate("done", "FILLED", "1"), OrderUpdate("gone", "CANCELLED", "0"),
                  OrderUpdate("late", "EXPIRED", "0"), OrderUpdate("bad", "FAILED", "0"),
                  OrderUpdate("mkt", "OPEN", "0", "Market")}}});
  ASSERT_TRUE(testing::Eventually([&] { return published.Starting("order").size() >= 6; }));
  std::vector<std::string> orders = published.Starting("order");
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::string>{
                        // Expired and failed orders are as final as cancelled ones.
                        "order cancelled BTC_USDC bad sell filled=0 avg=100 total=none price=0",
                        "order cancelled BTC_USDC gone sell filled=0 avg=100 total=none price=0",
                        "order cancelled BTC_USDC late sell filled=0 avg=100 total=none price=0",
                        "order filled BTC_USDC done sell filled=1 avg=100 total=none price=0",
                        // Nothing filled yet: open, as order tracking accepts it.
                        "order open BTC_USDC new sell filled=0 avg=100 total=none price=0",
                        "order partially_filled BTC_USDC part sell filled=0.5 avg=100 total=none "
                        "price=0",
                    }));
  // Soon, not after the poll's two minutes.
  ASSERT_TRUE(testing::Eventually([&] { return !server_.Requests("GET /accounts").empty(); }));
  ASSERT_TRUE(testing::Eventually([&] { return !published.Starting("positions").empty(); }));

  // A status with nothing to publish still triggers the poll (after its
  // 2 s rest).
  server_.Clear();
  Push("user", {{"type", "update"}, {"orders", {OrderUpdate("queued", "PENDING", "0")}}});
  ASSERT_TRUE(testing::Eventually([&] { return !server_.Requests("GET /accounts").empty(); }));
  EXPECT_EQ(published.Starting("order").size(), 6u);

  // An order without its id could never be matched to one of ours.
  Push("user", {{"type", "update"}, {"orders", {OrderUpdate("", "FILLED", "1")}}});
  ASSERT_TRUE(testing::Eventually(
      [&] { return deps_.Logged("invalid WebSocket order payload", "error"); }));
  EXPECT_EQ(published.Starting("order").size(), 6u);
}

// (The user connection's reopening, and its announcement to order
// tracking, are in EachConnectionIsReopenedOnItsOwn.)
TEST_F(CoinbaseStreamTest, ReopenedConnectionsResubscribeAndNumberAfresh) {
  testing::Published published(*broker_);
  auto btc = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(testing::Eventually([&] { return Confirmed(kMarketTradesChannel, kBTC); }));
  server_.SetNextSeq(500);
  Push("market_trades", {{"type", "update"}, {"trades", {Trade("BTC-USDC", "1")}}});
  ASSERT_EQ(published.WaitFor(1).size(), 1u);

  server_.Stream().DropAll();
  // A keeper change makes the client look at the connection at once.
  auto eth = broker_->SubscribeTrade(kETH, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(server_.Stream().WaitAccepted(2));
  // The new connection counts from 0 again, far below 500: its
  // confirmations are accepted, so every wanted channel is subscribed.
  ASSERT_TRUE(testing::Eventually([&] {
    return Confirmed(kMarketTradesChannel, kBTC) && Confirmed(kMarketTradesChannel, kETH) &&
           Confirmed(kUserChannel, AllSymbols()) &&
           Confirmed(kHeartbeatsChannel, Coinbase().HeartbeatSymbol());
  }));
  EXPECT_EQ(server_.Subscriptions()["market_trades"],
            (std::set<std::string>{"BTC-USDC", "ETH-USDC"}));
  EXPECT_LT(server_.NextSeq(), 500u);
  Push("market_trades", {{"type", "update"}, {"trades", {Trade("ETH-USDC", "2")}}});
  ASSERT_EQ(published.WaitFor(2).size(), 2u);
  // The snapshots that came after each subscription, before these updates,
  // held trades published already (the stand-in's are at 99): none is
  // published again, so candles built from trades count each once.
  for (const std::string& t : published.Starting("trade")) {
    EXPECT_EQ(t.find(" 99 "), std::string::npos) << t;
  }
  EXPECT_EQ(published.Starting("trade").size(), 2u);
  btc();
  eth();
}

// Coinbase sends a heartbeat every second on the "heartbeats" channel; the
// stand-in sends none, as over a path that went quiet.
TEST_F(CoinbaseStreamTest, ASilentStreamIsReopenedAndResubscribed) {
  ASSERT_FALSE(ex_->Close());
  const int before = server_.Stream(Host::kMarket).Accepted();
  const int user_before = server_.Stream(Host::kUser).Accepted();
  Start([](Config& c) { c.stream_silence = 200 * kMillisecond; });
  // Each connection has its own watchdog.
  ASSERT_TRUE(server_.Stream(Host::kMarket).WaitAccepted(before + 2));
  ASSERT_TRUE(server_.Stream(Host::kUser).WaitAccepted(user_before + 2));
  EXPECT_TRUE(deps_.WaitLogged("the connection went silent", "warn"));
  // Reopened the usual way: everything wanted is asked again.
  for (Host host : {Host::kMarket, Host::kUser}) {
    ASSERT_TRUE(testing::Eventually([&] {
      int heartbeats = 0;
      for (const auto& [msg, why] : server_.SubscriptionMessages(host)) {
        heartbeats +=
            msg.value("channel", "") == "heartbeats" && msg.value("type", "") == "subscribe";
      }
      return heartbeats >= 3;  // the first connector's, then two of this one
    }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return Messages(kUserChannel).size() >= 3; }));
}

TEST_F(CoinbaseStreamTest, UnreadableMessagesAreDroppedAndCloseEndsTheStream) {
  testing::Published published(*broker_);
  server_.PushRaw(R"({"channel":"market_trades","sequence_num":"seven"})");
  server_.PushRaw(R"([1,2])");
  ASSERT_TRUE(testing::Eventually([&] { return deps_.Logged("invalid WebSocket data", "error"); }));
  Push("market_trades", {{"type", "update"}, {"trades", {Trade("BTC-USDC", "3")}}});
  ASSERT_EQ(published.WaitFor(1).size(), 1u);  // the connection stayed open
  EXPECT_EQ(server_.Stream().Accepted(), 1);

  ASSERT_FALSE(ex_->Close());
  EXPECT_TRUE(testing::Eventually([&] {
    return server_.Stream(Host::kMarket).Open() == 0 && server_.Stream(Host::kUser).Open() == 0;
  }));
  EXPECT_EQ(Coinbase().StreamSubscription(kUserChannel, AllSymbols()), SubState::kAbsent);
  // The hooks are gone: a subscriber reaches no keeper.
  auto late = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  late();
  ExpectNoSecretsLeaked();
  ex_.reset();
}

}  // namespace
}  // namespace qv::coinbase
