/*
 * Runs the connector's candle, ticker and best-bid-ask code against a scripted HTTP server and
 * checks both the results and the requests that were sent. A test scripts replies per route on
 * server_, calls the connector through ex_ or lets its poll run, then reads back the recorded
 * requests. Start() comes before any use of ex_, and replies that the background poll needs are
 * scripted before it. Clear() forgets recorded requests but keeps the scripted replies, so a later
 * call can still be answered by a reply set earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "02_util/errutil/status_error.h"
#include "10_exchange/live/coinbase/exchange.h"
#include "10_exchange/live/coinbase/test_util.h"

namespace qv::coinbase {
namespace {

using asset::Symbol;
using testing::Answer;
using testing::Seen;
using Json = nlohmann::json;

using testing::kBTC;
using testing::kETH;
const chartutil::Interval kHour = *chartutil::ParseInterval("1hour");

// 2024-02-19 at the given UTC hour and minute.
Time At(int hour, int minute) { return Time::FromCivil(2024, 2, 19, hour, minute, 0, 0); }

// Every field is a string, the start too: it holds Unix seconds as text, and the cases below
// expect a bare number there to be refused.
Json CandleAt(int hour, const char* close) {
  return {{"start", std::to_string(At(hour, 0).Unix())},
          {"low", "1"},
          {"high", "9"},
          {"open", "2"},
          {"close", close},
          {"volume", "5"}};
}

// An empty list still gives an array, {"candles":[]}, so the "none" case tests the number of
// candles and not a missing key.
std::string Candles(std::vector<Json> list) {
  Json j = Json::object();
  j["candles"] = std::move(list);
  return j.dump();
}

class CoinbaseMarketTest : public testing::Fixture {};

TEST_F(CoinbaseMarketTest, CandlesAskForTheRangeAndFillItsGaps) {
  Start();
  // 3 hourly candles ending in the one of 10:30: 08:00 up to 10:00 and 10 s.
  const exchutil::CandleOptions opts{
      .Symbol = kBTC, .Interval = kHour, .EndTime = At(10, 30), .Limit = 3};
  struct Case {
    const char* name;
    std::string reply;              // newest first, as Coinbase lists them
    std::vector<std::string> want;  // "<hour> <close> <volume>"; empty: fails with error
    const char* error;
  } cases[] = {
      {"complete",
       Candles({CandleAt(10, "3"), CandleAt(9, "4"), CandleAt(8, "5")}),
       {"8 5 5", "9 4 5", "10 3 5"},
       ""},
      {"a hole", Candles({CandleAt(10, "3"), CandleAt(8, "5")}), {"8 5 5", "9 5 0", "10 3 5"}, ""},
      {"only the oldest", Candles({CandleAt(8, "5")}), {"8 5 5", "9 5 0", "10 5 0"}, ""},
      {"a late start",
       Candles({CandleAt(10, "3"), CandleAt(9, "4")}),
       {},
       "exchange returned invalid candle data (invalid start candle time)"},
      {"none", Candles({}), {}, "exchange returned invalid number of candles"},
      {"too many",
       Candles({CandleAt(11, "1"), CandleAt(10, "3"), CandleAt(9, "4"), CandleAt(8, "5")}),
       {},
       "exchange returned invalid number of candles"},
      {"a start that is a bare number",
       Json{{"candles", {{{"start", At(8, 0).Unix()}, {"close", "1"}}}}}.dump(),
       {},
       "invalid candles payload: invalid start"},
      // Impossible times never reach the time arithmetic.
      {"the smallest start",
       Json{{"candles", {{{"start", "-9223372036854775808"}, {"close", "1"}}}}}.dump(),
       {},
       "invalid candles payload: invalid start"},
      {"the largest start",
       Json{{"candles", {{{"start", "9223372036854775807"}, {"close", "1"}}}}}.dump(),
       {},
       "invalid candles payload: invalid start"},
  };
  // ASSERT failures leave the whole test, so a case that fails one also stops the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the requests of earlier cases would still be there when Only() looks for this
    // one's.
    server_.Clear();
    server_.Answer("GET /products/BTC-USDC/candles", {.body = c.reply});
    Result<std::vector<chartutil::Candle>> got = ex_->Candles(Context(), opts);
    Seen req = Only("GET /products/BTC-USDC/candles");
    // The end time 10:30 is cut to its hour, 10:00, and the limit of 3 counts that candle, so the
    // range starts two intervals earlier, at 08:00. The text comparison also fixes the order of
    // the parameters.
    EXPECT_EQ(req.query, "end=" + std::to_string(At(10, 0).Unix() + 10) +
                             "&granularity=ONE_HOUR&start=" + std::to_string(At(8, 0).Unix()));
    EXPECT_EQ(req.refused, "");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> seen;
    for (const chartutil::Candle& k : *got) {
      // A filled gap repeats the close before it with zero volume: with 08:00 closing at 5 and
      // 09:00 missing, the second entry is "9 5 0". The result runs oldest first, the reverse of
      // the reply.
      seen.push_back(std::to_string(k.OpenedAt.Civil().hour) + " " + k.Close.String() + " " +
                     k.Volume.String());
    }
    EXPECT_EQ(seen, c.want);
  }
  // The metrics name the route alone, without its query string.
  EXPECT_EQ(deps_.metrics->Requests().back().endpoint, "/products/BTC-USDC/candles");

  // Offered intervals only, checked before anything else.
  server_.Clear();
  // The symbol is a valid one here and the interval is valid in the next call, so each call can
  // fail for one reason only.
  auto bad = ex_->Candles(
      Context(), {.Symbol = kBTC, .Interval = *chartutil::ParseInterval("4hours"), .Limit = 3});
  EXPECT_TRUE(bad.error().Is(chartutil::ErrInvalidInterval));
  EXPECT_TRUE(
      ex_->Candles(Context(), {.Symbol = Symbol("XRP", "USDC"), .Interval = kHour, .Limit = 3})
          .error()
          .Is(asset::ErrInvalidSymbol));
  EXPECT_TRUE(server_.Requests().empty());

  // No end time: up to the candle of now.
  server_.Answer("GET /products/BTC-USDC/candles", {.body = Candles({})});
  const Time now = Now();
  (void)ex_->Candles(Context(), {.Symbol = kBTC, .Interval = kHour, .Limit = 1});
  // ParseQueryString returns an error that tests false when there is none, so EXPECT_FALSE means
  // that the query was parsed.
  const httpserver::Values q = [&] {
    httpserver::Values v;
    EXPECT_FALSE(httpserver::ParseQueryString(Only("GET /products/BTC-USDC/candles").query, v));
    return v;
  }();
  // A missing parameter makes at() throw, which fails the test.
  const int64_t start = std::stoll(q.at("start")[0]);
  EXPECT_EQ(std::stoll(q.at("end")[0]), start + 10);
  EXPECT_LE(start, now.Unix());
  // The current hour began at most 3599 s ago; the further 60 s are slack.
  EXPECT_GT(start, now.Unix() - 3600 - 60);
}

TEST_F(CoinbaseMarketTest, TickersJoinProductsAndPriceBooks) {
  Start();
  server_.Respond("GET /products", [](const Seen&) {
    return Answer{.body = R"({"products":[)"
                          R"({"product_id":"BTC-USDC","price":"110","volume_24h":"7",)"
                          R"("price_percentage_change_24h":"10"},)"
                          R"({"product_id":"ETH-USDC","price":"3000","volume_24h":"1",)"
                          R"("price_percentage_change_24h":"0"},)"
                          R"({"product_id":"XRP-USDC","price":"1"}]})"};
  });
  server_.Answer("GET /best_bid_ask",
                 {.body = R"({"pricebooks":[{"product_id":"BTC-USDC",)"
                          R"("bids":[{"price":"109","size":"1"},{"price":"108","size":"1"}],)"
                          R"("asks":[{"price":"111","size":"2"}]},)"
                          R"({"product_id":"XRP-USDC","bids":[],"asks":[]}]})"});
  // Drops what was requested since Start(), so that Only() below sees just the two requests of
  // this call.
  server_.Clear();
  const Symbol both[] = {kBTC, kETH};
  Result<exchutil::TickerMap> got = ex_->Tickers(Context(), both);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // ETH has no price book, XRP is no symbol of this connector.
  ASSERT_EQ(got->size(), 1u);
  const chartutil::Ticker& t = got->at(kBTC);
  EXPECT_EQ(t.Last, Decimal::FromInt(110));
  EXPECT_EQ(t.Change, Decimal::FromInt(10));  // 110 after +10 % was 100
  EXPECT_EQ(t.PercentChange, Decimal::FromInt(10));
  EXPECT_EQ(t.Volume, Decimal::FromInt(7));
  EXPECT_EQ(t.Ask, Decimal::FromInt(111));
  // The better of the two bids, 109 over 108.
  EXPECT_EQ(t.Bid, Decimal::FromInt(109));
  EXPECT_EQ(t.Status, chartutil::TickerStatusFull);
  for (const char* route : {"GET /products", "GET /best_bid_ask"}) {
    EXPECT_EQ(Only(route).query, "product_ids=BTC-USDC&product_ids=ETH-USDC") << route;
  }

  // A zero change percentage gives a zero change.
  server_.Answer("GET /best_bid_ask",
                 {.body = R"({"pricebooks":[{"product_id":"ETH-USDC","bids":[],)"
                          R"("asks":[{"price":"3001"}]}]})"});
  // Only the price books were replaced; ETH's price and zero percentage still come from the
  // products reply above.
  got = ex_->Tickers(Context(), both);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(kETH).Change, Decimal());
  // An empty bid side leaves a zero bid and does not drop the ticker.
  EXPECT_EQ(got->at(kETH).Bid, Decimal());
  EXPECT_EQ(got->at(kETH).Ask, Decimal::FromInt(3001));

  // An unknown symbol fails before any request.
  server_.Clear();
  // One unknown symbol fails the whole call, even next to a valid one.
  const Symbol unknown[] = {kBTC, Symbol("XRP", "USDC")};
  EXPECT_TRUE(ex_->Tickers(Context(), unknown).error().Is(asset::ErrInvalidSymbol));
  EXPECT_TRUE(server_.Requests().empty());

  // Both requests' failures are reported together.
  server_.Answer("GET /products", {.status = 400, .body = R"({"error":"A"})"});
  server_.Answer("GET /best_bid_ask", {.status = 404, .body = R"({"error":"B"})"});
  Result<exchutil::TickerMap> failed = ex_->Tickers(Context(), both);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().Text();
  // rfind from position 0 is a starts-with test. The two searches after it leave the order of the
  // errors open.
  EXPECT_EQ(text.rfind("2 errors occurred:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\t* coinbase: error - A\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t* coinbase: error - B\n"), std::string::npos) << text;
}

// The poll asks only for the followed tickers, and a run that answers late
// does not overwrite what a later run published.
TEST_F(CoinbaseMarketTest, BestBidAskPollFollowsTheTickerStreamAndDropsStaleResults) {
  // Atomic because the handler that counts runs outside the test's own thread.
  std::atomic<int> polls{0};
  server_.Respond("GET /best_bid_ask", [&](const Seen& s) {
    const bool first = polls++ == 0;
    // The first run answers late, with an older book.
    return Answer{.body = Json{{"pricebooks",
                                {{{"product_id", "BTC-USDC"},
                                  {"bids", {{{"price", first ? "90" : "99"}}}},
                                  {"asks", {{{"price", first ? "91" : "101"}}}}}}}}
                              .dump(),
                  .delay = first && s.query == "product_ids=BTC-USDC" ? 900 * kMillisecond
                                                                      : Duration::zero()};
  });
  // At this period several later runs can start and publish 99/101 while the first BTC answer is
  // held back for 900 ms.
  Start([](Config& c) { c.best_bid_ask_period = 200 * kMillisecond; });
  testing::Published published(*broker_);

  // Nothing followed: no request at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(server_.Requests("GET /best_bid_ask").empty());
  // Shows that the poll did run in those 700 ms, so the absence of requests comes from having
  // nothing to ask for.
  EXPECT_TRUE(deps_.Logged("syncing best bid and ask data", "debug"));

  // The empty callback is enough: the subscription makes BTC a followed ticker, and published
  // records what is sent.
  auto unsub = broker_->SubscribeTicker(kBTC, [](const Context&, const chartutil::Ticker&) {});
  ASSERT_TRUE(testing::Eventually([&] {
    for (const std::string& e : published.Starting("ticker BTC_USDC")) {
      if (e.find("ask=101") != std::string::npos) return true;
    }
    return false;
  }));
  // The slow run has answered, and what it brought was dropped.
  ASSERT_TRUE(deps_.WaitLogged("dropped best bid and ask data older than the published one"));
  for (const std::string& e : published.Starting("ticker")) {
    // The poll brings only bid and ask, so the other numbers stay zero.
    EXPECT_EQ(e, "ticker BTC_USDC last=0 ask=101 bid=99 change=0 pct=0 volume=0 status=2");
  }
  for (const Seen& s : server_.Requests("GET /best_bid_ask")) {
    EXPECT_EQ(s.query, "product_ids=BTC-USDC");
    EXPECT_EQ(s.refused, "");
  }

  // Errors are logged; the poll goes on.
  server_.Answer("GET /best_bid_ask", {.status = 400, .body = R"({"error":"X"})"});
  ASSERT_TRUE(testing::Eventually(
      [&] { return deps_.Logged("cannot sync best bid and ask data", "error"); }));
  unsub();
}

}  // namespace
}  // namespace qv::coinbase
