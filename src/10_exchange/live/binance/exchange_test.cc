/*
 * Drives a Binance connector through its public calls against a scripted server, then checks both
 * ends: what the caller got back and which requests the server recorded. A test scripts replies by
 * route, builds a connector, usually brings it up with Init, makes the call and reads the recorded
 * requests, log records and metrics. Clearing the server drops the recorded requests but keeps the
 * scripted replies, so replies may be set before the connector is brought up, and counts start
 * afresh between steps. Many checks are about requests that must not happen: repeated orders,
 * calls refused locally, calls made during a cool-down.
 */
#include "10_exchange/live/binance/exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "02_util/errutil/status_error.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/drop_proxy.h"
#include "06_records/exchutil/broker.h"
#include "10_exchange/live/binance/test_util.h"

namespace qv::binance {
namespace {

using asset::Symbol;
using testing::Answer;
using testing::Recorder;
using testing::Seen;
using Json = nlohmann::json;

using testing::kKey;
using testing::kSecret;

using testing::kBTC;
using testing::kETH;

using testing::D;

// GoogleTest builds a new fixture object for each test, so recorded requests, logs and metrics
// don't carry over from one test to the next. Within a test they are shared by every connector it
// makes. The connectors are held by locals of the test body, which lets go of them before server_
// and deps_ are destroyed.
class BinanceExchangeTest : public ::testing::Test {
 protected:
  // A connector whose rules are synchronised, without a stream.
  std::shared_ptr<Exchange> Make(std::string secret = kSecret) {
    // The config points the connector at server_ with the given secret. Passing a secret other
    // than kSecret is how a test obtains signatures that server_ refuses.
    Config c = testing::ConfigFor(server_, kKey, std::move(secret));
    auto ex = c.Produce(deps_.For(nullptr));
    EXPECT_TRUE(ex.has_value());
    // Produce hands back a pointer to a more general type. The cast is unchecked and holds because
    // this Config produces the Exchange under test. Symbols() stays empty until the caller runs
    // Init.
    return std::static_pointer_cast<Exchange>(*ex);
  }
  std::shared_ptr<Exchange> Ready() {
    auto ex = Make();
    Error err = ex->Init(Context());
    EXPECT_FALSE(err) << err.Text();
    // The account stream subscribes on its own task: let it be done, so
    // that what follows sees only its own requests.
    for (int i = 0; i < 1000 && server_.Subscriptions() < 1; ++i) {
      // At most 1000 waits of 10 ms, about 10 s in all. The expectation after the loop turns a
      // subscription that never came into a failed test instead of a hang.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(server_.Subscriptions(), 1);
    // Init has already asked for the clock and the exchange information. Dropping those requests
    // lets Only() and the totals count just what the test does next. Replies scripted before
    // Ready() stay in force.
    server_.Clear();
    return ex;
  }

  // The one request of a route, once the operation has returned.
  Seen Only(const std::string& route) {
    // The size check doesn't stop the test, so an empty list has to be handled: the caller then
    // gets a blank Seen and its own checks fail, instead of an element being read out of bounds.
    // With several requests the first is returned, after the failure is reported.
    std::vector<Seen> seen = server_.Requests(route);
    EXPECT_EQ(seen.size(), 1u) << route;
    return seen.empty() ? Seen{} : seen[0];
  }

  // The query of a signed request without "recvWindow", "timestamp" and
  // "signature".
  static std::string Fixed(const Seen& s) {
    std::string out;
    // A view into s.query, which outlives the loop; only the parts that are kept get copied.
    std::string_view rest = s.query;
    while (!rest.empty()) {
      std::string_view part = rest.substr(0, rest.find('&'));
      // Steps over the part and its '&'. The last part has no '&' after it, so the length is
      // capped: for "a=1&b=2" the first round removes 4 characters, the second min(3, 4) = 3, and
      // the loop ends.
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
      // The timestamp and signature differ on each run and are dropped whatever their value. The
      // window is dropped only when it is exactly 5000, so a request with another window keeps it
      // here and fails the comparison in the test.
      if (part.starts_with("timestamp=") || part.starts_with("signature=") ||
          part == "recvWindow=5000") {
        continue;
      }
      // The separator is written before a part and only once something has been kept, so dropped
      // parts leave no stray '&' at the start, in the middle or at the end. The kept parts stay in
      // the order they were sent, which lets tests check that order too.
      if (!out.empty()) out += '&';
      out += part;
    }
    return out;
  }

  // Looks in both places where a credential could surface: the error's text and the records
  // captured by deps_. The records are those of the whole test so far, not just of the call that
  // failed.
  void ExpectNoSecretsLeaked(const Error& err) {
    for (const std::string& s : {std::string(kKey), std::string(kSecret)}) {
      EXPECT_EQ(err.Text().find(s), std::string::npos) << err.Text();
      EXPECT_FALSE(deps_.AnyRecordHolds(s)) << s;
    }
  }

  // Holds the same key and secret that Make() uses by default, so a default connector's signatures
  // verify.
  testing::Server server_{kKey, kSecret};
  // Metrics and log records pile up over the whole test. A check that concerns one step must clear
  // the sink first or look at the newest entries.
  testing::Deps deps_;
};

// Brings a connector up twice. The first Init must load the rules and open both streams; the
// second must merge new rules into the old ones and leave the open streams alone.
TEST_F(BinanceExchangeTest, InitSyncsTheTradingRulesAndOpensTheStreams) {
  auto ex = Make();
  // Before Init there are no rules, so no symbol is known, while the traits and intervals are
  // fixed properties that can be asked for at once.
  EXPECT_TRUE(ex->Symbols()->empty());
  EXPECT_EQ(ex->Traits(), (exchutil::Traits{.MaxCandles = 1000,
                                            .TradesInsteadOfCandles = false,
                                            .CandleTTL = 40 * kSecond,
                                            .TickerTTL = 40 * kSecond,
                                            .PositionTTL = 60 * kSecond,
                                            .AccountInfoTTL = 60 * kSecond}));
  EXPECT_EQ(ex->Intervals()->size(), 14u);

  ASSERT_FALSE(ex->Init(Context()));
  std::vector<Symbol> symbols = *ex->Symbols();
  // Compared as sets, since the order in which Symbols() lists them is not part of the contract.
  EXPECT_EQ(std::set<Symbol>(symbols.begin(), symbols.end()), (std::set<Symbol>{kBTC, kETH}));
  // Unsigned, without a query, and still keyed.
  Seen info = Only("GET /exchangeInfo");
  EXPECT_EQ(info.query, "");
  EXPECT_EQ(info.header.Get("X-MBX-APIKEY"), kKey);
  EXPECT_EQ(info.header.Get("Accept"), "application/json");
  EXPECT_EQ(info.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // Binance's clock first; no listen key: the market stream and the
  // WebSocket API carry the streams.
  Only("GET /time");
  EXPECT_TRUE(server_.Requests("POST /userDataStream").empty());
  ASSERT_TRUE(server_.Stream().WaitAccepted(1));
  ASSERT_TRUE(server_.APIStream().WaitAccepted(1));
  // The vector is compared in order, which pins the clock reading ahead of the exchange
  // information. The first flag is true for calls refused during a cool-down, as
  // RateLimitRepliesCoolDown shows, so it is false for both requests here.
  EXPECT_EQ(deps_.metrics->Requests(),
            (std::vector<Recorder::Request>{{"/time", "GET", false, true},
                                            {"/exchangeInfo", "GET", false, true}}));
  EXPECT_EQ(deps_.metrics->Timed(), 2);
  EXPECT_FALSE(deps_.Logged("exchange information lists no symbol this connector can trade"));

  // Another synchronisation adds and overwrites, and removes nothing.
  server_.Answer("GET /exchangeInfo",
                 {.body = R"({"symbols":[{"symbol":"SOLBTC","baseAsset":"SOL","quoteAsset":"BTC",)"
                          R"("isSpotTradingAllowed":true,"orderTypes":["LIMIT","LIMIT_MAKER"],)"
                          R"("permissions":["SPOT"]}]})"});
  ASSERT_FALSE(ex->Init(Context()));
  // The second reply names only SOLBTC, yet three symbols are known afterwards: the two from the
  // first Init plus the new one. A symbol missing from a later reply therefore keeps its rules.
  EXPECT_EQ(ex->Symbols()->size(), 3u);
  EXPECT_EQ(server_.Stream().Accepted(), 1);  // the streams stay as they are
  EXPECT_EQ(server_.APIStream().Accepted(), 1);
  // Closing twice must succeed both times, so an owner need not track whether the connector has
  // been closed already.
  EXPECT_FALSE(ex->Close());
  EXPECT_FALSE(ex->Close());
}

// Init has to read the exchange information before it opens a stream. Otherwise a connector that
// failed to start would leave connections behind.
TEST_F(BinanceExchangeTest, AFailedSyncFailsInitBeforeTheStream) {
  struct Case {
    const char* name;
    Answer answer;
    std::string text;
  };
  // Three ways to fail: an error reply from Binance, whose message is passed on behind "binance:
  // "; a reply with "symbols" as an object instead of an array; and one symbol with a filter that
  // can't be read, which fails the whole reply rather than skipping that symbol.
  const Case cases[] = {
      {"refused",
       {.status = 403, .body = R"({"code":-2014,"msg":"API-key format invalid."})"},
       "binance: API-key format invalid."},
      {"unreadable",
       {.body = R"({"symbols":{}})"},
       "invalid exchange info payload: invalid symbols"},
      {"bad filter",
       {.body = R"({"symbols":[{"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT",)"
                R"("isSpotTradingAllowed":true,"orderTypes":["LIMIT","LIMIT_MAKER"],)"
                R"("permissions":["SPOT"],"filters":[{"filterType":1}]}]})"},
       "invalid exchange info payload: invalid filterType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer("GET /exchangeInfo", c.answer);
    // A new connector for each case, so the empty symbol list checked below can't be the result of
    // an earlier round.
    auto ex = Make();
    Error err = ex->Init(Context());
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(ex->Symbols()->empty());
    EXPECT_FALSE(ex->Close());  // nothing was set up
  }
  // Both counters belong to server_ and span all the cases, so a single zero after the loop covers
  // every failed Init.
  EXPECT_EQ(server_.Stream().Accepted(), 0);
  EXPECT_EQ(server_.APIStream().Accepted(), 0);
  EXPECT_TRUE(deps_.Logged("invalid exchange info payload", "error"));
}

TEST_F(BinanceExchangeTest, SignedRequestsCarryTimestampAndSignatureLast) {
  server_.Answer("DELETE /order", {.body = "{}"});
  auto ex = Ready();
  // Read before the call, so the timestamp must fall between this moment and the check after it,
  // with 1000 ms of tolerance on either side.
  const int64_t before = Now().UnixMilli();
  // The id holds a space and an '&' on purpose. Sent unescaped, the '&' would split the query into
  // another parameter; escaped, it travels as "28+%26+x" and the server decodes it back to the
  // same text.
  ASSERT_FALSE(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "28 & x"}));
  Seen s = Only("DELETE /order");
  EXPECT_TRUE(s.signed_ok);  // the stand-in checked the signature over the text before it
  // rfind with position 0 tests for a prefix. The keys are in alphabetical order, and the
  // timestamp's value is left out because it changes on each run.
  EXPECT_EQ(s.query.rfind("orderId=28+%26+x&recvWindow=5000&symbol=BTCUSDT&timestamp=", 0), 0u)
      << s.query;
  const std::size_t sig = s.query.find("&signature=");
  ASSERT_NE(sig, std::string::npos);
  // The signature is an HMAC-SHA256 written as 64 hex digits. From "&signature=" to the end there
  // must be 11 + 64 = 75 characters, so a parameter placed after the signature would make the
  // length wrong.
  EXPECT_EQ(s.query.size() - sig, std::string("&signature=").size() + 64);
  // Now, on Binance's clock as read at Init: the stand-in's, give or take
  // the reading's error (half a round trip).
  const int64_t stamp = std::stoll(s.Params()["timestamp"].at(0));
  EXPECT_GE(stamp, before - 1000);
  EXPECT_LE(stamp, Now().UnixMilli() + 1000);
  EXPECT_EQ(s.Params()["orderId"], std::vector<std::string>{"28 & x"});  // as given

  // A wrong secret is refused by the stand-in, as by Binance.
  auto wrong = Make("not-the-secret");
  // This connector never ran Init. Cancelling needs neither trading rules nor an earlier clock
  // reading, so the request still goes out and it is the signature that gets refused.
  Error err = wrong->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
  EXPECT_EQ(errutil::Code(err), 400);
  EXPECT_EQ(err.Text(), "binance: Signature for this request is not valid.");
  ExpectNoSecretsLeaked(err);
}

TEST_F(BinanceExchangeTest, InitThatKeepsNoSymbolSaysSo) {
  // Listed, but not for spot trading by any permission set.
  server_.Answer(
      "GET /exchangeInfo",
      {.body = R"({"symbols":[{"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT",)"
               R"("isSpotTradingAllowed":true,"orderTypes":["LIMIT","LIMIT_MAKER"],)"
               R"("permissions":[],"permissionSets":[["MARGIN"]]}]})"});
  auto ex = Make();
  // Init succeeds even though nothing can be traded; the only signs are the empty symbol list and
  // the logged error. The entry is turned down for its permissions, although it claims spot
  // trading is allowed and lists the limit order types.
  ASSERT_FALSE(ex->Init(Context()));
  EXPECT_TRUE(ex->Symbols()->empty());
  EXPECT_TRUE(
      deps_.Logged("exchange information lists no symbol this connector can trade", "error"));
  EXPECT_FALSE(ex->Close());
}

// The connector keeps a correction between its own clock and Binance's. The steps build on each
// other: each leaves a correction behind that the next clock shift makes wrong, so their order
// matters.
TEST_F(BinanceExchangeTest, SignedTimestampsFollowBinancesClock) {
  server_.Answer("DELETE /order", {.body = "{}"});
  server_.Answer("POST /order",
                 {.body = R"({"symbol":"BTCUSDT","orderId":7,"price":"100","origQty":"1",)"
                          R"("executedQty":"0","status":"NEW","side":"BUY"})"});
  // Our clock is 2 s ahead of Binance's: read at Init, every signed
  // timestamp is corrected.
  server_.SetClockOffset(-2 * kSecond);
  auto ex = Ready();
  ASSERT_FALSE(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}));
  Seen cancel = Only("DELETE /order");
  EXPECT_TRUE(cancel.signed_ok);
  EXPECT_EQ(cancel.Params()["recvWindow"], std::vector<std::string>{"5000"});

  // Binance's clock moved on (ours is now 10 s behind): the refusal reads
  // the clock again and the request goes out once more.
  server_.Clear();
  server_.SetClockOffset(10 * kSecond);
  // The correction from Init is still -2 s while the server is now 10 s ahead, so the first
  // timestamp is 12 s old, outside the 5000 ms window. The caller sees only the success of the
  // second attempt.
  ASSERT_FALSE(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}));
  std::vector<Seen> cancels = server_.Requests("DELETE /order");
  // Fatal, because the next lines index both entries. The first attempt must be the refused one
  // and the second the accepted one, with a single clock reading to account for the change.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_FALSE(cancels[0].signed_ok);
  EXPECT_TRUE(cancels[1].signed_ok);
  EXPECT_EQ(server_.Requests("GET /time").size(), 1u);

  // A placement is never sent twice; the clock is read for the next one.
  server_.Clear();
  server_.SetClockOffset(-5 * kSecond);
  const exchutil::PlaceOrderOptions order{
      .Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("1"), .Price = D("100")};
  // The last reading left a correction of +10 s and the server is now 5 s behind, so the order is
  // stamped 15 s ahead and refused. Unlike a cancellation, the placement is not repeated: its
  // error goes to the caller, who decides whether to order again.
  auto placed = ex->PlaceOrder(Context(), order);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(errutil::Code(placed.error()), 400);
  EXPECT_EQ(placed.error().Text(),
            "binance: Timestamp for this request was 1000ms ahead of the server's time.");
  EXPECT_EQ(server_.Requests("POST /order").size(), 1u);
  EXPECT_EQ(server_.Requests("GET /time").size(), 1u);
  ASSERT_TRUE(ex->PlaceOrder(Context(), order).has_value());
  // One refused and one accepted placement, each sent by its own PlaceOrder call. The second
  // passes because the refusal of the first had already renewed the correction.
  EXPECT_EQ(server_.Requests("POST /order").size(), 2u);

  // Once only: a request still refused after the new reading fails.
  server_.Clear();
  server_.Answer("DELETE /order",
                 {.status = 400, .body = R"({"code":-1021,"msg":"Timestamp outside."})"});
  // Here the reply is fixed, so a new correction can't help. Two cancellations and one reading
  // show that the retry is bounded and can't loop while Binance keeps refusing.
  EXPECT_EQ(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}).Text(),
            "binance: Timestamp outside.");
  EXPECT_EQ(server_.Requests("DELETE /order").size(), 2u);
  EXPECT_EQ(server_.Requests("GET /time").size(), 1u);
  // Another refusal reads no clock and goes out once.
  server_.Clear();
  server_.Answer("DELETE /order",
                 {.status = 400, .body = R"({"code":-2011,"msg":"Unknown order sent."})"});
  EXPECT_TRUE(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}));
  // Counts requests of every route, so this rules out a clock reading as well as a second
  // cancellation. Only the timestamp refusal starts the reread.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(ex->Close());
}

TEST_F(BinanceExchangeTest, MarketDataAndOrdersSpeakTheProtocol) {
  // The second row has seven fields instead of twelve and is still accepted: the open time, four
  // prices and the volume are enough. Rows with five are refused in
  // UndecodableRepliesAreInternalErrors.
  server_.Answer("GET /klines",
                 {.body = R"([[1499040000000,"0.01634790","0.80000000","0.01575800","0.01577100",)"
                          R"("148976.11427815",1499644799999,"2434.19055334",308,"1756.87402397",)"
                          R"("28.46694368","0"],[1499043600000,"1","2","0.5","1.5","10",0]])"});
  server_.Answer(
      "GET /account",
      {.body = R"({"makerCommission":15,"balances":[{"asset":"BTC","free":"4723846.89208129",)"
               R"("locked":"0.00000000"},{"asset":"LTC","free":"0.00000000","locked":"1"},)"
               R"({"asset":"BTC","free":"0.5","locked":"0"}]})"});
  server_.Answer("GET /openOrders",
                 {.body = R"([{"symbol":"BTCUSDT","orderId":28,"price":"0.1","origQty":"1.0",)"
                          R"("executedQty":"0.2","side":"BUY"},{"symbol":"BTCUSDT","orderId":29,)"
                          R"("price":"0.3","origQty":"2","executedQty":"0","side":"SELL"}])"});
  // The order id is 2^63 - 1, the largest signed 64-bit value. Passing through a double would
  // change it to 9223372036854775808, so the check on the returned ID shows that it is kept
  // exactly.
  server_.Answer(
      "POST /order",
      {.body = R"({"symbol":"BTCUSDT","orderId":9223372036854775807,"price":"100.05000000",)"
               R"("origQty":"0.12300000","executedQty":"0.00000000","status":"NEW",)"
               R"("type":"LIMIT","side":"BUY"})"});
  auto ex = Ready();

  // Candles: the interval's code, the end time in milliseconds when set.
  const exchutil::CandleOptions candles{.Symbol = kBTC,
                                        .Interval = chartutil::Interval("1month"),
                                        .EndTime = Time::FromUnixMilli(1499043600123),
                                        .Limit = 2};
  auto got = ex->Candles(Context(), candles);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].OpenedAt, Time::FromUnixMilli(1499040000000));
  EXPECT_EQ((*got)[0].High, D("0.8"));
  EXPECT_EQ((*got)[1].Close, D("1.5"));
  // "1M" must be a capital M, since "1m" is Binance's code for one minute. The end time keeps its
  // last three digits, 123, so it is not cut to whole seconds on the way.
  EXPECT_EQ(Only("GET /klines").query, "endTime=1499043600123&interval=1M&limit=2&symbol=BTCUSDT");
  server_.Clear();
  exchutil::CandleOptions open_end = candles;
  // A default Time means no end time, and the parameter is then left out altogether instead of
  // being sent as some zero value.
  open_end.EndTime = Time();
  open_end.Interval = chartutil::Interval("4hours");
  ASSERT_TRUE(ex->Candles(Context(), open_end).has_value());
  EXPECT_EQ(Only("GET /klines").query, "interval=4h&limit=2&symbol=BTCUSDT");
  server_.Clear();
  open_end.Interval = chartutil::Interval("1year");
  // An interval without a Binance code is refused locally; the empty request list below confirms
  // that nothing was asked.
  EXPECT_EQ(ex->Candles(Context(), open_end).error(), chartutil::ErrInvalidInterval);
  EXPECT_TRUE(server_.Requests().empty());

  // Positions: every balance, its free quantity; a later duplicate wins.
  auto positions = ex->Positions(Context());
  ASSERT_TRUE(positions.has_value()) << positions.error().Text();
  // BTC is listed twice and ends at 0.5, neither the first amount nor a sum. LTC has nothing free
  // but 1 locked; it stays in the result with 0, so a zero quantity doesn't mean the asset is
  // missing.
  EXPECT_EQ(*positions, (exchutil::Positions{{"BTC", {D("0.5")}}, {"LTC", {D("0")}}}));
  Seen account = Only("GET /account");
  EXPECT_TRUE(account.signed_ok);
  EXPECT_EQ(Fixed(account), "");
  // A Binance account has no single cash account.
  EXPECT_EQ(ex->AccountInfo(Context()).error(), ErrNoCashAccount);
  // Still just the request made by Positions, so AccountInfo returned its error without contacting
  // Binance.
  EXPECT_EQ(server_.Requests().size(), 1u);

  // Open orders of one side.
  auto sells = ex->Orders(
      Context(),
      {.Symbol = kBTC, .Side = exchutil::Side::kSell, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_TRUE(sells.has_value()) << sells.error().Text();
  EXPECT_EQ(*sells, (std::vector<exchutil::Order>{{.ID = "29",
                                                   .Side = exchutil::Side::kSell,
                                                   .TotalQuantity = D("2"),
                                                   .FilledQuantity = D("0"),
                                                   .Price = D("0.3")}}));
  // The request names the symbol but no side. The reply holds a buy and a sell, and the connector
  // itself drops the buy before it returns.
  EXPECT_EQ(Fixed(Only("GET /openOrders")), "symbol=BTCUSDT");
  auto both = ex->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Side, exchutil::Side::kBuy);
  server_.Clear();
  // Only open orders can be listed. Asking for filled ones, or giving no status, is refused before
  // a request, so a caller can't mistake a list of open orders for something wider.
  for (std::optional<exchutil::OrderStatus> status :
       {std::optional(exchutil::OrderStatus::kFilled), std::optional<exchutil::OrderStatus>()}) {
    EXPECT_EQ(ex->Orders(Context(), {.Symbol = kBTC, .Status = status}).error(),
              exchutil::ErrInvalidOrderStatus);
  }
  EXPECT_TRUE(server_.Requests().empty());

  // A limit order, rounded by the rules before it goes out.
  auto placed = ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                           .Side = exchutil::Side::kBuy,
                                           .Quantity = D("0.123456789"),
                                           .Price = D("100.054"),
                                           .Manual = true});
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  // The result comes from Binance's reply, not from what was sent: the request carries a quantity
  // of 0.12345, the reply says 0.123, and 0.123 is returned.
  EXPECT_EQ(*placed, (exchutil::Order{.ID = "9223372036854775807",
                                      .Side = exchutil::Side::kBuy,
                                      .TotalQuantity = D("0.123"),
                                      .FilledQuantity = D("0"),
                                      .Price = D("100.05")}));
  Seen post = Only("POST /order");
  EXPECT_TRUE(post.signed_ok);
  // The quantity is cut, not rounded to the nearest step: 0.123456789 becomes 0.12345, where
  // rounding would give 0.12346. The order thus never exceeds what was asked. The price 100.054
  // becomes 100.05.
  EXPECT_EQ(Fixed(post),
            "price=100.05&quantity=0.12345&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT");
  // "timestamp" takes its place among the keys; "signature" comes last.
  EXPECT_NE(post.query.find("&timeInForce=GTC&timestamp="), std::string::npos) << post.query;
  EXPECT_LT(post.query.find("&type=LIMIT&signature="), post.query.size()) << post.query;
  server_.Clear();
  // Refused before a request: a symbol without rules, a failed check.
  EXPECT_EQ(ex->PlaceOrder(Context(), {.Symbol = Symbol("BNB", "BTC"),
                                       .Side = exchutil::Side::kBuy,
                                       .Quantity = D("1"),
                                       .Price = D("1")})
                .error(),
            asset::ErrInvalidSymbol);
  // Worth 0.0001 * 100 = 0.01 in the quote asset, below the symbol's minimum order value.
  EXPECT_EQ(ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                       .Side = exchutil::Side::kSell,
                                       .Quantity = D("0.0001"),
                                       .Price = D("100")})
                .error(),
            ErrNotionalTooLow);
  // Above the NOTIONAL filter's maximum (9000000), within every other bound.
  EXPECT_EQ(ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                       .Side = exchutil::Side::kBuy,
                                       .Quantity = D("1000"),
                                       .Price = D("10000")})
                .error(),
            ErrNotionalTooHigh);
  EXPECT_TRUE(server_.Requests().empty());
}

// Lets a caller find out what became of a placement whose reply was lost: it sends its own id with
// the order and can ask about that id later. Both directions are covered, the lookup and the
// placement.
TEST_F(BinanceExchangeTest, OrdersAreFoundAgainByOurClientOrderID) {
  auto ex = Ready();
  struct Case {
    const char* status;
    exchutil::OrderStatus want;
  };
  for (const Case& c : {Case{"NEW", exchutil::OrderStatus::kOpen},
                        Case{"PARTIALLY_FILLED", exchutil::OrderStatus::kPartiallyFilled},
                        Case{"FILLED", exchutil::OrderStatus::kFilled},
                        Case{"CANCELED", exchutil::OrderStatus::kCancelled},
                        Case{"EXPIRED", exchutil::OrderStatus::kCancelled}}) {
    SCOPED_TRACE(c.status);
    server_.Answer("GET /order",
                   {.body = std::string(R"({"symbol":"BTCUSDT","orderId":7,"clientOrderId":"c-1",)"
                                        R"("price":"100","origQty":"1","executedQty":"0.5",)"
                                        R"("side":"BUY","status":")") +
                            c.status + "\"}"});
    auto got = ex->OrderByClientID(Context(), kBTC, "c-1", Time());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The executed part is 0.5 in every round, even for NEW and FILLED, so the state must come
    // from the status text and not be worked out from the quantities.
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->order.ID, "7");
    EXPECT_EQ(got->order.Side, exchutil::Side::kBuy);
    EXPECT_EQ(got->order.FilledQuantity, D("0.5"));
  }
  std::vector<Seen> asked = server_.Requests("GET /order");
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().signed_ok);
  // The loop doesn't clear the server, so its requests have added up; the last one stands for all
  // of them.
  EXPECT_EQ(Fixed(asked.back()), "origClientOrderId=c-1&symbol=BTCUSDT");

  // Binance's answer for an id it never saw: never placed.
  server_.Answer("GET /order",
                 {.status = 400, .body = R"({"code":-2013,"msg":"Order does not exist."})"});
  // This one refusal gets an error of its own, so a caller can tell "never placed" from a lookup
  // that failed and may be tried again.
  EXPECT_EQ(ex->OrderByClientID(Context(), kBTC, "c-2", Time()).error(), exchutil::ErrNoSuchOrder);

  // The placement carries the id.
  server_.Answer("POST /order",
                 {.body = R"({"symbol":"BTCUSDT","orderId":8,"price":"100","origQty":"1",)"
                          R"("executedQty":"0","status":"NEW","side":"BUY"})"});
  server_.Clear();
  ASSERT_TRUE(ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                         .Side = exchutil::Side::kBuy,
                                         .Quantity = D("1"),
                                         .Price = D("100"),
                                         .client_order_id = "c-3"})
                  .has_value());
  // The '&' after the id shows that it ends there and that nothing was appended to it.
  EXPECT_NE(Fixed(Only("POST /order")).find("newClientOrderId=c-3&"), std::string::npos);
}

// Binance acts on an order or a cancellation and the connection dies before
// its reply. The reads before it left a kept-alive connection, which
// libcurl would take and, once it died, send the request again on a fresh
// one: each request reaches Binance once and fails.
TEST_F(BinanceExchangeTest, AnOrderIsNeverSentTwiceWhenItsConnectionDies) {
  server_.Answer("POST /order",
                 {.body = R"({"symbol":"BTCUSDT","orderId":8,"price":"100","origQty":"1",)"
                          R"("executedQty":"0","status":"NEW","side":"BUY"})"});
  server_.Answer("DELETE /order", {.body = "{}"});
  httpclient::testing::DropProxy proxy(server_.RESTURL());
  // Only requests other than GET lose their connection, so Init can finish through the proxy and
  // leave the reused connection that this test depends on.
  proxy.DropWhen([](const httpclient::testing::DropProxy::Seen& s) { return s.method != "GET"; });
  Config c = testing::ConfigFor(server_, kKey, kSecret);
  // Has to be set before Produce, which is why the connector isn't built by Make(). Only the REST
  // address goes through the proxy.
  c.Options.RESTURL = proxy.Via(server_.RESTURL());
  auto produced = c.Produce(deps_.For(nullptr));
  ASSERT_TRUE(produced.has_value());
  auto ex = *produced;
  ASSERT_FALSE(ex->Init(Context()));

  auto placed = ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                           .Side = exchutil::Side::kBuy,
                                           .Quantity = D("1"),
                                           .Price = D("100"),
                                           .client_order_id = "c-1"});
  EXPECT_FALSE(placed.has_value());
  // The count is taken at server_, behind the proxy. It is one and not zero: the order arrived
  // although the caller got an error, so a failed placement does not prove that no order exists.
  EXPECT_EQ(server_.Requests("POST /order").size(), 1u);
  EXPECT_TRUE(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "8"}));
  EXPECT_EQ(server_.Requests("DELETE /order").size(), 1u);
  EXPECT_FALSE(ex->Close());
}

// What order tracking asks of a record that left the open list: the
// order's final state, today's statuses, with the executed part.
TEST_F(BinanceExchangeTest, OrdersAreLookedUpByTheirID) {
  auto ex = Ready();
  struct Case {
    const char* status;
    std::optional<exchutil::OrderStatus> want;  // none: the lookup fails
  };
  // A pending cancellation still counts as open. Rejected and both kinds of expired orders count
  // as cancelled, since none of them can trade any more. A status the connector doesn't know has
  // no mapping and must fail.
  for (const Case& c : {Case{"NEW", exchutil::OrderStatus::kOpen},
                        Case{"PENDING_CANCEL", exchutil::OrderStatus::kOpen},
                        Case{"PARTIALLY_FILLED", exchutil::OrderStatus::kPartiallyFilled},
                        Case{"FILLED", exchutil::OrderStatus::kFilled},
                        Case{"CANCELED", exchutil::OrderStatus::kCancelled},
                        Case{"REJECTED", exchutil::OrderStatus::kCancelled},
                        Case{"EXPIRED", exchutil::OrderStatus::kCancelled},
                        Case{"EXPIRED_IN_MATCH", exchutil::OrderStatus::kCancelled},
                        Case{"SOMETHING_NEW", std::nullopt}}) {
    SCOPED_TRACE(c.status);
    // Needed in each round, as Only() below demands exactly one lookup.
    server_.Clear();
    server_.Answer("GET /order",
                   {.body = std::string(R"({"symbol":"BTCUSDT","orderId":7,"orderListId":-1,)"
                                        R"("clientOrderId":"c-1","price":"100.00000000",)"
                                        R"("origQty":"1.00000000","executedQty":"0.30000000",)"
                                        R"("cummulativeQuoteQty":"30.00000000","status":")") +
                            c.status +
                            R"(","timeInForce":"GTC","type":"LIMIT","side":"SELL",)"
                            R"("stopPrice":"0.00000000","time":1499827319559,)"
                            R"("updateTime":1499827319559,"isWorking":true,)"
                            R"("origQuoteOrderQty":"0.00000000"})"});
    auto got = ex->OrderByID(Context(), kBTC, "7");
    EXPECT_EQ(Fixed(Only("GET /order")), "orderId=7&symbol=BTCUSDT");
    EXPECT_TRUE(server_.Requests("GET /order").back().signed_ok);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      // An unknown status becomes an internal error, because guessing a state could close or keep
      // an order wrongly in the caller's books.
      EXPECT_EQ(errutil::Code(got.error()), 500) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->order.ID, "7");
    EXPECT_EQ(got->order.Side, exchutil::Side::kSell);
    EXPECT_EQ(got->order.TotalQuantity, D("1"));
    // Expected for every known status, cancelled ones included: an order that ended early may have
    // been filled in part, and that part must not be lost.
    EXPECT_EQ(got->order.FilledQuantity, D("0.3"));
  }

  // A reply about another order (or none named) is no answer about this one.
  for (const char* other : {R"("orderId":8,)", ""}) {
    SCOPED_TRACE(other);
    server_.Answer("GET /order", {.body = std::string(R"({"symbol":"BTCUSDT",)") + other +
                                          R"("clientOrderId":"c-1","price":"100","origQty":"1",)"
                                          R"("executedQty":"1","status":"FILLED","side":"SELL"})"});
    auto wrong = ex->OrderByID(Context(), kBTC, "7");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(errutil::Code(wrong.error()), 500) << wrong.error().Text();
  }
  server_.Answer("GET /order",
                 {.body = R"({"symbol":"BTCUSDT","orderId":7,"clientOrderId":"c-other",)"
                          R"("price":"100","origQty":"1","executedQty":"1","status":"FILLED",)"
                          R"("side":"SELL"})"});
  // The same check for lookups by client id: the numeric id is fine here, but the reply names
  // another client id.
  auto wrong = ex->OrderByClientID(Context(), kBTC, "c-1", Time());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find(R"(about order "c-other", not "c-1")"), std::string::npos)
      << wrong.error().Text();

  // Binance has no such order: not a fill, not a failure of the request.
  server_.Answer("GET /order",
                 {.status = 400, .body = R"({"code":-2013,"msg":"Order does not exist."})"});
  // The same refusal code as for a client id, but a different error value, so callers must compare
  // against the one that belongs to the lookup they used.
  EXPECT_EQ(ex->OrderByID(Context(), kBTC, "8").error(), exchutil::ErrNoSuchOrderID);
  // Any other refusal is passed on as it is.
  server_.Answer("GET /order", {.status = 400, .body = R"({"code":-1100,"msg":"Illegal chars"})"});
  auto refused = ex->OrderByID(Context(), kBTC, "8");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errutil::Code(refused.error()), 400);
  EXPECT_NE(refused.error().Text().find("Illegal chars"), std::string::npos);
}

TEST_F(BinanceExchangeTest, TickersOneByOneOrAllAtOnce) {
  auto ex = Ready();
  const Symbol both[] = {kBTC, kETH};
  auto two = ex->Tickers(Context(), both);
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  const chartutil::Ticker& btc = two->at(kBTC);
  EXPECT_EQ(btc.Last, D("100"));
  EXPECT_EQ(btc.Bid, D("99"));
  EXPECT_EQ(btc.Ask, D("101"));
  EXPECT_EQ(btc.Change, D("-1.5"));
  EXPECT_EQ(btc.PercentChange, D("-0.75"));
  EXPECT_EQ(btc.Volume, D("1234.5"));
  EXPECT_EQ(btc.Status, chartutil::TickerStatusFull);
  // A multiset, because the order in which the two requests arrive doesn't matter while a
  // duplicate must still be noticed.
  std::multiset<std::string> queries;
  for (const Seen& s : server_.Requests("GET /ticker/24hr")) queries.insert(s.query);
  EXPECT_EQ(queries, (std::multiset<std::string>{"symbol=BTCUSDT", "symbol=ETHUSDT"}));

  // None, or 40 and more: one request, every known symbol's ticker.
  std::vector<Symbol> many(40, kBTC);
  for (std::span<const Symbol> asked : {std::span<const Symbol>(), std::span<const Symbol>(many)}) {
    server_.Clear();
    auto all = ex->Tickers(Context(), asked);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    EXPECT_EQ(Only("GET /ticker/24hr").query, "");
    // The result also holds ETH, which the list of forty never named. In this mode the caller gets
    // every known symbol and must pick out its own.
    ASSERT_EQ(all->size(), 2u);  // BNBBTC and DOGEUSDT are not traded here
    EXPECT_EQ(all->at(kETH).Last, D("30"));
  }

  // 39: one request each.
  server_.Handle("GET /ticker/24hr",
                 [](const Seen&) { return Answer{.body = R"({"symbol":"X","lastPrice":"1"})"}; });
  server_.Clear();
  many.resize(39);
  ASSERT_TRUE(ex->Tickers(Context(), many).has_value());
  // Equal symbols are not merged below the threshold: 39 copies of BTC cost 39 requests.
  EXPECT_EQ(server_.Requests("GET /ticker/24hr").size(), 39u);

  // One failure fails the whole call, with every failure.
  server_.Handle("GET /ticker/24hr", [](const Seen& s) {
    if (s.query == "symbol=ETHUSDT")
      return Answer{.body = R"({"symbol":"ETHUSDT","lastPrice":"1"})"};
    return Answer{.status = 400, .body = R"({"code":-1121,"msg":"Invalid symbol."})"};
  });
  // ETH succeeds, the other two fail. Its ticker is not returned beside the errors, and as both
  // messages are the same, the expected text doesn't depend on which request ended first.
  const Symbol three[] = {kBTC, kETH, Symbol("NOPE", "USDT")};
  auto failed = ex->Tickers(Context(), three);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "2 errors occurred:\n\t* binance: Invalid symbol.\n\t* binance: Invalid symbol.\n\n");
}

TEST_F(BinanceExchangeTest, ErrorRepliesKeepTheirStatus) {
  struct Case {
    const char* name;
    Answer answer;
    int code;  // 0: no status
    std::string text;
  };
  // An error reply with an empty message falls back to the standard phrase of its status, here
  // "Not Found". A body that is no error reply at all loses its status, and a redirect is reported
  // as 502 instead of being followed.
  const Case cases[] = {
      {"message",
       {.status = 400, .body = R"({"code":-2011,"msg":"Unknown order sent."})"},
       400,
       "binance: Unknown order sent."},
      {"empty message",
       {.status = 404, .body = R"({"code":-1,"msg":""})"},
       404,
       "binance: Not Found"},
      {"no error reply",
       {.status = 403, .body = "<html>forbidden</html>"},
       0,
       "invalid error payload: "},
      {"redirect",
       {.status = 302, .header = {{"Location", "https://elsewhere.example/"}}},
       502,
       "binance: unexpected redirect (302)"},
  };
  auto ex = Ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.Answer("DELETE /order", c.answer);
    Error err = ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
    ASSERT_TRUE(err);
    if (c.code == 0) {
      EXPECT_FALSE(errutil::FindStatus(err));
      // Only the start is compared, since the parser's own explanation follows.
      EXPECT_EQ(err.Text().rfind(c.text, 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(errutil::Code(err), c.code);
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(server_.Requests().size(), 1u);  // nothing followed, nothing repeated
    ExpectNoSecretsLeaked(err);
  }
  EXPECT_TRUE(deps_.Logged("invalid error payload", "error"));

  // 500 and above: the HTTP client's error; only the reading of the
  // exchange information is tried again.
  server_.Answer("POST /order", {.status = 503});
  Context retrying = httpclient::WithRetryContext(Context(), httpclient::DefaultRetry());
  // The context asks for retries and the placement is still sent once: a 503 doesn't tell whether
  // the order was accepted, so repeating it could place two.
  auto placed = ex->PlaceOrder(
      retrying,
      {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("1"), .Price = D("100")});
  ASSERT_FALSE(placed.has_value());
  EXPECT_NE(placed.error().Text().find("service unavailable"), std::string::npos);
  EXPECT_EQ(server_.Requests("POST /order").size(), 1u);
  server_.Answer("GET /exchangeInfo", {.status = 502});
  EXPECT_TRUE(Make()->Init(Context()));
  // The loop's last Clear came before this Init, so all three are its own: the first attempt and
  // two more. Init got a plain context, so these retries don't depend on the caller asking for
  // them.
  EXPECT_EQ(server_.Requests("GET /exchangeInfo").size(), 3u);
}

// A reply with status 200 but content that can't be read must end in an error and, where the log
// is checked, a record of it. None of these bodies may turn into an empty or partly filled result.
TEST_F(BinanceExchangeTest, UndecodableRepliesAreInternalErrors) {
  auto ex = Ready();
  const exchutil::CandleOptions candles{
      .Symbol = kBTC, .Interval = chartutil::Interval("1min"), .Limit = 1};
  struct Case {
    const char* body;
    const char* logged;
    bool candle_data;  // 500 "invalid candle data"
  };
  // Two stages fail with different texts. A body that isn't a list of long enough rows gives
  // "invalid candle payload" and the fixed candle error; rows of the right shape with a bad price
  // or open time give "invalid candles payload". An open time of 0 counts as bad too.
  for (const Case& c :
       {Case{"garbage", "invalid candle payload", true},
        Case{R"({"a":1})", "invalid candle payload", true},
        Case{R"([[1499040000000,"1","2","0.5","1.5"]])", "invalid candle payload", true},
        Case{R"([[1499040000000,"1","2","x","1.5","1"]])", "invalid candles payload", false},
        Case{R"([[0,"1","2","0.5","1.5","1"]])", "invalid candles payload", false},
        // Impossible open times never reach the time arithmetic.
        Case{R"([[-9223372036854775808,"1","2","0.5","1.5","1"]])", "invalid candles payload",
             false},
        Case{R"([[9223372036854775807,"1","2","0.5","1.5","1"]])", "invalid candles payload",
             false},
        Case{R"([[-1,"1","2","0.5","1.5","1"]])", "invalid candles payload", false}}) {
    SCOPED_TRACE(c.body);
    // Several cases expect the same text, so without this a record from an earlier round would
    // satisfy a later one.
    deps_.sink->Clear();
    server_.Answer("GET /klines", {.body = c.body});
    auto got = ex->Candles(Context(), candles);
    ASSERT_FALSE(got.has_value());
    if (c.candle_data) {
      EXPECT_EQ(got.error(), chartutil::ErrInvalidCandleData);
    } else {
      EXPECT_FALSE(errutil::FindStatus(got.error())) << got.error().Text();
    }
    EXPECT_TRUE(deps_.Logged(c.logged, "error"));
  }

  server_.Answer("GET /account", {.body = R"({"balances":[{"asset":"BTC","free":false}]})"});
  EXPECT_EQ(ex->Positions(Context()).error().Text(), "invalid positions payload: invalid free");
  server_.Answer("GET /openOrders", {.body = R"([{"orderId":1,"side":"HOLD"}])"});
  EXPECT_EQ(ex->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen})
                .error()
                .Text(),
            "invalid open orders payload: invalid side");
  // The id must be a number; the string "1" is refused rather than converted. The caller gets an
  // error although the order request itself was answered.
  server_.Answer("POST /order", {.body = R"({"orderId":"1"})"});
  EXPECT_EQ(
      ex->PlaceOrder(
            Context(),
            {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("1"), .Price = D("100")})
          .error()
          .Text(),
      "invalid order execution report payload: invalid orderId");
  server_.Answer("GET /ticker/24hr", {.body = R"([{"symbol":"BTCUSDT","lastPrice":[]}])"});
  // Empty braces ask for all tickers, so a list is the right shape here and the bad price inside
  // it is what fails. The next case asks for one symbol, where a list is the wrong shape.
  EXPECT_EQ(ex->Tickers(Context(), {}).error().Text(),
            "invalid tickers payload: invalid lastPrice");
  server_.Answer("GET /ticker/24hr", {.body = "[]"});
  const Symbol one[] = {kETH};
  EXPECT_EQ(ex->Tickers(Context(), one).error().Text(),
            "1 error occurred:\n\t* invalid ticker payload: invalid ticker\n\n");
  bool with_symbol = false;
  for (const std::string& r : deps_.sink->Records()) {
    Json j = Json::parse(r);
    // Records are JSON objects. One that has both the message and the symbol is enough, so the log
    // tells which ticker of a larger request was unreadable.
    with_symbol |= j["message"] == "invalid ticker payload" && j["symbol"] == "ETH_USDT";
  }
  EXPECT_TRUE(with_symbol);
}

// A rate-limit reply on one route must silence the whole connector, because further requests would
// only prolong the limit. A cool-down lasts for the rest of the connector's use here, so the later
// cases each need a new one.
TEST_F(BinanceExchangeTest, RateLimitRepliesCoolDown) {
  auto ex = Ready();
  const exchutil::CandleOptions candles{
      .Symbol = kBTC, .Interval = chartutil::Interval("1min"), .Limit = 1};
  server_.Answer("GET /klines", {.status = 429, .body = "{}", .header = {{"Retry-After", "5"}}});
  EXPECT_EQ(ex->Candles(Context(), candles).error(), exchutil::ErrCooldown);
  // Refused without contacting Binance, and counted as cooling down.
  EXPECT_EQ(ex->Positions(Context()).error(), exchutil::ErrCooldown);
  EXPECT_EQ(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}), exchutil::ErrCooldown);
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Refused calls are still recorded in the metrics, in the order they were made: the cancellation
  // is the newest entry and the account request the one before it. The first flag is now true.
  EXPECT_EQ(deps_.metrics->Requests().back(), (Recorder::Request{"/order", "DELETE", true, false}));
  EXPECT_EQ(deps_.metrics->Requests().at(deps_.metrics->Requests().size() - 2),
            (Recorder::Request{"/account", "GET", true, false}));

  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> header;
    bool cooling;
  };
  const Case cases[] = {
      {"418 as 429", 418, {{"Retry-After", "120"}}, true},
      {"zero", 429, {{"Retry-After", "0"}}, false},
      // Unreadable or missing: a cool-down all the same, never a parse error.
      {"missing", 429, {}, true},
      {"unreadable", 418, {{"Retry-After", "soon"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and a connector of their own for each case, since a cool-down left over from the
    // case before would refuse the first request. The connector skips Init: reading candles needs
    // no trading rules.
    testing::Server fresh(kKey, kSecret);
    fresh.Answer("GET /klines", {.status = c.status, .body = "{}", .header = c.header});
    auto fresh_ex = testing::ConfigFor(fresh, kKey, kSecret).Produce(deps_.For(nullptr));
    // The limited request itself always reports the cool-down, even when Retry-After is 0; the
    // header decides only what happens to the next one.
    EXPECT_EQ((*fresh_ex)->Candles(Context(), candles).error(), exchutil::ErrCooldown);
    Error next = (*fresh_ex)->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
    EXPECT_EQ(next == exchutil::ErrCooldown, c.cooling) << next.Text();
    // While cooling down, the cancellation stays local and the candle request is the only one
    // seen. With "Retry-After: 0" the wait is over at once and the cancellation goes out as the
    // second request.
    EXPECT_EQ(fresh.Requests().size(), c.cooling ? 1u : 2u);
  }
}

}  // namespace
}  // namespace qv::binance
