// The server's assembly, its route table and middlewares, over a real
// server on 127.0.0.1.
#include "11_remote/remote/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "01_vocab/base/ids.h"
#include "02_util/buildinfo/buildinfo.h"
#include "03_log/logutil/sinks.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote {
namespace {

using testing::Env;
using testing::EnvOptions;
using testing::Reply;
using P = user::Permissions;

// The services of env's own server, for a second server over them.
Services ServicesOf(const Env& env) {
  // The client, metrics and clock keep their defaults, which is enough for tests that only
  // construct, bind and close the second server and send it no requests. The session store is
  // passed as a raw pointer into env.system, so env must outlive the server; the tests declare env
  // first for that reason.
  Services s;
  s.stores = DB::Of(env.system);
  s.engine_configs = env.engine;
  s.exchanges = env.exchanges;
  s.exchange_kinds = env.kinds;
  s.logs = env.logs;
  s.state = env.state;
  s.cycles = env.cycles;
  return s;
}

TEST(ServerTest, PortsAndAddresses) {
  struct Case {
    uint32_t port;
    bool ok;
    std::string address;
  };
  // The cases sit on both sides of each limit: 1023 and 1024, 65535 and 65536. Port 80 is refused
  // like every other port below 1024, and 0 is accepted.
  const Case cases[] = {
      {1023, false, ""},
      {1, false, ""},
      {65536, false, ""},
      {1024, true, "http://localhost:1024"},
      {8985, true, "http://localhost:8985"},
      {80, false, ""},
      {0, true, "http://localhost:0"},
      {65535, true, "http://localhost:65535"},
  };
  Env env;  // only for its services
  for (const Case& c : cases) {
    Options o;
    o.Port = c.port;
    EXPECT_EQ(o.host, "127.0.0.1");
    // Nothing in this loop binds a socket, so the ports need not be free and Address reports the
    // configured number, even 0.
    auto server = NewServer(o, ServicesOf(env), logutil::Logger());
    ASSERT_EQ(server.has_value(), c.ok) << c.port;
    if (!c.ok) {
      EXPECT_EQ(server.error(), ErrInvalidPort) << c.port;
      // A failed result holds no server, so the address check must be skipped.
      continue;
    }
    EXPECT_EQ((*server)->Address(), c.address);
  }
  // Once bound, the address names the port the system chose.
  EXPECT_NE(env.server->Address(), "http://localhost:0");
  EXPECT_EQ(env.server->Address(), "http://localhost:" + std::to_string(env.port()));
}

TEST(ServerTest, ATakenPortIsAListenFailure) {
  Env env;
  auto sink = std::make_shared<logutil::MemorySink>();
  Options o;
  o.Port = env.port();  // taken by env's server
  auto server = NewServer(o, ServicesOf(env), logutil::Logger(sink));
  ASSERT_TRUE(server);
  // Can be called on the test's own thread: the bind fails before Serve is reached, so Listen
  // returns instead of blocking.
  Error err = (*server)->Listen();
  ASSERT_TRUE(err);
  auto records = sink->Records();
  ASSERT_FALSE(records.empty());
  // Bind logs the failure and Listen adds nothing after it, so the last record is the one to
  // check. The "component" field comes from the logger the constructor derives.
  auto last = nlohmann::json::parse(records.back());
  EXPECT_EQ(last["message"], "cannot listen");
  EXPECT_EQ(last["component"], "remote access server");
  EXPECT_EQ(last["level"], "error");
  // Closing must also succeed for a server that never managed to bind.
  EXPECT_FALSE((*server)->Close());
}

TEST(ServerTest, AListenAfterCloseReturnsQuietly) {
  Env env;
  auto sink = std::make_shared<logutil::MemorySink>();
  Options o;
  o.Port = 0;
  auto server = NewServer(o, ServicesOf(env), logutil::Logger(sink));
  ASSERT_TRUE(server);
  // The server is closed without ever having been bound, so Bind reaches its closed_ check and
  // refuses to open the socket.
  EXPECT_FALSE((*server)->Close());
  // Listen turns the ErrServerClosed it gets from Bind into success, while Bind called directly on
  // the next line still reports it.
  EXPECT_FALSE((*server)->Listen());
  EXPECT_EQ((*server)->Bind(), webserver::ErrServerClosed);
  for (const std::string& line : sink->Records()) {
    EXPECT_EQ(line.find("cannot listen"), std::string::npos) << line;
  }
}

// The first address of this machine that is not a loopback address.
std::string OtherAddress() {
  // Returns an empty string both when the interfaces cannot be listed and when none qualifies; the
  // caller treats the two alike and skips its test.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read. Only IPv4 entries are used, since the caller connects with an IPv4 socket.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out = text;
    // Leaves by break rather than return, so that the list is still freed below.
    break;
  }
  freeifaddrs(list);
  return out;
}

TEST(ServerTest, ListensOnLoopbackOnly) {
  std::string other = OtherAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  Env env;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(env.port());
  inet_pton(AF_INET, other.c_str(), &addr.sin_addr);
  // The same port is tried on the machine's other address. A server bound to every interface would
  // accept here and make rc 0.
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  EXPECT_NE(rc, 0) << "reachable at " << other;
  // Shows that the server is up on loopback, so the failed connection above is not merely a dead
  // server.
  EXPECT_EQ(env.Call("GET", "/api/version").status, 200);
}

// Every byte of the version answer, header block included, on one
// keep-alive connection: two HTTP/1.1 requests, then an HTTP/1.0 one that
// asks to keep the connection and one that does not.
TEST(ServerTest, TheVersionAnswerOnTheWire) {
  Env env;
  std::string host = "127.0.0.1:" + std::to_string(env.port());
  std::string body = "{\"version\":\"" + buildinfo::Info().Version.String() + "\"}";
  // Builds the full expected answer, with the given header line, if any, placed just before
  // Content-Length. The policy header names the host and port of the request, so it depends on the
  // port env was given.
  auto answer = [&](std::string_view connection) {
    return "HTTP/1.1 200 OK\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' "
           "'sha256-3pRED1tOXas1FXFoPb9TGCjmYe9XQsmO9OV23khV2nY='; font-src 'self'; "
           "img-src 'self'; connect-src 'self' ws://" +
           host + " wss://" + host +
           "; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
           "frame-ancestors 'none'\r\n"
           "Content-Type: application/json\r\n" +
           std::string(connection) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // HTTP/1.1 keeps connections open by default, so the first two answers carry no Connection line.
  std::string expected = answer("") + answer("");
  // HTTP/1.0 answers carry the request's version in their status line.
  std::string v10 = answer("Connection: keep-alive\r\n");
  // "HTTP/1.1" is eight characters long, so substr(8) starts at the space before "200" and only
  // the version is swapped.
  expected += "HTTP/1.0" + v10.substr(8);
  // The last request does not ask to keep the connection, and closing is the HTTP/1.0 default, so
  // no Connection line is expected.
  v10 = answer("");
  expected += "HTTP/1.0" + v10.substr(8);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(env.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounds each read to ten seconds: if the server failed to close the connection, the loop below
  // would end and the comparison fail instead of the test hanging.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  auto ask = [&](const std::string& request) {
    // MSG_NOSIGNAL makes a send on a closed connection return an error rather than kill the
    // process with SIGPIPE. A failed assertion here leaves only the lambda, not the test.
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  };
  // All four requests are sent before anything is read, so the answers must also come back in the
  // order of the requests.
  ask("GET /api/version HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ask("GET /api/version HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ask("GET /api/version HTTP/1.0\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n");
  ask("GET /api/version HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
  // The last answer closes the connection: read to its end.
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection; a negative value is an error or the timeout.
    // Either way the comparison below judges what has arrived.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got, expected);
}

TEST(ServerTest, OpenAndClosedRoutes) {
  Env env;
  // Two logged-in users with different rights: reader may read users, while plain is authenticated
  // but lacks that permission. Together with no cookie they separate 401 from 403.
  std::string reader = env.CookieWith(P::kUsersRead);
  std::string plain = env.CookieWith(P::kLogsRead);
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(plain.empty());
  struct Case {
    std::string method, target;
    std::string cookie;  // "" for none
    int status;
    std::string message;  // "" when the answer is no error
  };
  // The rows also fix the order of the checks. An unknown path under /api gives 401 without a
  // cookie and 404 only with one, so an anonymous client cannot tell which routes exist. For
  // "/api/users", plain gets 403 although the limit is missing too, while reader gets as far as
  // "invalid limit".
  const Case cases[] = {
      {"GET", "/api/version", "", 200, ""},
      {"GET", "/api/users/root-status", "", 200, ""},
      {"POST", "/api/auth", "", 400, "invalid JSON body"},
      {"GET", "/api/users/self", "", 401, "unauthorized"},
      {"GET", "/api/users/self", plain, 200, ""},
      {"GET", "/api/users", plain, 403, "not permitted"},
      {"GET", "/api/users?limit=10&page=1", reader, 200, ""},
      {"GET", "/api/users", reader, 400, "invalid limit"},
      {"GET", "/api/users/count", reader, 200, ""},
      {"GET", "/api/users/not-an-id", reader, 400, "invalid id"},
      {"GET", "/api/users/" + NewSortableID(), reader, 404, "not found"},
      {"PUT", "/api/users", reader, 405, "method not allowed"},
      {"GET", "/env", "", 404, "not found"},
      {"GET", "/env/anything/below", plain, 404, "not found"},
      {"GET", "/api/nothing-here", "", 401, "unauthorized"},
      {"GET", "/api/nothing-here", plain, 404, "not found"},
      {"GET", "/metrics", "", 401, "unauthorized"},
      {"DELETE", "/api/auth", "", 401, "unauthorized"},
      {"GET", "/api/ws", "", 401, "unauthorized"},
  };
  for (const Case& c : cases) {
    testing::Headers h;
    if (!c.cookie.empty()) h = Env::WithCookie(c.cookie);
    Reply r = env.Call(c.method, c.target, "", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Checked for every row, so errors too must be answered as JSON, including the 404 for /env
    // outside the API.
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.method << " " << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.method << " " << c.target;
    }
  }
  Reply version = env.Call("GET", "/api/version");
  EXPECT_EQ(version.JSON(), nlohmann::json({{"version", buildinfo::Info().Version.String()}}));
  EXPECT_EQ(env.Call("GET", "/api/users/root-status").JSON(),
            nlohmann::json({{"default_password", true}}));
}

TEST(ServerTest, DashboardFiles) {
  Env env;
  Reply root = env.Call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("content-type"), "text/html; charset=utf-8");
  // Only the application's mount element is looked for, so the rest of the page can change without
  // breaking the test.
  EXPECT_NE(root.body.find(R"(<div id="app"></div>)"), std::string::npos);
  // Not a dashboard file: the file server's own answer, not the API's.
  Reply missing = env.Call("GET", "/some/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(ServerTest, AHandlerFaultIsAnsweredAndTheNextRequestServed) {
  Env env;
  std::string cookie = env.CookieWith(P::kEngineConfigsRead);
  // Arms a single fault: the first request below consumes it, and the second reaches the real
  // manager.
  env.engine->FaultNextActive();
  Reply fault = env.Call("GET", "/api/engine/configs/active", "", Env::WithCookie(cookie));
  EXPECT_EQ(fault.status, 500);
  // The whole body is compared, so the text of the exception, "index out of range", must not reach
  // the client.
  EXPECT_EQ(fault.body, R"({"message":"internal server error"})");
  Reply next = env.Call("GET", "/api/engine/configs/active", "", Env::WithCookie(cookie));
  // No configuration has been activated, so this 404 is the route's ordinary answer and shows that
  // the server kept working after the exception.
  EXPECT_EQ(next.status, 404);
  EXPECT_EQ(next.Message(), "config not activated");
  // The fault is in the log with the request's address.
  ASSERT_TRUE(env.logs);
  std::ifstream in(env.dir.File("quorvane.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(R"("url":"/api/engine/configs/active")"), std::string::npos);
  EXPECT_NE(ss.str().find("cannot handle request"), std::string::npos);
}

// One match is enough for true, so expecting false proves that all three names are absent.
bool HasOwnMetrics(const std::string& text) {
  return text.find("server_http_requests_total") != std::string::npos ||
         text.find("server_ws_messages_total") != std::string::npos ||
         text.find("database_queries_total") != std::string::npos;
}

TEST(ServerTest, MetricsOnlyWithTheSwitch) {
  {
    // The inner scope destroys this environment before the one with metrics is started.
    Env env;
    std::string cookie = env.CookieWith(P::kLogsRead);
    // Sent so that there is a request to count; otherwise the counter could be absent merely for
    // lack of traffic.
    env.Call("GET", "/api/version");
    Reply r = env.Call("GET", "/metrics", "", Env::WithCookie(cookie));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(HasOwnMetrics(r.body)) << r.body;
  }
  Env env(EnvOptions{.metrics = true});
  std::string cookie = env.CookieWith(P::kLogsRead);
  // The only GET of this path in this environment, which is why the sample below must read exactly
  // 1.
  env.Call("GET", "/api/version");
  // The id is freshly made, so the expected "{id}" label can only come from the route pattern.
  env.Call("GET", "/api/logs/" + NewSortableID(), "", Env::WithCookie(cookie));
  env.Call("BREW", "/api/version");
  // The metrics are fetched with POST here and with GET above, so both methods are covered.
  Reply r = env.Call("POST", "/metrics", "", Env::WithCookie(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find(R"(server_http_requests_total{method="GET",path="/api/version"} 1)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(server_http_requests_total{method="GET",path="/api/logs/{id}"} 1)"),
            std::string::npos);
  EXPECT_NE(
      r.body.find(
          R"(server_http_request_duration_seconds_bucket{method="GET",path="/api/version",le="0.005"})"),
      std::string::npos);
  // A method the client made up shares one series.
  EXPECT_NE(r.body.find(R"(method="OTHER")"), std::string::npos);
  EXPECT_EQ(r.body.find("BREW"), std::string::npos);

  // An independent parser agrees with the exposition.
  const char* promtool = std::getenv("QV_PROMTOOL");
  // The environment variable selects a particular binary; without it the name is looked up on the
  // PATH.
  std::string tool = promtool ? promtool : "promtool";
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
    // A missing checker is a fault of the set-up, never a pass.
    FAIL() << "promtool is not installed (Debian package prometheus, which "
              "scripts/install-deps.sh installs)";
  }
  std::string file = env.dir.File("metrics.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(file) << r.body;
  // The tool's output goes to a second file so that a failing check can show its complaints in the
  // test's message.
  int rc = std::system((tool + " check metrics < " + file + " >" + file + ".out 2>&1").c_str());
  std::ifstream out(file + ".out");
  std::stringstream ss;
  ss << out.rdbuf();
  EXPECT_EQ(rc, 0) << ss.str();
}

TEST(ServerTest, SecureOnlyMarksTheCookie) {
  // Both settings are run, so a cookie that always or never carried the attribute would fail one
  // of the rounds.
  for (bool secure : {false, true}) {
    Env env(EnvOptions{.secure = secure});
    env.AddUser("joe", P::kLogsRead);
    // The login goes over plain HTTP in both rounds and must succeed in both, since the setting
    // changes the cookie and not who may log in.
    Reply r = env.Call("POST", "/api/auth", R"({"name":"joe","password":"Passw0rd!"})");
    ASSERT_EQ(r.status, 200);
    std::string cookie = r.Header("set-cookie");
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, secure) << cookie;
  }
}

TEST(ServerTest, WebSocketOriginCheck) {
  Env env;
  std::string cookie = env.CookieWith(P::kLogsRead);
  // The cookie is valid, so the 403 must come from the origin and not from a missing login.
  auto foreign = env.Dial(
      {{"Cookie", cookie}, {"User-Agent", testing::kChrome}, {"Origin", "http://evil.example"}});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Text().find("403"), std::string::npos) << foreign.error().Text();
  // The same cookie and browser name with the server's own origin, port included, must be
  // accepted, so the origin alone makes the difference.
  auto same = env.Dial({{"Cookie", cookie},
                        {"User-Agent", testing::kChrome},
                        {"Origin", "http://127.0.0.1:" + std::to_string(env.port())}});
  EXPECT_TRUE(same) << same.error().Text();
  // The test supplies no Origin here, and the connection must still open: the check turns away a
  // foreign origin, not an absent one.
  auto none = env.Dial(Env::WithCookie(cookie));
  EXPECT_TRUE(none) << none.error().Text();
  // Without a login the handshake ends in 401, which keeps a missing session distinct from the 403
  // of a foreign page.
  auto anonymous = env.Dial({});
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().Text().find("401"), std::string::npos) << anonymous.error().Text();
}

}  // namespace
}  // namespace qv::remote
