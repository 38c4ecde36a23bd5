/*
 * Runs the REST side of the connector against a local test server and checks both ends: what the
 * server received and what the caller got back. A test sets the reply for a route with Answer,
 * makes a connector through Config::Produce, calls an operation and then looks at the recorded
 * requests, metrics and log records. Many tests skip Init, because the REST operations do not
 * depend on the synced traits, symbols or intervals. Requests add up during a test, so Clear has
 * to come before a route is counted afresh.
 */
#include "10_exchange/live/custom/exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/drop_proxy.h"
#include "06_records/exchutil/broker.h"
#include "10_exchange/live/custom/test_util.h"

namespace qv::custom {
namespace {

using asset::Symbol;
using testing::Answer;
using testing::Recorder;
using testing::Seen;

using testing::kKey;
using testing::kSecret;

using testing::kBTC;
using testing::kETH;

// Every test gets a server, dependencies and a broker of its own, so recorded requests and metrics
// do not carry over. The test body's handle on the connector is released before these members are
// destroyed.
class CustomExchangeTest : public ::testing::Test {
 protected:
  // Gives an idle connector; a test that needs the synced values calls Init itself. The stream
  // address is set only when stream is true.
  std::shared_ptr<exchutil::Adapter> Make(bool stream = false, std::string key = kKey,
                                          std::string secret = kSecret) {
    Config c = testing::ConfigFor(server_, stream, std::move(key), std::move(secret));
    auto ex = c.Produce(deps_.For(broker_));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has a result.
    EXPECT_TRUE(ex.has_value());
    return *ex;
  }

  // The one request of a route, once the operation has returned.
  Seen Only(const std::string& route) {
    std::vector<Seen> seen = server_.Requests(route);
    EXPECT_EQ(seen.size(), 1u) << route;
    // An empty record in place of a missing request lets the test go on and report its other
    // checks, where seen[0] would read past the end of an empty vector.
    return seen.empty() ? Seen{} : seen[0];
  }

  // Looks for the key and the secret separately, both in the error's text and in the log records
  // collected so far.
  void ExpectNoSecretsLeaked(const Error& err) {
    for (std::string_view s : {std::string_view(kKey), std::string_view(kSecret)}) {
      EXPECT_EQ(err.Text().find(s), std::string::npos) << err.Text();
      EXPECT_FALSE(deps_.AnyRecordHolds(s));
    }
  }

  testing::Server server_{kKey, kSecret};
  testing::Deps deps_;
  std::shared_ptr<exchutil::EventBroker> broker_ = std::make_shared<exchutil::EventBroker>();
};

TEST_F(CustomExchangeTest, InitSyncsWithSignedRequests) {
  auto ex = Make();
  // Before Init the traits are at their defaults and the lists are empty but not null, which the
  // dereferences below rely on.
  EXPECT_EQ(ex->Traits(), exchutil::Traits{});
  EXPECT_TRUE(ex->Symbols()->empty());
  EXPECT_TRUE(ex->Intervals()->empty());

  ASSERT_FALSE(ex->Init(Context()));
  EXPECT_EQ(ex->Traits(), (exchutil::Traits{.MaxCandles = 500,
                                            .TradesInsteadOfCandles = false,
                                            .CandleTTL = kMinute,
                                            .TickerTTL = 10 * kSecond,
                                            .PositionTTL = 30 * kSecond,
                                            .AccountInfoTTL = 45 * kSecond}));
  EXPECT_EQ(*ex->Symbols(), (std::vector<Symbol>{kBTC, kETH}));
  EXPECT_EQ(*ex->Intervals(),
            (std::vector<chartutil::Interval>{*chartutil::ParseInterval("1min"),
                                              *chartutil::ParseInterval("1hour")}));
  // The three syncs run at once and may arrive in any order, so their requests are looked up by
  // route and not by position.
  for (const char* route : {"GET /traits", "GET /intervals", "GET /symbols"}) {
    Seen s = Only(route);
    EXPECT_TRUE(s.signed_ok) << route;
    EXPECT_EQ(s.header.Get("Custom-Key"), kKey);
    EXPECT_TRUE(s.header.Has("Custom-Signature"));
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    // A GET has no body, so it must not announce a content type.
    EXPECT_FALSE(s.header.Has("Content-Type"));
  }
  EXPECT_EQ(deps_.metrics->Requests().size(), 3u);
  EXPECT_EQ(deps_.metrics->Timed(), 3);

  // Without a stream address nothing dials and no broker hook is set.
  auto unsub = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  unsub();
  EXPECT_TRUE(server_.Stream().Handshakes().empty());
  EXPECT_FALSE(ex->Close());
}

TEST_F(CustomExchangeTest, OperationsSpeakTheProtocol) {
  server_.Answer("GET /candles",
                 {.body = R"([{"opened_at":"2024-02-19T11:00:00Z","open":"1","high":"2",)"
                          R"("low":"0.5","close":"1.5","volume":"10"}])"});
  server_.Answer("GET /tickers",
                 {.body = R"({"BTC_USDT":{"last":"100","ask":"101","bid":"99","change":"1",)"
                          R"("percent_change":"1","volume":"5"},"ETH_USDT":{"last":"3"}})"});
  server_.Answer("GET /account", {.body = R"({"cash":{"asset":"USDT","quantity":"1000"}})"});
  // Quantities may come as text or as a number: "0.5" and 7 both decode.
  server_.Answer("GET /positions", {.body = R"({"BTC":{"quantity":"0.5"},"XRP":{"quantity":7}})"});
  // The null quantity must read as not given, unlike a zero, and the unknown member "extra" must
  // do no harm.
  server_.Answer("GET /orders", {.body = R"([{"id":"o1","side":"buy","total_quantity":"1",)"
                                         R"("filled_quantity":null,"price":"100",)"
                                         R"("average_price":"0","extra":true}])"});
  // Uses 201, and 204 for the cancellation below, to show that success is not limited to 200.
  server_.Answer("POST /orders", {.status = 201,
                                  .body = R"({"id":"o2","side":"sell","total_quantity":"1.5",)"
                                          R"("filled_quantity":"0","price":"100.25",)"
                                          R"("average_price":"0"})"});
  server_.Answer("DELETE /orders", {.status = 204});
  auto ex = Make();

  auto candles = ex->Candles(Context(), {.Symbol = kBTC,
                                         .Interval = *chartutil::ParseInterval("1hour"),
                                         .EndTime = Time::FromUnix(1708342860),
                                         .Limit = 2});
  ASSERT_TRUE(candles.has_value()) << candles.error().Text();
  ASSERT_EQ(candles->size(), 1u);
  EXPECT_EQ((*candles)[0].Close, *Decimal::Parse("1.5"));
  // 1708342860 is 2024-02-19 11:41:00 UTC. Spaces are sent as "+", so the plus sign of the offset
  // has to go out as %2B to be told apart from them.
  EXPECT_EQ(Only("GET /candles").query,
            "end-time=2024-02-19+11%3A41%3A00+%2B0000+UTC&interval=1hour&limit=2&symbol=BTC_USDT");
  // Only accepts a single request, so the first one for candles has to be forgotten before the
  // second is looked up.
  server_.Clear();
  ASSERT_TRUE(ex->Candles(
      Context(), {.Symbol = kBTC, .Interval = *chartutil::ParseInterval("1min"), .Limit = 5}));
  EXPECT_EQ(Only("GET /candles").query, "interval=1min&limit=5&symbol=BTC_USDT");

  const Symbol both[] = {kBTC, kETH};
  auto tickers = ex->Tickers(Context(), both);
  ASSERT_TRUE(tickers.has_value()) << tickers.error().Text();
  EXPECT_EQ(tickers->at(kBTC).Ask, *Decimal::Parse("101"));
  // A ticker that carries nothing but "last" decodes too.
  EXPECT_EQ(tickers->at(kETH).Last, *Decimal::Parse("3"));
  EXPECT_EQ(Only("GET /tickers").query, "symbols=BTC_USDT&symbols=ETH_USDT");

  auto account = ex->AccountInfo(Context());
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->Cash, (exchutil::CashAccount{"USDT", *Decimal::Parse("1000")}));
  EXPECT_EQ(Only("GET /account").query, "");
  auto positions = ex->Positions(Context());
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->at("XRP").Quantity, *Decimal::Parse("7"));

  auto open = ex->Orders(
      Context(),
      {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].ID, "o1");
  // Tells the null in the reply apart from a quantity of zero.
  EXPECT_FALSE((*open)[0].FilledQuantity.has_value());
  EXPECT_EQ(Only("GET /orders").query, "side=buy&status=open&symbol=BTC_USDT");
  // Only open orders are asked for.
  server_.Clear();
  // Covers a status other than open and no status at all; both must be refused in the same way.
  for (std::optional<exchutil::OrderStatus> status :
       {std::optional(exchutil::OrderStatus::kFilled), std::optional<exchutil::OrderStatus>()}) {
    auto refused = ex->Orders(Context(), {.Symbol = kBTC, .Status = status});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), exchutil::ErrInvalidOrderStatus);
  }
  // Shows that both refusals came before any request was sent.
  EXPECT_TRUE(server_.Requests().empty());

  auto placed = ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                           .Side = exchutil::Side::kSell,
                                           .Quantity = *Decimal::Parse("1.5"),
                                           .Price = *Decimal::Parse("100.25")});
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(placed->ID, "o2");
  EXPECT_EQ(placed->Price, *Decimal::Parse("100.25"));
  Seen post = Only("POST /orders");
  // Compared as text, so the order of the members counts as well as their values; the decimals go
  // out as text and not as JSON numbers.
  EXPECT_EQ(post.body, R"({"symbol":"BTC_USDT","side":"sell","quantity":"1.5","price":"100.25"})");
  EXPECT_EQ(post.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(post.signed_ok);  // the signature covers the body

  // The id holds a space and an ampersand on purpose. Unescaped, "&x" would end the id early and
  // start another parameter.
  ASSERT_FALSE(ex->CancelOrder(Context(), {.Symbol = kETH, .ID = "o 1&x"}));
  EXPECT_EQ(Only("DELETE /orders").query, "ids=o+1%26x&symbol=ETH_USDT");
}

TEST_F(CustomExchangeTest, WithoutCredentialsOnlyTheTimestampIsSent) {
  // The fixture's server is set up with a key and a secret, so this test runs one that has
  // neither.
  testing::Server open("", "");
  Config c = testing::ConfigFor(open, false, "", "");
  // No broker is handed over; without a stream address Init has no need of one.
  auto ex = c.Produce(deps_.For(nullptr));
  ASSERT_TRUE(ex.has_value());
  ASSERT_FALSE((*ex)->Init(Context()));
  // at(0) throws when no request was recorded, which fails the test instead of reading an element
  // that is not there.
  Seen s = open.Requests("GET /traits").at(0);
  EXPECT_TRUE(s.header.Has("Custom-Timestamp"));
  EXPECT_FALSE(s.header.Has("Custom-Key"));
  EXPECT_FALSE(s.header.Has("Custom-Signature"));
}

TEST_F(CustomExchangeTest, ErrorRepliesKeepTheirStatus) {
  struct Case {
    const char* name;
    Answer answer;
    int code;
    std::string text;
  };
  // An empty "message" counts as none, so the status text takes its place: 404 gives "custom: Not
  // Found". The redirect leads back to the same server, so following it would show up as a second
  // request in the count below. Its 302 is turned into a 400 for the caller.
  const Case cases[] = {
      {"message",
       {.status = 404, .body = R"({"message":"no such order"})"},
       404,
       "custom: no such order"},
      {"empty message", {.status = 404, .body = R"({"message":""})"}, 404, "custom: Not Found"},
      // A page of a proxy in front of the server keeps the reply's status.
      {"no error body", {.status = 400, .body = "<html>bad</html>"}, 400, "custom: Bad Request"},
      {"redirect",
       {.status = 302, .body = "", .header = {{"Location", server_.HTTPURL() + "/other"}}},
       400,
       "custom: the server answered with a redirect (302)"},
  };
  // One connector serves all rows, since none of these replies starts a cool-down that would
  // refuse the next call.
  auto ex = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.Answer("DELETE /orders", c.answer);
    Error err = ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
    EXPECT_EQ(errutil::Code(err), c.code);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(server_.Requests().size(), 1u);  // nothing followed, nothing repeated
    ExpectNoSecretsLeaked(err);
  }

  // 500 and above: the HTTP client's error.
  server_.Answer("DELETE /orders", {.status = 503});
  Error unavailable = ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
  EXPECT_NE(unavailable.Text().find("service unavailable"), std::string::npos)
      << unavailable.Text();

  // A server that does not know our key refuses the signature.
  Config wrong = testing::ConfigFor(server_, false, kKey, "not-the-secret");
  auto other = wrong.Produce(deps_.For(nullptr));
  Error refused = (*other)->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"});
  EXPECT_EQ(errutil::Code(refused), 401);
  EXPECT_EQ(refused.Text(), "custom: invalid signature");
}

TEST_F(CustomExchangeTest, UndecodableRepliesAreInternalErrors) {
  auto ex = Make();
  struct Case {
    const char* body;
    const char* text;
  };
  // Three depths of failure: JSON that is no list, text that is no JSON, and a list with an
  // element that does not decode. GetJSON refuses the second; ReadList refuses the other two.
  for (const Case& c : {Case{R"({"not":"a list"})", "invalid candles payload: invalid list"},
                        Case{"garbage", "invalid candles payload: invalid JSON"},
                        Case{R"([{"open":"x"}])", "invalid candles payload: invalid open"}}) {
    server_.Answer("GET /candles", {.body = c.body});
    auto got = ex->Candles(
        Context(), {.Symbol = kBTC, .Interval = *chartutil::ParseInterval("1min"), .Limit = 1});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_FALSE(errutil::FindStatus(got.error()));  // no status: an internal error
  }
  // What is reported through logutil::Critical is recorded at level "error".
  EXPECT_TRUE(deps_.Logged("invalid candles payload", "error"));
}

TEST_F(CustomExchangeTest, RateLimitRepliesCoolDown) {
  auto ex = Make();
  const exchutil::CandleOptions candles{
      .Symbol = kBTC, .Interval = *chartutil::ParseInterval("1min"), .Limit = 1};
  server_.Answer("GET /candles", {.status = 429, .body = "{}", .header = {{"Retry-After", "5"}}});
  auto limited = ex->Candles(Context(), candles);
  ASSERT_FALSE(limited.has_value());
  // The request that met the 429 fails with the same error as those refused afterwards, so callers
  // have one case to handle.
  EXPECT_EQ(limited.error(), exchutil::ErrCooldown);
  // Refused without contacting the server, and counted as cooling down.
  EXPECT_EQ(ex->AccountInfo(Context()).error(), exchutil::ErrCooldown);
  EXPECT_EQ(ex->CancelOrder(Context(), {.Symbol = kBTC, .ID = "1"}), exchutil::ErrCooldown);
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Three records against one request at the server: the refused calls are measured too, and the
  // first flag marks all three as cooling down.
  EXPECT_EQ(deps_.metrics->Requests(),
            (std::vector<Recorder::Request>{{"/candles", "GET", true, false},
                                            {"/account", "GET", true, false},
                                            {"/orders", "DELETE", true, false}}));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> header;
    // Whether the connector refuses the next request without sending it.
    bool cooling;
  };
  // A Retry-After of 0 still fails the request that got it but leaves no cool-down behind, so the
  // next call reaches the server and the count is 2 instead of 1.
  const Case cases[] = {
      {"zero", {{"Retry-After", "0"}}, false},
      // Unreadable or missing: a cool-down all the same, never a parse error.
      {"missing", {}, true},
      {"unreadable", {{"Retry-After", "later"}}, true},
      {"http date", {{"Retry-After", "Fri, 31 Dec 2100 23:59:59 GMT"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cool-down belongs to a connector, so each row takes a new one; otherwise the wait left
    // by one row could refuse the requests of the next.
    testing::Server fresh(kKey, kSecret);
    fresh.Answer("GET /candles", {.status = 429, .body = "{}", .header = c.header});
    auto fresh_ex = testing::ConfigFor(fresh, false, kKey, kSecret).Produce(deps_.For(nullptr));
    EXPECT_EQ((*fresh_ex)->Candles(Context(), candles).error(), exchutil::ErrCooldown);
    Result<exchutil::AccountInfo> next = (*fresh_ex)->AccountInfo(Context());
    // Only the cool-down error matters here. A second call that fails for another reason still
    // shows that the connector was not cooling down.
    EXPECT_EQ(!next.has_value() && next.error() == exchutil::ErrCooldown, c.cooling);
    EXPECT_EQ(fresh.Requests().size(), c.cooling ? 1u : 2u);
  }
}

TEST_F(CustomExchangeTest, InitReportsEverySyncFailureAndSetsUpNoStream) {
  // Two of the three syncs fail, in different ways: the 404 keeps the server's message, while the
  // 500 comes back as the HTTP client's own error.
  server_.Answer("GET /intervals", {.status = 404, .body = R"({"message":"gone"})"});
  server_.Answer("GET /symbols", {.status = 500});
  auto ex = Make(/*stream=*/true);
  Error err = ex->Init(Context());
  ASSERT_TRUE(err);
  // The order is that of the slots in Init and not of arrival, so the text can be compared
  // exactly. The second entry lacks the "custom: " prefix because it is the HTTP client's error.
  EXPECT_EQ(err.Text(), "2 errors occurred:\n\t* custom: gone\n\t* internal server error\n\n");
  EXPECT_EQ(ex->Traits().MaxCandles, 500u);  // the sync that worked kept its result
  EXPECT_TRUE(ex->Symbols()->empty());
  EXPECT_TRUE(ex->Intervals()->empty());
  // The stream address is set in this test, so the missing handshake shows that Init stopped
  // before setting the stream up.
  EXPECT_TRUE(server_.Stream().Handshakes().empty());
  EXPECT_FALSE(ex->Close());
}

TEST_F(CustomExchangeTest, ASlowReplyEndsWithTheCallersContext) {
  // The reply is held back for 5 s while the caller allows 100 ms, so the deadline has to end the
  // wait.
  server_.Answer("GET /account", {.body = "{}", .delay = 5 * kSecond});
  auto ex = Make();
  auto [ctx, cancel] = WithTimeout(Context(), 100 * kMillisecond);
  auto info = ex->AccountInfo(ctx);
  // Called only after the operation has returned, so the error checked below stems from the
  // deadline and not from this cancellation.
  cancel();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Is(ErrDeadlineExceeded)) << info.error().Text();
  // A request cut short by its deadline is still counted, but not as cooling down.
  EXPECT_EQ(deps_.metrics->Requests(),
            (std::vector<Recorder::Request>{{"/account", "GET", false, false}}));
}

TEST_F(CustomExchangeTest, ACallersRetryPolicyNeverRepeatsARequest) {
  server_.Answer("POST /orders", {.status = 503});
  auto ex = Make();
  // The caller's context asks for retries; DoReq must replace that policy with StopBackOff, which
  // allows no second try.
  Context retrying = httpclient::WithRetryContext(Context(), httpclient::DefaultRetry());
  auto placed = ex->PlaceOrder(retrying, {.Symbol = kBTC,
                                          .Side = exchutil::Side::kBuy,
                                          .Quantity = *Decimal::Parse("1"),
                                          .Price = *Decimal::Parse("1")});
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(server_.Requests("POST /orders").size(), 1u);
}

// The stand-in acts on an order or a cancellation and the connection dies
// before its reply. The read before it left a kept-alive connection, which
// libcurl would take and, once it died, send the request again on a fresh
// one: each request reaches the stand-in once and fails.
TEST_F(CustomExchangeTest, AnOrderIsNeverSentTwiceWhenItsConnectionDies) {
  httpclient::testing::DropProxy proxy(server_.HTTPURL());
  // Deciding by method lets the GETs of Init through and cuts off the POST and the DELETE that
  // follow.
  proxy.DropWhen([](const httpclient::testing::DropProxy::Seen& s) { return s.method != "GET"; });
  Config c = testing::ConfigFor(server_, false, kKey, kSecret);
  // Only the REST address is changed to lead through the proxy. Requests are counted at the server
  // behind it, so one sent again would show up there as a second.
  c.URL.http = proxy.Via(server_.HTTPURL());
  auto ex = c.Produce(deps_.For(broker_));
  ASSERT_TRUE(ex.has_value());
  ASSERT_FALSE((*ex)->Init(Context()));

  auto placed = (*ex)->PlaceOrder(Context(), {.Symbol = kBTC,
                                              .Side = exchutil::Side::kBuy,
                                              .Quantity = *Decimal::Parse("1"),
                                              .Price = *Decimal::Parse("1")});
  // The caller sees a failure although the server has received the order, so a failed PlaceOrder
  // does not prove that nothing was placed.
  EXPECT_FALSE(placed.has_value());
  EXPECT_EQ(server_.Requests("POST /orders").size(), 1u);
  // EXPECT_TRUE on an Error means that the cancellation is expected to fail.
  EXPECT_TRUE((*ex)->CancelOrder(Context(), {.Symbol = kBTC, .ID = "o1"}));
  EXPECT_EQ(server_.Requests("DELETE /orders").size(), 1u);
  EXPECT_FALSE((*ex)->Close());
}

}  // namespace
}  // namespace qv::custom
