// The WebSocket topic table: permission bits on subscriptions and
// deliveries, the version ping and the message counter.
#include <gtest/gtest.h>

#include "02_util/buildinfo/buildinfo.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote {
namespace {

using testing::Env;
using testing::NextMessage;
using P = user::Permissions;

// Each cookie carries one permission bit: the reader's opens engine.state, the other's opens the
// logs, and the writer's is used for the PUT that sets off the update.
TEST(TopicsTest, SubscriptionsNeedTheTopicsBit) {
  Env env;
  std::string writer = env.CookieWith(P::kEngineStateWrite);
  std::string reader = env.CookieWith(P::kEngineStateRead);
  std::string other = env.CookieWith(P::kLogsRead);
  auto r = env.Dial(Env::WithCookie(reader));
  auto o = env.Dial(Env::WithCookie(other));
  ASSERT_TRUE(r && o);
  EXPECT_TRUE(Env::Subscribe(**r, "update@engine.state"));
  EXPECT_FALSE(Env::Subscribe(**o, "update@engine.state"));
  // A name that matches no template and a text that is no topic are refused in the same way, and
  // the connection stays usable for the subscription after them.
  EXPECT_FALSE(Env::Subscribe(**o, "update@engine.nothing"));
  EXPECT_FALSE(Env::Subscribe(**o, "not a topic"));
  EXPECT_TRUE(Env::Subscribe(**o, "write@logs"));

  ASSERT_EQ(
      env.Call("PUT", "/api/engine/state", R"({"action":"start"})", Env::WithCookie(writer)).status,
      202);
  nlohmann::json msg = NextMessage(**r);
  EXPECT_EQ(msg["topic"], "pub~update@engine.state");
  EXPECT_EQ(msg["payload"]["action"], "start");
  EXPECT_TRUE(msg["payload"].contains("changed_at"));
  EXPECT_TRUE(msg["payload"]["uptime"].is_string());
  // The refused connection got nothing on it: its next message is what it
  // asks for now (log records may come on the topic it may read).
  ASSERT_FALSE((*o)->Send(R"({"id":7,"topic":"sub~ping@version"})"));
  // Reads until the reply with id 7. Log records may come first, so the loop looks at up to 100
  // messages and checks that none of those it reads is the engine update.
  for (int i = 0; i < 100; ++i) {
    nlohmann::json m = NextMessage(**o);
    ASSERT_FALSE(m.is_null());
    EXPECT_NE(m.value("topic", ""), "pub~update@engine.state");
    if (m.contains("id")) {
      EXPECT_EQ(m["id"], 7);
      EXPECT_EQ(m["success"], true);
      break;
    }
  }
}

TEST(TopicsTest, VersionPingWhileSubscribed) {
  Env env;
  std::string cookie = env.CookieWith(0);  // no bit needed for the ping
  auto c = env.Dial(Env::WithCookie(cookie));
  ASSERT_TRUE(c);
  // The second round shows that the stopped schedule starts again with a fresh context. A ping is
  // due at each multiple of five seconds, so a round may take about that long.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Env::Subscribe(**c, "ping@version", 10 + round));
    nlohmann::json ping = NextMessage(**c);
    EXPECT_EQ(ping["topic"], "pub~ping@version") << round;
    EXPECT_EQ(ping["payload"], nlohmann::json({{"version", buildinfo::Info().Version.String()}}));
    // After the last subscriber leaves and a new one comes, pings resume.
    ASSERT_FALSE((*c)->Send(R"({"id":20,"topic":"unsub~ping@version"})"));
    // A ping sent before the unsubscribe took effect may still be queued; messages without an id
    // are dropped until the reply comes.
    for (nlohmann::json m = NextMessage(**c); !m.contains("id"); m = NextMessage(**c)) {
      ASSERT_FALSE(m.is_null());
    }
  }
}

// One update to two subscribers counts 2, as the counter follows deliveries and not publications.
// The refused third client adds nothing.
TEST(TopicsTest, DeliveriesAreCounted) {
  Env env(testing::EnvOptions{.metrics = true});
  std::string writer = env.CookieWith(P::kEngineStateWrite | P::kLogsRead);
  std::string reader = env.CookieWith(P::kEngineStateRead);
  std::string other = env.CookieWith(P::kLogsRead);
  auto a = env.Dial(Env::WithCookie(reader));
  auto b = env.Dial(Env::WithCookie(reader));
  auto c = env.Dial(Env::WithCookie(other));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(Env::Subscribe(**a, "update@engine.state"));
  EXPECT_TRUE(Env::Subscribe(**b, "update@engine.state"));
  EXPECT_FALSE(Env::Subscribe(**c, "update@engine.state"));
  env.Call("PUT", "/api/engine/state", R"({"action":"start"})", Env::WithCookie(writer));
  EXPECT_EQ(NextMessage(**a)["payload"]["action"], "start");
  EXPECT_EQ(NextMessage(**b)["payload"]["action"], "start");
  // Read after both messages have arrived, so both deliveries have been counted.
  std::string text = env.registry.Expose();
  EXPECT_NE(
      text.find(
          R"(server_ws_messages_total{published_topic="pub~update@engine.state",topic_template="update@engine.state"} 2)"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv::remote
