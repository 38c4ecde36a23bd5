/*
 * Checks that placeholder values survive the trip through a context, and that each binding mistake
 * aborts with its own message.
 */
#include "09_beast/ws/wsserver/router.h"

#include <gtest/gtest.h>

namespace qv::wsserver {
namespace {

TEST(RouterTest, TopicParamsTravelInContexts) {
  EXPECT_EQ(TopicParamFromContext(Context()), nullptr);
  Context ctx = NewTopicParamsContext(Context(), {{"symbol", "BTC_USDT"}, {"interval", "1h"}});
  const TopicParams* params = TopicParamFromContext(ctx);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->at("symbol"), "BTC_USDT");
  EXPECT_EQ(params->at("interval"), "1h");
}

TEST(RouterDeathTest, BindingMistakesStopTheProgram) {
  // This style runs the test binary anew for each death statement instead of only forking, which
  // stays reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nop = [](std::shared_ptr<Topic>) {};
  EXPECT_DEATH(
      {
        Router r;
        r.BindFunc("update@engine.state", nop);
        r.BindFunc("update@engine.state", nop);
      },
      "wsserver: multiple registrations for update@engine.state");
  // The trailing "~" breaks the topic grammar, so parsing fails before the binder is looked at.
  EXPECT_DEATH(
      {
        Router r;
        r.BindFunc("update@engine.state~", nop);
      },
      "wsserver: invalid topic format");
  EXPECT_DEATH(
      {
        Router r;
        r.Bind("update@engine.state", nullptr);
      },
      "wsserver: invalid binder");
}

}  // namespace
}  // namespace qv::wsserver
