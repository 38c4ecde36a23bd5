// The log API and its topic, over the real log pipeline.
#include "11_remote/remote/internal/log/handler.h"

#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::logs {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

TEST(LogAPITest, StoredRecordsAndTheirTopic) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kLogsRead));
  // This user can log in but lacks the logs bit, so it serves for both refusals: the subscription
  // here and the count at the end.
  auto other = Env::WithCookie(env.CookieWith(P::kUsersRead));
  auto ws = env.Dial(reader);
  auto refused = env.Dial(other);
  ASSERT_TRUE(ws && refused);
  ASSERT_TRUE(Env::Subscribe(**ws, "write@logs"));
  EXPECT_FALSE(Env::Subscribe(**refused, "write@logs"));

  env.logger.Info("a line for the dashboard", {{"symbol", "BTC_USDT"}});
  nlohmann::json record;
  // The topic also carries other records of the running pipeline, so up to 200 messages are read
  // until the one with this text arrives. A null message fails the test at once.
  for (int i = 0; i < 200 && record.is_null(); ++i) {
    nlohmann::json m = NextMessage(**ws);
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(m["topic"], "pub~write@logs");
    if (m["payload"]["message"] == "a line for the dashboard") record = m["payload"];
  }
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["metadata"]["symbol"], "BTC_USDT");
  std::string id = record["id"];

  Reply fetched = env.Call("GET", "/api/logs/" + id, "", reader);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.JSON()["message"], "a line for the dashboard");
  // A new, well-formed id that names no record gives 404.
  EXPECT_EQ(env.Call("GET", "/api/logs/" + NewSortableID(), "", reader).status, 404);
  // A query without a limit is refused; no default page size steps in.
  EXPECT_EQ(env.Call("GET", "/api/logs", "", reader).Message(), "invalid limit");
  Reply page = env.Call(
      "GET", "/api/logs?limit=5&page=1&filter-message-includes=for%20the%20dashboard", "", reader);
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.JSON()["logs"].size(), 1u);
  EXPECT_EQ(page.JSON()["logs"][0]["id"], id);
  EXPECT_EQ(page.JSON()["page_count"], 1);
  // Other records may be stored as well, so only a lower bound can be checked.
  EXPECT_GE(env.Call("GET", "/api/logs/count", "", reader).JSON()["count"], 1);
  EXPECT_EQ(env.Call("GET", "/api/logs/count", "", other).status, 403);
}

}  // namespace
}  // namespace qv::remote::logs
