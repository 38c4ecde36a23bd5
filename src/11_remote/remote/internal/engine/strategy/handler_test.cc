// The back-test endpoint over the real strategy runner and a paper exchange.
#include "11_remote/remote/internal/engine/strategy/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "05_http/httpserver/request.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::strategies {
namespace {

using testing::Env;
using testing::Reply;
using P = user::Permissions;

// One permitting tool and one outcome, enough to pass validation. The tests use it where something
// other than the strategy is being checked.
constexpr char kValid[] =
    R"({"candle_interval":"1min","tools":[{"type":"placeholder","permit":true}],)"
    R"("outcomes":[{"type":"placeholder"}]})";

// Values go in as raw JSON text: a string brings its own quotes, and wrong types such as 5 or -1
// can be sent on purpose. An empty argument leaves its member out, so Body("", "", "", "10") gives
// {"frames":10}.
std::string Body(const std::string& symbol, const std::string& end, const std::string& strategy,
                 const std::string& frames) {
  std::string b = "{";
  auto add = [&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    // Up to the first member b holds just the opening brace, so a longer text means that a comma
    // is due.
    if (b.size() > 1) b += ",";
    b += "\"" + k + "\":" + v;
  };
  add("symbol", symbol);
  add("end_time", end);
  add("strategy", strategy);
  add("frames", frames);
  return b + "}";
}

// count one-minute candles, the newest opening at newest.
std::vector<chartutil::Candle> Minutes(const Time& newest, int count) {
  std::vector<chartutil::Candle> out;
  // Counts down so that the oldest comes first: with newest at 12:00 and a count of 4, the candles
  // open at 11:57, 11:58, 11:59 and 12:00.
  for (int i = count - 1; i >= 0; --i) {
    const Decimal one = Decimal::FromInt(1);
    out.push_back({.OpenedAt = newest.Add(-i * kMinute),
                   .Open = one,
                   .High = one,
                   .Low = one,
                   .Close = one,
                   .Volume = one});
  }
  return out;
}

// No exchange is activated in this test. The one faultless body therefore ends in the 403, and the
// faulty ones show that their checks come before the exchange is asked for.
TEST(BacktestAPITest, ChecksInOrder) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  const std::string past = "\"2024-06-01T12:00:00Z\"";
  // Reckoned from the clock, so the case holds on whatever day the test runs.
  const std::string future = "\"" + Now().Add(kHour).FormatRFC3339() + "\"";
  // Decodes well but fails validation, which tells the two stages of strategy checking apart.
  const std::string invalid = R"({"candle_interval":"1min","tools":[],"outcomes":[]})";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The row with the invalid strategy and 0 frames has two faults and pins their order: the
  // strategy is answered first. "BTC-USDT" does not parse and makes the body malformed, while an
  // absent symbol gets past the parsing and fails its own validation.
  const Case cases[] = {
      {"nope", 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", past, "5", "10"), 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", past, R"({"candle_interval":"1min","tools":[{"type":"nope"}]})", "10"),
       400, "invalid strategy"},
      {Body("\"BTC-USDT\"", past, kValid, "10"), 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", "\"yesterday\"", kValid, "10"), 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", past, kValid, "-1"), 400, "invalid JSON body"},
      {Body("", past, kValid, "10"), 400, "invalid symbol"},
      {Body("\"BTC_USDT\"", "", kValid, "10"), 400, "invalid end time"},
      {Body("\"BTC_USDT\"", future, kValid, "10"), 400, "invalid end time"},
      {Body("\"BTC_USDT\"", past, invalid, "0"), 400, "invalid strategy"},
      {Body("\"BTC_USDT\"", past, kValid, "0"), 400, "invalid frame count"},
      {Body("\"BTC_USDT\"", past, kValid, "10001"), 400, "invalid frame count"},
      {Body("\"BTC_USDT\"", past, kValid, "10"), 403, "exchange config not activated"},
  };
  for (const Case& c : cases) {
    Reply r = env.Call("POST", "/api/engine/strategies/backtest", c.body, reader);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
  }
  Reply refused = env.Call("POST", "/api/engine/strategies/backtest",
                           Body("\"BTC_USDT\"", past, invalid, "3"), reader);
  EXPECT_TRUE(refused.JSON()["data"]["strategy_errors"].contains("tools")) << refused.body;
  // 0 and 10001 frames share one message; the limit in the data is what sets the second apart.
  Reply many = env.Call("POST", "/api/engine/strategies/backtest",
                        Body("\"BTC_USDT\"", past, kValid, "10001"), reader);
  EXPECT_EQ(many.JSON()["data"], nlohmann::json({{"max_frames", kMaxFrames}}));
}

// A wrong value inside the strategy is a field error at its member, like
// the strategy's validation errors.
TEST(BacktestAPITest, AWrongValueInsideTheStrategyIsNamedAtItsMember) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  const std::string past = "\"2024-06-01T12:00:00Z\"";
  struct Case {
    std::string strategy;
    nlohmann::json fields;
  };
  // List entries are keyed by their position as text, so the second outcome is "1", and a tool
  // nested in a repeater's trigger is found under tools, 0, trigger, 0, permit. The first row also
  // has an empty tools list, which validation would refuse, but decoding fails before validation
  // is reached.
  const Case cases[] = {
      {R"({"candle_interval":"1min","timeout":20,"tools":[],"outcomes":[]})",
       {{"timeout", "invalid timeout"}}},
      {R"({"candle_interval":"1min","tools":[{"type":"candle","field":"closing"}]})",
       {{"tools", {{"0", {{"field", "invalid candle field"}}}}}}},
      {R"({"candle_interval":"1min","tools":[{"type":"placeholder","permit":true}],)"
       R"("outcomes":[{"type":"placeholder"},{"type":"order-placer","quantity":"lots"}]})",
       {{"outcomes", {{"1", {{"quantity", "invalid quantity"}}}}}}},
      {R"({"tools":[{"type":"repeater","trigger":[{"type":"placeholder","permit":"yes"}]}]})",
       {{"tools", {{"0", {{"trigger", {{"0", {{"permit", "invalid permit"}}}}}}}}}}},
  };
  for (const Case& c : cases) {
    Reply r = env.Call("POST", "/api/engine/strategies/backtest",
                       Body("\"BTC_USDT\"", past, c.strategy, "10"), reader);
    EXPECT_EQ(r.status, 400) << c.strategy;
    EXPECT_EQ(r.Message(), "invalid strategy") << c.strategy;
    // Compared as a whole, so an additional error at another member would fail the test too.
    EXPECT_EQ(r.JSON()["data"]["strategy_errors"], c.fields) << r.body;
  }
}

// A failed candle fetch is the answer, not frames that all repeat it.
TEST(BacktestAPITest, AFailedCandleFetchIsTheAnswer) {
  Env env;
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  env.market->intervals = {chartutil::IntervalOf(chartutil::Interval::Kind::k1Min)};
  // Two candles where four are needed.
  env.market->candles = Minutes(Time::FromCivil(2024, 6, 1, 12, 0, 0, 0), 2);
  // An Error is true when it holds a failure, hence ASSERT_FALSE for a call that must succeed.
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  Reply r = env.Call("POST", "/api/engine/strategies/backtest",
                     Body("\"BTC_USDT\"", "\"2024-06-01T12:00:00Z\"", kValid, "4"),
                     Env::WithCookie(env.CookieWith(P::kEngineConfigsRead)));
  // 500 "not enough candles", answered with the status text alone.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Message(), "internal server error");
  EXPECT_FALSE(r.JSON().contains("frames")) << r.body;
}

// What one back-test may take is refused before the work, whoever asks.
TEST(BacktestAPITest, TooLargeABacktestIsRefusedBeforeTheWork) {
  Env env;
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  env.market->intervals = {chartutil::IntervalOf(chartutil::Interval::Kind::k1Min)};
  const Time end = Time::FromCivil(2024, 6, 1, 12, 0, 0, 0);
  // One candle for each of the 10000 frames, so that the second case gets through its fetch and is
  // stopped by the report bound, not by a lack of candles.
  env.market->candles = Minutes(end, static_cast<int>(kMaxFrames));
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  // Repeats one tool n times in an otherwise fixed strategy, with a comma before each copy but the
  // first.
  auto tools = [](int n, const std::string& tool) {
    std::string t = R"({"candle_interval":"1min","tools":[)";
    for (int i = 0; i < n; ++i) t += (i ? "," : "") + tool;
    return t + R"(],"outcomes":[{"type":"placeholder"}]})";
  };
  const std::string placeholder = R"({"type":"placeholder","permit":true})";
  struct Case {
    std::string strategy;
    std::string message;
    nlohmann::json data;
    int fetches;
  };
  // The offset of 60000 is past the bound of 50000 candles even before the frames are added. 21
  // tools over 10000 frames make 210000 reports, past the bound of 200000, which 20 tools would
  // just meet.
  const Case cases[] = {
      // Looking back further than any exchange keeps: refused before the fetch.
      {tools(1, R"({"type":"candle","field":"close","offset":60000,)"
                R"("condition":{"type":"constant","operator":"gt","target":"10"}})"),
       "back-test needs too many candles",
       {{"max_candles", kMaxBacktestCandles}},
       0},
      // Tools times frames: refused after the first frame.
      {tools(21, placeholder),
       "back-test has too many tool reports",
       {{"max_reports", kMaxBacktestReports}},
       1},
  };
  for (const Case& c : cases) {
    // The counter runs on from case to case, so a case's own fetches are the difference.
    const int before = env.market->candles_calls;
    Reply r = env.Call(
        "POST", "/api/engine/strategies/backtest",
        Body("\"BTC_USDT\"", "\"2024-06-01T12:00:00Z\"", c.strategy, std::to_string(kMaxFrames)),
        reader);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(r.Message(), c.message);
    EXPECT_EQ(r.JSON()["data"], c.data) << r.body.substr(0, 200);
    // Both cases answer 400; the number of fetches is what shows whether the refusal came before
    // the fetch or after it.
    EXPECT_EQ(env.market->candles_calls - before, c.fetches) << c.message;
  }
  // As many tools over fewer frames are within the bound (the bound itself
  // is the strategy's to test: running it here would take long).
  Reply ok = env.Call(
      "POST", "/api/engine/strategies/backtest",
      Body("\"BTC_USDT\"", "\"2024-06-01T12:00:00Z\"", tools(21, placeholder), "100"), reader);
  // 21 tools over 100 frames make 2100 reports, far below the bound.
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
}

// Fills every slot with back-tests held in their candle fetch, sends one more while they wait,
// then lets them finish and checks that a new one is accepted.
TEST(BacktestAPITest, OnlySoManyRunAtOnce) {
  Env env;
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  env.market->intervals = {chartutil::IntervalOf(chartutil::Interval::Kind::k1Min)};
  env.market->candles = Minutes(Time::FromCivil(2024, 6, 1, 12, 0, 0, 0), 4);
  // The running back-tests wait in their candle fetch until released.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool released = false;
  // Runs on whichever thread makes the fetch, so inside and released are read and written under
  // mu. The wait gives up after 60 seconds, so a failed assertion cannot block a fetch for good.
  // Because released stays true, the last request of the test passes through without waiting.
  env.market->candles_hook = [&] {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 60 * std::chrono::seconds(1), [&] { return released; });
  };
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  // Different end times, so that no cache answers one fetch for another.
  auto body = [](int minute) {
    // The minute must be a single digit: 8 gives 12:08:00, but 10 would give the malformed
    // 12:010:00. The running back-tests use 0 and 1, the refused one 8 and the last one 9.
    return Body("\"BTC_USDT\"", "\"2024-06-01T12:0" + std::to_string(minute) + ":00Z\"", kValid,
                "1");
  };
  std::vector<std::thread> running;
  // Sized before the threads start. Each thread writes its own element and the values are read
  // after the joins, so no lock is needed.
  std::vector<int> statuses(kMaxBacktests);
  for (int i = 0; i < kMaxBacktests; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    running.emplace_back([&, i] {
      statuses[i] = env.Call("POST", "/api/engine/strategies/backtest", body(i), reader).status;
    });
  }
  {
    std::unique_lock lock(mu);
    // Without this wait the extra request could arrive before both slots are taken and be accepted
    // instead of refused.
    ASSERT_TRUE(
        cv.wait_for(lock, 60 * std::chrono::seconds(1), [&] { return inside == kMaxBacktests; }));
  }
  Reply refused = env.Call("POST", "/api/engine/strategies/backtest", body(8), reader);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Message(), "too many back-tests running");
  EXPECT_EQ(refused.Header("retry-after"), "1");
  {
    std::lock_guard lock(mu);
    // Set under mu: otherwise a fetch could find it false, miss the notification and then sleep
    // until its timeout.
    released = true;
  }
  cv.notify_all();
  for (std::thread& t : running) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // Their slots are free again.
  EXPECT_EQ(env.Call("POST", "/api/engine/strategies/backtest", body(9), reader).status, 200);
}

// Runs one strategy with a web-hook tool for two callers, with and without the write permission,
// and counts what reaches the hook and the exchange's order placing.
TEST(BacktestAPITest, RunsOnTheActiveExchangeWithoutCallingOut) {
  // A web hook on 127.0.0.1 that counts what reaches it.
  std::atomic<int> hooked{0};
  webserver::ServerOptions o;
  o.host = "127.0.0.1";
  webserver::Server hook(o, [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    ++hooked;
    w.Write(R"({"permit":true})");
  });
  // Listening comes before the strategy is written, because its URL needs the port that the server
  // got.
  ASSERT_FALSE(hook.Listen());
  // Serve blocks its thread until Close and then returns ErrServerClosed, which is the expected
  // end here and not a failure.
  std::thread serving([&] { EXPECT_EQ(hook.Serve(), webserver::ErrServerClosed); });

  Env env;
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  env.market->intervals = {chartutil::IntervalOf(chartutil::Interval::Kind::k1Min)};
  env.market->candles = Minutes(Time::FromCivil(2024, 6, 1, 10, 0, 0, 0), 4);
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  const std::string strategy =
      R"({"candle_interval":"1min","tools":[{"type":"placeholder","permit":true},)"
      R"({"type":"custom","url":"http://127.0.0.1:)" +
      std::to_string(hook.Port()) + R"(/hook"}],"outcomes":[{"type":"placeholder"}]})";
  // 12:00 at +02:00 is 10:00 UTC, when the newest candle opens, so four frames need the offset to
  // be honoured. The symbol is written with a slash here, which is read as well as the underscore
  // of the other tests.
  const std::string body = Body("\"BTC/USDT\"", "\"2024-06-01T12:00:00+02:00\"", strategy, "4");
  // The first caller's run gets the refusing client, the second one's the shared client, which
  // could reach the hook. A count of 0 after both thus does not rest on the refusal alone.
  for (int64_t bits : {P::kEngineConfigsRead, P::kEngineConfigsRead | P::kEngineConfigsWrite}) {
    Reply r = env.Call("POST", "/api/engine/strategies/backtest", body,
                       Env::WithCookie(env.CookieWith(bits)));
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json report = r.JSON();
    EXPECT_EQ(report["frames"].size(), 4u);
    // One entry for each of the strategy's two tools.
    ASSERT_EQ(report["frames"][0].size(), 2u);
    EXPECT_TRUE(report.contains("exchange"));
  }
  // A back-test runs no outcome and asks no web hook, whoever starts it.
  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(env.market->place_calls, 0);
  // An exchange is active by now, so this 403 is not the "not activated" one: it comes from the
  // caller lacking the permission to read configurations.
  EXPECT_EQ(env.Call("POST", "/api/engine/strategies/backtest", body,
                     Env::WithCookie(env.CookieWith(P::kEngineStateRead)))
                .status,
            403);
  // Must come before the join, which would otherwise wait for a Serve that does not return.
  hook.Close();
  serving.join();
}

}  // namespace
}  // namespace qv::remote::strategies
