/*
 * Exercises Send of the crash transport against a real loopback server whose handler records what
 * arrived and answers with a status the test picks. The address carries its key in the query, so
 * the test can check both that the path arrives without it and that an error text does not show
 * it. A false Error means success throughout.
 */
#include "05_http/httpclient/crash_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "09_beast/webserver/server.h"

namespace qv::httpclient {
namespace {

TEST(CrashTransportTest, PostsEventsThroughTheSharedClient) {
  std::string got_body, got_type, got_path;
  // The handler reads this for each reply, so changing it between two Send calls changes what the
  // next one gets; it is atomic because the handler belongs to the server.
  std::atomic<int> status{200};
  webserver::ServerOptions opts;
  opts.host = "127.0.0.1";
  webserver::Server server(opts, [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    got_body = r.body;
    got_type = std::string(r.header.Get("Content-Type"));
    got_path = r.path;
    w.WriteHeader(status);
  });
  ASSERT_FALSE(server.Listen());
  std::string address =
      "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/1/store/?sentry_key=SECRET";
  HTTPCrashTransport transport(New(5 * kSecond), address);

  EXPECT_FALSE(transport.Send(Context(), R"({"event_id":"1"})"));
  EXPECT_EQ(got_body, R"({"event_id":"1"})");
  EXPECT_EQ(got_type, "application/json");
  EXPECT_EQ(got_path, "/api/1/store/");

  status = 429;
  Error err = transport.Send(Context(), "{}");
  EXPECT_EQ(err.Text(), "cannot send crash report: status 429");
  status = 503;
  err = transport.Send(Context(), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("SECRET"), std::string::npos);

  // A context cancelled before Send must come back as ErrCanceled, not as a status error, although
  // the server would still answer 503.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  err = transport.Send(ctx, "{}");
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Text();
}

}  // namespace
}  // namespace qv::httpclient
