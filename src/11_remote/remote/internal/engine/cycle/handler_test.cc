// The cycle API and its two topics.
#include "11_remote/remote/internal/engine/cycle/handler.h"

#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "06_records/cycle/report.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::cycles {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

TEST(CycleAPITest, ActiveCycleTopicsAndRecords) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineCyclesRead));
  Reply none = env.Call("GET", "/api/engine/cycles/active", "", reader);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Message(), "engine cycle execution session not started");
  auto ws = env.Dial(reader);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Env::Subscribe(**ws, "start@engine.cycles.active", 1));
  ASSERT_TRUE(Env::Subscribe(**ws, "completion@engine.cycles.active", 2));

  env.cycles->StartSession();
  std::string session = env.cycles->SessionID();
  Reply waiting = env.Call("GET", "/api/engine/cycles/active", "", reader);
  ASSERT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.JSON()["session_id"], session);
  EXPECT_EQ(waiting.JSON()["number"], 0);

  // A cycle whose snapshot carries a Telegram token.
  auto snapshot = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(
      R"({"config":{"id":"x","name":"c","scheme":{"scouts":{"telegram":{"token":"1:secret"}}}},"session":{}})"));
  cycle::Report report(snapshot);
  env.cycles->Start(Context(), report);
  nlohmann::json started = NextMessage(**ws);
  EXPECT_EQ(started["topic"], "pub~start@engine.cycles.active");
  EXPECT_EQ(started["payload"]["session_id"], session);
  EXPECT_EQ(started["payload"]["number"], 1);
  Reply running = env.Call("GET", "/api/engine/cycles/active", "", reader);
  EXPECT_EQ(running.JSON()["number"], 1);
  EXPECT_EQ(running.JSON()["started_at"], started["payload"]["started_at"]);

  env.cycles->Complete(Context(), report);
  nlohmann::json completed = NextMessage(**ws);
  EXPECT_EQ(completed["topic"], "pub~completion@engine.cycles.active");
  EXPECT_EQ(completed["payload"]["number"], 1);
  EXPECT_FALSE(completed["payload"].contains("report"));
  std::string id = completed["payload"]["id"];

  Reply stored = env.Call("GET", "/api/engine/cycles/" + id, "", reader);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.JSON()["session_id"], session);
  EXPECT_EQ(stored.JSON()["report"]["snapshot"]["config"]["scheme"]["scouts"]["telegram"]["token"],
            "");
  EXPECT_EQ(stored.body.find("1:secret"), std::string::npos);
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/" + NewSortableID(), "", reader).status, 404);
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/1", "", reader).Message(), "invalid id");

  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/count", "", reader).JSON(),
            nlohmann::json({{"count", 1}}));
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles", "", reader).Message(), "invalid limit");
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles?limit=5", "", reader).Message(), "invalid page");
  Reply page = env.Call("GET", "/api/engine/cycles?limit=5&page=1", "", reader);
  ASSERT_EQ(page.JSON()["cycles"].size(), 1u);
  EXPECT_EQ(page.JSON()["cycles"][0]["report"]["snapshot"]["config"]["scheme"]["scouts"]["telegram"]
                       ["token"],
            "");
  Reply past = env.Call("GET", "/api/engine/cycles?limit=5&page=2", "", reader);
  EXPECT_EQ(past.JSON()["cycles"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 1);
  Reply bare = env.Call("GET", "/api/engine/cycles?limit=5&page=1&omissions=report", "", reader);
  EXPECT_FALSE(bare.JSON()["cycles"][0].contains("report"));

  // Between cycles: the last number, no start time.
  Reply between = env.Call("GET", "/api/engine/cycles/active", "", reader);
  EXPECT_EQ(between.JSON()["number"], 1);
  EXPECT_EQ(between.JSON()["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/count", "",
                     Env::WithCookie(env.CookieWith(P::kEngineStateRead)))
                .status,
            403);
}

}  // namespace
}  // namespace qv::remote::cycles
