/*
 * Drives a coinbase Exchange through its public calls against a test server that verifies tokens,
 * and checks both what the caller gets back and what the server, the metrics recorder and the log
 * saw. The usual path is to queue a reply for a route, start the exchange, make a call and
 * compare. A reply has to be queued before the call that fetches it, and a manual clock has to be
 * put into deps_ before the exchange is made. Server, clock, dependencies and key come from the
 * shared fixture. Stream effects arrive on their own time, so they are waited for, while HTTP
 * results are checked at once.
 */
#include "10_exchange/live/coinbase/exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "02_util/errutil/status_error.h"
#include "10_exchange/live/coinbase/stream.h"
#include "10_exchange/live/coinbase/test_util.h"

namespace qv::coinbase {
namespace {

using asset::Symbol;
using testing::Answer;
using testing::Seen;
using Json = nlohmann::json;

using testing::kBTC;
using testing::kETH;
using testing::kSOL;
using testing::kTUSD;

// Adds nothing to the shared fixture; the name gives these tests a suite of their own.
class CoinbaseExchangeTest : public testing::Fixture {};

// Looks at an exchange in two states. The idle one is not initialised, so its traits and intervals
// must be answerable without a sync, while a call that needs a product id must fail. The started
// one has made exactly the product request checked below.
TEST_F(CoinbaseExchangeTest, InitSyncsTradableProductsWithSignedRequests) {
  auto idle = Make();
  EXPECT_TRUE(idle->Symbols()->empty());
  EXPECT_EQ(idle->Traits(), (exchutil::Traits{.MaxCandles = 300,
                                              .TradesInsteadOfCandles = true,
                                              .CandleTTL = 40 * kSecond,
                                              .TickerTTL = 40 * kSecond,
                                              .PositionTTL = 60 * kSecond,
                                              .AccountInfoTTL = 60 * kSecond}));
  std::vector<std::string> intervals;
  for (const auto& i : *idle->Intervals()) intervals.push_back(i.String());
  EXPECT_EQ(intervals, (std::vector<std::string>{"1min", "5mins", "15mins", "30mins", "1hour",
                                                 "2hours", "6hours", "1day"}));
  // Before a sync every symbol is unknown.
  EXPECT_TRUE(idle->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen})
                  .error()
                  .Is(asset::ErrInvalidSymbol));

  Start();
  // Sorted on a copy, so that the comparison does not depend on the order in which Symbols lists
  // them.
  std::vector<Symbol> symbols = *ex_->Symbols();
  std::sort(symbols.begin(), symbols.end());
  // Disabled, offline, cancel-only, post-only, trading-disabled, view-only
  // and aliased products are left out.
  EXPECT_EQ(symbols, (std::vector<Symbol>{kTUSD, kBTC, kETH, kSOL}));

  Seen sync = Only("GET /products");
  EXPECT_EQ(sync.query, "product_type=SPOT");
  EXPECT_EQ(sync.refused, "");  // the stand-in verified the token
  // The signed uri holds the method, host and path but not the query: product_type=SPOT was sent,
  // yet it is absent from the claim.
  EXPECT_EQ(sync.token.claims["uri"], "GET " + server_.HostAndPath() + "/products");
  EXPECT_EQ(sync.header.Get("Accept"), "application/json");
  EXPECT_FALSE(sync.header.Has("Content-Type"));
  // The recorded path carries no query either. The two flags are the reverse of those recorded for
  // a rate-limited call in RateLimitCoolsDownEveryRequestForFiveSeconds.
  EXPECT_EQ(deps_.metrics->Requests(),
            (std::vector<testing::Recorder::Request>{{"/products", "GET", false, true}}));
  EXPECT_EQ(deps_.metrics->Timed(), 1);

  // A later sync adds and replaces; it never drops a product.
  server_.Answer("GET /products",
                 {.body = R"({"products":[{"product_id":"ADA-USDC","base_currency_id":"ADA",)"
                          R"("quote_currency_id":"USDC","status":"online"}]})"});
  // A separate exchange with a product map of its own, which is why one symbol is expected below
  // and not the four synced above plus ADA.
  auto again = Make();
  ASSERT_FALSE(again->Init(Context()));
  ASSERT_FALSE(again->Init(Context()));  // a second Init adds nothing but the sync
  // Both syncs read ADA-USDC, and the second replaces the entry under the same symbol, so the
  // count stays at one.
  EXPECT_EQ(again->Symbols()->size(), 1u);
  EXPECT_FALSE(again->Close());
  ExpectNoSecretsLeaked();
}

// Users paste the key in several shapes. Each shape must yield tokens that the server verifies on
// all three ways in: the product request, the market stream and the user stream.
TEST_F(CoinbaseExchangeTest, EveryFormOfTheKeySignsWhatCoinbaseVerifies) {
  std::string escaped;
  // Turns each line break into the two characters backslash and n, which puts the whole key on one
  // line.
  for (char ch : key_.pem) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  const std::pair<const char*, std::string> forms[] = {
      {"PEM text", key_.pem},
      {"PEM text with escaped line breaks", escaped},
      {"PEM text among white space", "\n " + key_.pem + "\n"},
      {"Base64 of the PEM text", key_.secret},
  };
  for (const auto& [name, secret] : forms) {
    SCOPED_TRACE(name);
    server_.Clear();
    // Counted after Clear and before this round's exchange exists, so the wait below is met only
    // by messages that arrive during this round, whatever the lists already held.
    const std::size_t market = server_.SubscriptionMessages(testing::Host::kMarket).size();
    const std::size_t user = server_.SubscriptionMessages(testing::Host::kUser).size();
    auto ex = Make([&](Config& c) { c.Secret = secret; });
    ASSERT_TRUE(ex);
    ASSERT_FALSE(ex->Init(Context()));
    EXPECT_EQ(Only("GET /products").refused, "");
    ASSERT_TRUE(testing::Eventually([&] {
      return server_.SubscriptionMessages(testing::Host::kMarket).size() > market &&
             server_.SubscriptionMessages(testing::Host::kUser).size() > user;
    }));
    // The second half of each pair is the server's reason for refusing the message; an empty
    // reason means that it was accepted.
    for (testing::Host host : {testing::Host::kMarket, testing::Host::kUser}) {
      for (const auto& [msg, why] : server_.SubscriptionMessages(host)) EXPECT_EQ(why, "") << msg;
    }
    // Closed within the round, so that this exchange is finished before the next form takes its
    // counts.
    EXPECT_FALSE(ex->Close());
  }
}

// A bad entry costs only itself: ParseProducts sets it aside and SyncSymbols logs it. The list
// built here mixes one good new product with entries that fail at different stages of the parsing.
TEST_F(CoinbaseExchangeTest, OneOddProductNeverStopsTheSync) {
  Json products = testing::DefaultProducts();
  // Takes the product by value, so the caller's object keeps its members and only the returned
  // copy is changed.
  auto with = [](Json p, const char* member, Json value) {
    p[member] = std::move(value);
    return p;
  };
  const Json eth = products["products"][1];  // a copy: the list grows below
  // A tradable product not yet traded: empty numbers are numbers not given.
  Json fresh = eth;
  fresh["product_id"] = "NEW-USDC";
  fresh["base_currency_id"] = "NEW";
  for (const char* m : {"price", "price_percentage_change_24h", "volume_24h", "base_max_size"}) {
    fresh[m] = "";
  }
  products["products"].push_back(fresh);
  // Tradable but unreadable: left out, the others stay.
  Json odd = with(eth, "base_increment", "abc");
  odd["product_id"] = "ODD-USDC";
  odd["base_currency_id"] = "ODD";
  products["products"].push_back(odd);
  // Not even an object, so there is no product id for the log record to show.
  products["products"].push_back("not a product");
  // Fails while the flags are read, before it can be known whether the product is tradable. Such
  // an entry is therefore reported as unreadable and not quietly skipped.
  Json flagless = with(odd, "is_disabled", "no");
  flagless["product_id"] = "FLG-USDC";
  products["products"].push_back(flagless);
  // Tradable without its id: no request could name it.
  Json nameless = eth;
  // Its flags are those of a tradable product, so it passes the tradable check and fails on the
  // empty id after it.
  nameless.erase("product_id");
  nameless["base_currency_id"] = "NID";
  products["products"].push_back(nameless);
  server_.Answer("GET /products", {.body = products.dump()});
  Start();

  std::vector<Symbol> symbols = *ex_->Symbols();
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<Symbol>{kTUSD, kBTC, kETH, Symbol("NEW", "USDC"), kSOL}));
  // Its empty maximum is no maximum.
  auto fitted = static_cast<Exchange&>(*ex_).PrepareOrder({.Symbol = Symbol("NEW", "USDC"),
                                                           .Side = exchutil::Side::kBuy,
                                                           .Quantity = Decimal::FromInt(99999),
                                                           .Price = Decimal::FromInt(1)});
  // The empty base_max_size was read as zero. Taken as a real limit, zero would leave no room for
  // a quantity of 99999.
  ASSERT_TRUE(fitted.has_value()) << fitted.error().Text();
  EXPECT_TRUE(deps_.Logged("skipped a product that cannot be read", "warn"));
  // The tickers of the readable products still come; an empty number is a
  // zero one.
  server_.Answer("GET /best_bid_ask",
                 {.body = R"({"pricebooks":[{"product_id":"NEW-USDC","bids":[],"asks":[]},)"
                          R"({"product_id":"ETH-USDC","bids":[],"asks":[]}]})"});
  Result<exchutil::TickerMap> tickers = ex_->Tickers(Context(), {});
  ASSERT_TRUE(tickers.has_value()) << tickers.error().Text();
  // Tickers needs both a product and a price book. The products reply still lists BTC and SOL, but
  // the books name only NEW and ETH, so two tickers come out. Empty bids and asks still count as a
  // book.
  EXPECT_EQ(tickers->size(), 2u);
  EXPECT_EQ(tickers->at(Symbol("NEW", "USDC")).Last, Decimal());
  EXPECT_EQ(tickers->at(kETH).Last, Decimal::FromInt(3000));
}

// A key that may read market data but not the account's orders.
TEST_F(CoinbaseExchangeTest, MarketDataOutlivesARefusedUserChannel) {
  // Set before Start, so that the very first subscription to the user channel is refused.
  server_.SetRefused("user", true);
  server_.Answer("GET /products/BTC-USDC/candles",
                 {.body = R"({"candles":[{"start":"1708336800","low":"1","high":"2",)"
                          R"("open":"1","close":"2","volume":"3"}]})"});
  deps_.clock = &clock_;
  Start();
  EXPECT_FALSE(ex_->Symbols()->empty());
  // 1708336800 is a whole hour (474538 times 3600), so the single candle in the reply lines up
  // with the 1hour interval.
  Result<std::vector<chartutil::Candle>> candles =
      ex_->Candles(Context(), {.Symbol = kBTC,
                               .Interval = *chartutil::ParseInterval("1hour"),
                               .EndTime = Time::FromUnix(1708336800),
                               .Limit = 1});
  ASSERT_TRUE(candles.has_value()) << candles.error().Text();
  // Waited for, because the refusal comes over the stream and not as the result of a call made
  // here.
  ASSERT_TRUE(deps_.WaitLogged("cannot subscribe to the user channel", "error"));
  EXPECT_TRUE(deps_.AnyRecordHolds("authentication failure"));
  // Asked again after each back-off (30 s, doubled per refusal), though
  // nothing else changes on its connection to start a run.
  auto asked = [&] {
    int n = 0;
    for (const auto& [msg, why] : server_.SubscriptionMessages(testing::Host::kUser)) {
      // Adds one for a subscribe message to the user channel and zero for anything else sent on
      // this connection.
      n += msg.value("channel", "") == "user" && msg.value("type", "") == "subscribe";
    }
    return n;
  };
  int before = asked();
  for (Duration wait : {30 * kSecond, 60 * kSecond}) {
    SCOPED_TRACE(FormatDuration(wait));
    // Waits until something sleeps up to exactly this deadline. Advancing earlier could move the
    // clock before the back-off began, and the deadline would then lie beyond the new time.
    ASSERT_TRUE(clock_.AwaitSleeper(clock_.SteadyNow() + wait));
    EXPECT_EQ(asked(), before);  // held back meanwhile
    clock_.Advance(wait);
    ASSERT_TRUE(testing::Eventually([&] { return asked() > before; }));
    before = asked();
  }

  // Market channels still come, on their own connection.
  auto& coinbase = static_cast<Exchange&>(*ex_);
  testing::Published published(*broker_);
  // A broker subscription is what makes the exchange want the trades of BTC; the callback does
  // nothing, as only the subscription state matters.
  auto sub = broker_->SubscribeTrade(kBTC, [](const Context&, const exchutil::Trade&) {});
  ASSERT_TRUE(testing::Eventually([&] {
    return coinbase.StreamSubscription("market_trades", kBTC) ==
           live::wsutil::SubState::kSubscribed;
  }));

  // Once the key may, the channel is held.
  server_.SetRefused("user", false);
  // Two refused retries have doubled the wait from 30 s to 60 s and then to 120 s. The retry after
  // this third wait is the first one the server accepts.
  ASSERT_TRUE(clock_.AwaitSleeper(clock_.SteadyNow() + 120 * kSecond));
  clock_.Advance(120 * kSecond);
  ASSERT_TRUE(testing::Eventually([&] {
    return coinbase.StreamSubscription("user", AllSymbols()) == live::wsutil::SubState::kSubscribed;
  }));
  EXPECT_EQ(server_.Stream(testing::Host::kUser).Accepted(), 1);  // on the same connection
  sub();
}

// Here products is an object where a list belongs. That spoils the whole reply, unlike a single
// odd entry, so Init has to return the error.
TEST_F(CoinbaseExchangeTest, InitFailsOnAnUnreadableProductListAndLeavesThePollsStopped) {
  server_.Answer("GET /products", {.body = R"({"products":{"oops":1}})"});
  ex_ = Make();
  // Init is called by hand because the error it returns is what is being checked.
  Error err = ex_->Init(Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid products payload"), std::string::npos) << err.Text();
  EXPECT_TRUE(deps_.Logged("invalid products payload", "error"));
  // No stream either.
  EXPECT_EQ(server_.Stream(testing::Host::kMarket).Accepted(), 0);
  EXPECT_EQ(server_.Stream(testing::Host::kUser).Accepted(), 0);
  // Close returns at once: nothing runs.
  EXPECT_FALSE(ex_->Close());
}

// Shows how an error text is built from a reply: the members of an object are joined in name
// order, another body is quoted as it is, and a body without content gives way to the status
// phrase.
TEST_F(CoinbaseExchangeTest, ErrorRepliesBecomeStatusErrors) {
  Start();
  struct Case {
    const char* name;
    Answer answer;
    int code;
    const char* text;
  } cases[] = {
      {"an object",
       {.status = 404, .body = R"({"error":"NOT_FOUND"})"},
       404,
       "coinbase: error - NOT_FOUND"},
      {"members in name order",
       {.status = 400, .body = R"({"message":"bad","error":"INVALID","details":[1]})"},
       400,
       "coinbase: details - [1], error - INVALID, message - bad"},
      {"an empty body", {.status = 400}, 400, "coinbase: Bad Request"},
      {"null", {.status = 400, .body = "null"}, 400, "coinbase: Bad Request"},
      {"an empty object", {.status = 400, .body = "{}"}, 400, "coinbase: Bad Request"},
      {"not JSON", {.status = 403, .body = "go away"}, 403, "coinbase: go away"},
      {"not an object", {.status = 400, .body = R"(["x"])"}, 400, R"(coinbase: ["x"])"},
      // Redirects are not followed: the token must not travel elsewhere.
      {"a redirect",
       {.status = 302, .header = {{"Location", "https://elsewhere.example/"}}},
       400,
       "coinbase: the server answered with a redirect (302)"},
      {"a server fault", {.status = 503}, 0, "service unavailable"},
  };
  // Each round replaces the reply for the same route, and Positions is simply the call that
  // reaches it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer("GET /accounts", c.answer);
    Result<exchutil::Positions> got = ex_->Positions(Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    // A code of zero in the table means that only the text is compared, as for the 503 reply.
    if (c.code != 0) {
      EXPECT_EQ(errutil::Code(got.error()), c.code);
    }
  }
  ExpectNoSecretsLeaked();
}

// Time runs from the 429 reply at 0 s: calls are refused at 1.5 s and at one nanosecond before 5
// s, and pass at exactly 5 s.
TEST_F(CoinbaseExchangeTest, RateLimitCoolsDownEveryRequestForFiveSeconds) {
  deps_.clock = &clock_;
  Start();
  // Forgets the requests of the sync, so that the check below can demand that no request for
  // /products was sent.
  server_.Clear();
  server_.Answer("GET /accounts", {.status = 429, .header = {{"Retry-After", "1"}}});
  // The recorder is not cleared, so this count marks where the entries of the cool-down begin.
  const auto before = deps_.metrics->Requests().size();
  EXPECT_TRUE(ex_->Positions(Context()).error().Is(exchutil::ErrCooldown));
  server_.Answer("GET /accounts", {.body = R"({"accounts":[]})"});
  // Refused without a request, for 5 s whatever Retry-After said.
  clock_.Advance(1500 * kMillisecond);
  for (int i = 0; i < 2; ++i) {
    Result<exchutil::Positions> refused = ex_->Positions(Context());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(errutil::Code(refused.error()), 429);
    EXPECT_EQ(refused.error().Text(), "exchange needs to cool down");
  }
  // Tickers uses other routes than Positions and is refused as well, so the cool-down holds for
  // the exchange and not for one path.
  EXPECT_TRUE(ex_->Tickers(Context(), {}).error().Is(exchutil::ErrCooldown));
  EXPECT_EQ(server_.Requests("GET /accounts").size(), 1u);
  EXPECT_TRUE(server_.Requests("GET /products").empty());
  std::vector<testing::Recorder::Request> counted = deps_.metrics->Requests();
  counted.erase(counted.begin(), counted.begin() + static_cast<long>(before));
  ASSERT_GE(counted.size(), 3u);
  // The first entry is the request that met the 429 and the second was refused without being sent;
  // both are counted alike.
  EXPECT_EQ(counted[0], (testing::Recorder::Request{"/accounts", "GET", true, false}));
  EXPECT_EQ(counted[1], (testing::Recorder::Request{"/accounts", "GET", true, false}));

  // 1.5 s have passed already, so this lands one nanosecond short of the 5 s.
  clock_.Advance(3500 * kMillisecond - kNanosecond);
  EXPECT_TRUE(ex_->Positions(Context()).error().Is(exchutil::ErrCooldown));
  clock_.Advance(kNanosecond);
  EXPECT_TRUE(ex_->Positions(Context()).has_value());
  // The request that met the 429 and the one just made; the refused calls in between reached no
  // server.
  EXPECT_EQ(server_.Requests("GET /accounts").size(), 2u);
}

}  // namespace
}  // namespace qv::coinbase
