/*
 * Checks the replies of respond.h from the client's side: handlers are registered on a real
 * router, a server listens on loopback, and raw HTTP exchanges show the status, headers and body
 * that arrive. A memory sink behind the logger shows what was logged at the same time, since many
 * of the rules tie a status to whether it is reported. Each test registers its routes, calls Serve
 * once and then sends requests.
 */
#include "05_http/httpserver/respond.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "03_log/logutil/sinks.h"
#include "05_http/httpserver/errors.h"
#include "09_beast/webserver/router.h"
#include "09_beast/webserver/server.h"
#include "09_beast/webserver/test_client.h"

namespace qv::httpserver {
namespace {

using webserver::Router;
using webserver::Server;
using webserver::ServerOptions;
using webserver::testing::Exchange;

// A router on loopback whose logger keeps its records.
class RespondTest : public ::testing::Test {
 protected:
  // ASSERT_FALSE leaves only this function when Listen fails, so a test goes on after a failed
  // start.
  void Serve() {
    ServerOptions opts;
    opts.host = "127.0.0.1";
    server_ = std::make_unique<Server>(opts, router_.AsHandler());
    ASSERT_FALSE(server_->Listen());
  }
  webserver::testing::RawResponse Get(std::string_view target, std::string_view method = "GET") {
    return Exchange(server_->Port(), std::string(method) + " " + std::string(target) +
                                         " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  std::vector<std::string> Records() const { return sink_->Records(); }

  // Members are built in this order and destroyed in reverse: log_ needs sink_ to exist, and the
  // server goes away before the router whose handler it runs.
  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
  logutil::Logger log_{sink_};
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(RespondTest, Replies) {
  std::vector<int> seen_codes;
  // Records the code each callback run is handed, which shows whether the intended status or the
  // replacement was used.
  ResponseHeader note = [&](Header& h, int code) {
    seen_codes.push_back(code);
    h.Set("X-Code", std::to_string(code));
  };
  router_.Get("/empty", [&](ResponseWriter& w, Request&) { Respond(w, 204, log_, {note}); });
  router_.Get("/data", [&](ResponseWriter& w, Request&) {
    // The byte 0xff is not valid UTF-8, and b stands before a to show that insertion order is
    // kept.
    Respond(w, nlohmann::ordered_json{{"b", 1}, {"a", "x\xff"}}, 200, log_, {note});
  });
  router_.With(Location("/api/users/{loc}")).Post("/users", [&](ResponseWriter& w, Request&) {
    // A failed Result selects the overload that answers with a bare 500; LocationHeader is still
    // passed so that its removal can be seen.
    Result<nlohmann::ordered_json> broken = Fail(NewError("cannot encode"));
    Respond(w, broken, 201, log_, {LocationHeader("abc"), note});
  });
  Serve();

  auto empty = Get("/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.HasHeader("content-type"));
  EXPECT_EQ(empty.Header("x-code"), "204");

  auto data = Get("/data");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.Header("content-type"), "application/json");
  EXPECT_EQ(data.body, "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");  // no trailing line feed

  // A reply whose encoding failed is a bare 500 without the Location that
  // the intended 201 would have carried.
  auto broken = Get("/users", "POST");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
  EXPECT_FALSE(broken.HasHeader("location"));
  EXPECT_EQ(broken.Header("x-code"), "500");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"cannot marshal response\""), std::string::npos) << records[0];
  // 201 is missing because the failure is known before any callback runs.
  EXPECT_EQ(seen_codes, (std::vector<int>{204, 200, 500}));
}

TEST_F(RespondTest, ErrorReplies) {
  struct Case {
    std::string path;
    Error err;
    int status;
    std::string body;
    bool logged;
  };
  auto data = errutil::NewWithData(400, nlohmann::json{{"scheme_errors", {{"a", "bad"}}}},
                                   "invalid scheme");
  // Whether a record is expected follows the final code, from 500 up. The wrapped ErrNoRows asks
  // for 500 yet becomes 404 and stays unlogged, while 503 hides its own text "db down" behind the
  // general status text.
  std::vector<Case> cases = {
      {"/forbidden", errutil::NewStatus(403, "not permitted"), 403,
       R"({"message":"not permitted"})", false},
      {"/plain", NewError("disk on fire"), 500, R"({"message":"internal server error"})", true},
      {"/unavailable", errutil::NewStatus(503, "db down"), 503,
       R"({"message":"service unavailable"})", true},
      {"/missing", errutil::Wrap(errutil::ErrNoRows, 500, "lookup"), 404,
       R"({"message":"not found"})", false},
      {"/deadline", ErrDeadlineExceeded, 504, R"({"message":"gateway timeout"})", true},
      {"/data", data, 400, R"({"message":"invalid scheme","data":{"scheme_errors":{"a":"bad"}}})",
       false},
  };
  for (const Case& c : cases) {
    // Every route here passes a Location, so each case also shows that an error reply drops it.
    router_.With(Location("/x/{loc}"))
        .Get(c.path, [this, err = c.err](ResponseWriter& w, Request&) {
          RespondError(w, err, log_, {LocationHeader("id")});
        });
  }
  router_.Get("/suppressed", [this](ResponseWriter& w, Request&) {
    RespondSuppressedError(w, NewError("reported elsewhere"), log_);
  });
  Serve();
  for (const Case& c : cases) {
    sink_->Clear();
    auto res = Get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_FALSE(res.HasHeader("location")) << c.path;
    auto records = Records();
    EXPECT_EQ(records.size(), c.logged ? 1u : 0u) << c.path;
    // EXPECT_EQ does not end the test, so the empty check guards records[0].
    if (c.logged && !records.empty()) {
      EXPECT_NE(records[0].find("\"internal server error\""), std::string::npos) << records[0];
      EXPECT_NE(records[0].find("\"error\""), std::string::npos) << records[0];
    }
  }
  sink_->Clear();
  auto suppressed = Get("/suppressed");
  EXPECT_EQ(suppressed.status, 500);
  EXPECT_TRUE(Records().empty());
}

TEST_F(RespondTest, RecovererAndFallbacks) {
  router_.Use(Recoverer(log_));
  router_.NotFound(NotFound(log_));
  router_.MethodNotAllowed(MethodNotAllowed(log_));
  router_.Get("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  router_.Get("/late", [](ResponseWriter& w, Request&) {
    // Marks the reply as written, so Recoverer keeps 202 and adds no error body.
    w.WriteHeader(202);
    throw std::runtime_error("after the reply");
  });
  auto reject = SessionReject(log_);
  router_.Get("/reject", [reject](ResponseWriter& w, Request& r) {
    reject(w, r, errutil::ErrSessionUnauthorized);
  });
  Serve();

  auto boom = Get("/boom?x=1");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"message":"internal server error"})");
  // Taken before /late throws as well, so that just the fault of /boom is counted.
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"cannot handle request\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"url\":\"/boom?x=1\""), std::string::npos) << records[0];

  EXPECT_EQ(Get("/late").status, 202);  // a reply under way is kept
  EXPECT_EQ(Get("/missing").body, R"({"message":"not found"})");
  // /boom is registered for GET only, so another method gives 405 where an unknown path gives 404.
  auto mna = Get("/boom", "PUT");
  EXPECT_EQ(mna.status, 405);
  EXPECT_EQ(mna.body, R"({"message":"method not allowed"})");
  auto rejected = Get("/reject");
  EXPECT_EQ(rejected.status, 401);
  EXPECT_EQ(rejected.body, R"({"message":"unauthorized"})");
  EXPECT_EQ(Get("/missing").status, 404);  // the server goes on
}

}  // namespace
}  // namespace qv::httpserver
