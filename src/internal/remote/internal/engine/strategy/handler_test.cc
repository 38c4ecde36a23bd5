// The back-test endpoint.
#include "internal/remote/internal/engine/strategy/handler.h"

#include <gtest/gtest.h>

#include "internal/remote/remotetest/env.h"
#include "util/errutil/status_error.h"

namespace qv::remote::strategies {
namespace {

using testing::Env;
using testing::Reply;
using P = user::Permissions;

// Each argument is a ready JSON fragment, so a string must bring its own quotes, and an empty
// argument leaves its key out. Body("\"BTC_USDT\"", "", "5", "") gives
// {"symbol":"BTC_USDT","strategy":5}, which lets a case send a missing field or one of the wrong
// type.
std::string Body(const std::string& symbol, const std::string& end, const std::string& strategy,
                 const std::string& frames) {
  std::string b = "{";
  auto add = [&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    // The opening brace alone has size 1, so a larger size means a member is already there and
    // needs a comma after it.
    if (b.size() > 1) b += ",";
    b += "\"" + k + "\":" + v;
  };
  add("symbol", symbol);
  add("end_time", end);
  add("strategy", strategy);
  add("frames", frames);
  return b + "}";
}

// No exchange is activated here, so the 403 in the last row shows that the input checks come
// before the look at the exchange. The row with a refused strategy and zero frames expects
// "invalid strategy", which pins the strategy check ahead of the frame count.
TEST(BacktestAPITest, ChecksInOrder) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  const std::string past = "\"2024-06-01T12:00:00Z\"";
  // Taken from the clock, as a fixed date would one day stop being in the future.
  const std::string future = "\"" + Now().Add(kHour).FormatRFC3339() + "\"";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"nope", 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", past, "5", "10"), 400, "invalid JSON body"},
      {Body("\"BTC-USDT\"", past, R"({"ok":true})", "10"), 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", "\"yesterday\"", R"({"ok":true})", "10"), 400, "invalid JSON body"},
      {Body("\"BTC_USDT\"", past, R"({"ok":true})", "-1"), 400, "invalid JSON body"},
      {Body("", past, R"({"ok":true})", "10"), 400, "invalid symbol"},
      {Body("\"BTC_USDT\"", "", R"({"ok":true})", "10"), 400, "invalid end time"},
      {Body("\"BTC_USDT\"", future, R"({"ok":true})", "10"), 400, "invalid end time"},
      {Body("\"BTC_USDT\"", past, R"({"ok":false})", "0"), 400, "invalid strategy"},
      {Body("\"BTC_USDT\"", past, R"({"ok":true})", "0"), 400, "invalid frame count"},
      {Body("\"BTC_USDT\"", past, R"({"ok":true})", "10001"), 400, "invalid frame count"},
      {Body("\"BTC_USDT\"", past, R"({"ok":true})", "10"), 403, "exchange config not activated"},
  };
  for (const Case& c : cases) {
    Reply r = env.Call("POST", "/api/engine/strategies/backtest", c.body, reader);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
  }
  // Three frames are within bounds, so the strategy is the sole reason for refusal and its field
  // errors must arrive in "data".
  Reply invalid = env.Call("POST", "/api/engine/strategies/backtest",
                           Body("\"BTC_USDT\"", past, R"({"ok":false})", "3"), reader);
  EXPECT_EQ(invalid.JSON()["data"],
            nlohmann::json({{"strategy_errors", {{"tools", "cannot be blank"}}}}));
  Reply many = env.Call("POST", "/api/engine/strategies/backtest",
                        Body("\"BTC_USDT\"", past, R"({"ok":true})", "10001"), reader);
  EXPECT_EQ(many.JSON()["data"], nlohmann::json({{"max_frames", kMaxFrames}}));
  EXPECT_FALSE(env.strategies->last());  // nothing ran
}

TEST(BacktestAPITest, WebHooksOnlyForWritersOfConfigurations) {
  Env env;
  std::string id = env.AddPaperConfig("paper");
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), id));
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead));
  auto writer = Env::WithCookie(env.CookieWith(P::kEngineConfigsRead | P::kEngineConfigsWrite));
  // The slash and the +02:00 offset are deliberate: the run must receive the symbol as BTC_USDT
  // and the end as 10:00 in UTC.
  const std::string body =
      Body("\"BTC/USDT\"", "\"2024-06-01T12:00:00+02:00\"", R"({"ok":true})", "4");

  Reply r = env.Call("POST", "/api/engine/strategies/backtest", body, reader);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["frames"].size(), 4u);
  auto call = env.strategies->last();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->symbol.String(), "BTC_USDT");
  EXPECT_EQ(call->end, *Time::ParseRFC3339("2024-06-01T10:00:00Z"));
  EXPECT_TRUE(call->end.IsUTCZone());
  EXPECT_EQ(call->frames, 4u);
  EXPECT_TRUE(call->has_exchange);
  // A reader's back-test still succeeds; just the web-hook call inside it is refused.
  EXPECT_EQ(call->webhook_error, ErrWebHooksNotPermitted);
  EXPECT_EQ(errutil::Code(call->telegram_error), 424);

  ASSERT_EQ(env.Call("POST", "/api/engine/strategies/backtest", body, writer).status, 200);
  call = env.strategies->last();
  ASSERT_TRUE(call);
  // The shared client: the call went out (and found nobody listening).
  EXPECT_TRUE(call->webhook_error);
  // Any other error will do, since it proves the request was not stopped by the refusing client.
  EXPECT_NE(call->webhook_error, ErrWebHooksNotPermitted);
  // The same body on an active exchange now fails for the missing read permission alone.
  EXPECT_EQ(env.Call("POST", "/api/engine/strategies/backtest", body,
                     Env::WithCookie(env.CookieWith(P::kEngineStateRead)))
                .status,
            403);
}

}  // namespace
}  // namespace qv::remote::strategies
