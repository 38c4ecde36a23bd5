// The engine-state API and its topic.
#include "11_remote/remote/internal/engine/control/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "01_vocab/base/eventually.h"
#include "02_util/errutil/status_error.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::enginestate {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

// Actions published until the connection's next acknowledgement.
std::vector<std::string> ActionsUntilAck(wsserver::testing::Peer& p) {
  // This subscription is a marker. The first message with an "id" is taken as its reply, and the
  // actions read before that are the result, so a test can show that nothing was announced without
  // waiting out a timeout.
  EXPECT_FALSE(p.Send(R"({"id":77,"topic":"sub~ping@version"})"));
  std::vector<std::string> out;
  for (nlohmann::json m = NextMessage(p); !m.is_null(); m = NextMessage(p)) {
    if (m.contains("id")) break;
    // Messages of other topics are dropped, and one without a topic reads as "" and is skipped
    // too.
    if (m.value("topic", "") == "pub~update@engine.state") out.push_back(m["payload"]["action"]);
  }
  // Undoes the marker and reads its reply, so that the caller's next NextMessage does not return
  // it.
  EXPECT_FALSE(p.Send(R"({"id":78,"topic":"unsub~ping@version"})"));
  NextMessage(p);
  return out;
}

// Takes one engine from stopped to running and back, matching each accepted request with what the
// topic announces.
TEST(EngineStateAPITest, StartStopRestart) {
  Env env;
  auto writer = Env::WithCookie(env.CookieWith(P::kEngineStateWrite | P::kEngineStateRead));
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineStateRead));
  auto ws = env.Dial(reader);
  ASSERT_TRUE(ws);
  // The subscription comes before the first change, so that no announcement is missed.
  ASSERT_TRUE(Env::Subscribe(**ws, "update@engine.state"));

  Reply state = env.Call("GET", "/api/engine/state", "", reader);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.JSON()["running"], false);
  EXPECT_TRUE(Time::ParseRFC3339(state.JSON()["changed_at"].get<std::string>()));
  EXPECT_TRUE(state.JSON()["uptime"].is_string());
  // The body is a valid start, so only the missing write permission can cause the 403.
  EXPECT_EQ(env.Call("PUT", "/api/engine/state", R"({"action":"start"})", reader).status, 403);

  struct Case {
    std::string body;
    std::string message;
  };
  // A readable object with an unknown or empty action gets as far as the action comparison; a
  // wrong type or an empty body fails while decoding. The "stop" with "hard":"yes" shows that a
  // good action does not rescue a bad member.
  const Case refused[] = {
      {R"({"action":"Start"})", "invalid action"},
      {R"({"action":""})", "invalid action"},
      {R"({})", "invalid action"},
      {R"({"action":"shutdown"})", "invalid action"},
      {R"({"action":1})", "invalid JSON body"},
      {R"({"action":"stop","hard":"yes"})", "invalid JSON body"},
      {"", "invalid JSON body"},
  };
  for (const Case& c : refused) {
    Reply r = env.Call("PUT", "/api/engine/state", c.body, writer);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
  }

  // Stopped: a stop does nothing, a restart only starts.
  EXPECT_EQ(env.Call("PUT", "/api/engine/state", R"({"action":"stop"})", writer).status, 202);
  EXPECT_EQ(env.Call("PUT", "/api/engine/state", R"({"action":"restart"})", writer).status, 202);
  // A first message of "start" shows that no stop was announced for an engine that was not
  // running. Reading it also holds back the next request until the start has happened.
  EXPECT_EQ(NextMessage(**ws)["payload"]["action"], "start");
  // Running: a restart stops and starts, in either order of arrival.
  EXPECT_EQ(
      env.Call("PUT", "/api/engine/state", R"({"action":"restart","hard":true})", writer).status,
      202);
  // The multiset drops the order of the two messages but still demands one of each.
  std::multiset<std::string> both;
  both.insert(NextMessage(**ws)["payload"]["action"]);
  both.insert(NextMessage(**ws)["payload"]["action"]);
  EXPECT_EQ(both, (std::multiset<std::string>{"start", "stop"}));
  EXPECT_EQ(env.Call("PUT", "/api/engine/state", R"({"action":"stop"})", writer).status, 202);
  EXPECT_EQ(NextMessage(**ws)["payload"]["action"], "stop");
  EXPECT_TRUE(ActionsUntilAck(**ws).empty());  // nothing more was announced
  EXPECT_EQ(env.Call("GET", "/api/engine/state", "", reader).JSON()["running"], false);
  EXPECT_EQ(env.Call("GET", "/api/engine/state", "", writer).status, 200);
}

// A start or restart that cannot begin is answered with its cause and
// starts nothing; the reason of a stop the engine made of its own shows in
// the state until a person stops it.
TEST(EngineStateAPITest, AStartThatCannotBeginAndAStopNotAskedForNameTheirCause) {
  Env env;
  auto writer = Env::WithCookie(env.CookieWith(P::kEngineStateWrite | P::kEngineStateRead));
  auto fetch = [&] { return env.Call("GET", "/api/engine/state", "", writer).JSON(); };
  auto running = [&] { return fetch()["running"] == true; };
  auto put = [&](std::string_view action) {
    return env.Call("PUT", "/api/engine/state", R"({"action":")" + std::string(action) + R"("})",
                    writer);
  };
  EXPECT_TRUE(fetch().contains("stop_reason"));
  EXPECT_TRUE(fetch()["stop_reason"].is_null()) << "before any stop";

  // Atomic because the check may read it from another task than the test's. Flipping it lets one
  // installed check first refuse and then allow.
  std::atomic<bool> full{true};
  env.state->SetStartCheck([&](const Context&) -> Error {
    if (!full) return Error();
    return errutil::NewStatus(503, "orders cannot be recorded",
                              NewError("database or disk is full"));
  });
  for (std::string_view action : {"start", "restart"}) {
    Reply r = put(action);
    EXPECT_EQ(r.status, 503) << action;
    // The message joins the status text and its cause with ": ". Update sends this text itself, so
    // the cause stays visible even though the status is 503.
    EXPECT_EQ(r.Message(), "orders cannot be recorded: database or disk is full") << action;
  }
  EXPECT_FALSE(running());

  full = false;
  ASSERT_EQ(put("start").status, 202);
  // The 202 is sent without waiting for the start, so the running flag has to be polled.
  ASSERT_TRUE(Eventually(running));
  // Called directly on the state and not through a handler task, so the fetch below checks the
  // result without polling.
  env.state->Halt("orders cannot be recorded: database or disk is full");
  nlohmann::json halted = fetch();
  EXPECT_EQ(halted["running"], false);
  EXPECT_EQ(halted["stop_reason"], "orders cannot be recorded: database or disk is full");

  // The engine must run again first, so that the stop below really stops something and can replace
  // the reason left by Halt.
  ASSERT_EQ(put("start").status, 202);
  ASSERT_TRUE(Eventually(running));
  ASSERT_EQ(put("stop").status, 202);
  ASSERT_TRUE(Eventually([&] { return !running(); }));
  EXPECT_TRUE(fetch()["stop_reason"].is_null()) << "after a stop a person asked for";
}

}  // namespace
}  // namespace qv::remote::enginestate
