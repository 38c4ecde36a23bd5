// The checks every request passes before a route sees it, over a real
// server on 127.0.0.1: nesting depth, cross-site requests, the Host, body
// limits and memory, framing, password guessing, and the answer headers.
#include "11_remote/remote/guard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "01_vocab/base/ids.h"
#include "02_util/jsonutil/parse.h"
#include "09_beast/webserver/test_client.h"
#include "11_remote/remote/internal/user/throttle.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote {
namespace {

using testing::Env;
using testing::Reply;
using P = user::Permissions;

std::string Target(const std::string& pattern) {
  std::string out = pattern;
  for (std::size_t at; (at = out.find('{')) != std::string::npos;) {
    out.replace(at, out.find('}', at) - at + 1, NewSortableID());
  }
  return out;
}

// A JSON object whose member is arrays nested so that the whole document
// is depth levels deep.
std::string DeepObject(std::size_t depth) {
  return R"({"name":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(GuardTest, EveryBodyRouteRefusesJSONPastTheDepthLimit) {
  Env env;
  std::string root = env.RootCookie();
  ASSERT_FALSE(root.empty());
  // With a configuration active, no route refuses before reading its body.
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  auto routes = env.server->Routes();
  std::set<std::string> seen;
  for (const auto& route : routes) {
    if (route.method != "POST" && route.method != "PUT" && route.method != "PATCH") continue;
    seen.insert(route.method + " " + route.pattern);
    std::string target = Target(route.pattern);
    Reply r =
        env.Call(route.method, target, DeepObject(jsonutil::kMaxDepth + 1), Env::WithCookie(root));
    EXPECT_EQ(r.status, 400) << route.method << " " << route.pattern;
    EXPECT_EQ(r.Message(), "invalid JSON body") << route.method << " " << route.pattern;
    // Far deeper (400 KB): refused as well, by depth or by the route's
    // body limit (the login's is 16 KiB).
    Reply deep = env.Call(route.method, target, DeepObject(200000), Env::WithCookie(root));
    EXPECT_TRUE(deep.status == 400 || deep.status == 413)
        << route.method << " " << route.pattern << " " << deep.status;
  }
  // The walk reached the routes that read bodies, mounted ones included.
  for (const char* route : {"POST /api/auth", "POST /api/engine/strategies/backtest",
                            "PATCH /api/exchange/configs/{id}", "PUT /api/engine/state",
                            "POST /api/users", "POST /api/exchange/orders"}) {
    EXPECT_TRUE(seen.contains(route)) << route;
  }
  // Still up.
  EXPECT_EQ(env.Call("GET", "/api/version").status, 200);
}

TEST(GuardTest, CrossSiteRequestsAndOtherMediaTypesAreRefused) {
  Env env;
  std::string cookie = env.CookieWith(P::kLogsRead);
  ASSERT_FALSE(cookie.empty());
  std::string own = "http://127.0.0.1:" + std::to_string(env.port());
  std::string other =
      "http://localhost:" + std::to_string(env.port() == 65535 ? 1 : env.port() + 1);
  struct Case {
    std::string method;
    testing::Headers headers;
    int status;
    std::string message;
  };
  const std::string body = R"({"symbols":["BTC_USDT"]})";
  const Case cases[] = {
      {"PUT", {{"Origin", other}}, 403, "cross-site request refused"},
      {"PUT",
       {{"Origin", "https://127.0.0.1:" + std::to_string(env.port())}},
       403,
       "cross-site request refused"},
      {"PUT", {{"Origin", "null"}}, 403, "cross-site request refused"},
      {"DELETE", {{"Origin", "http://evil.example"}}, 403, "cross-site request refused"},
      {"PUT", {{"Sec-Fetch-Site", "same-site"}}, 403, "cross-site request refused"},
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {"PUT",
       {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-site request refused"},
      // The dashboard itself, and clients without either header, pass to the
      // route (which here refuses for want of the permission).
      {"PUT", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 403, "not permitted"},
      {"PUT", {}, 403, "not permitted"},
      {"PUT", {{"Sec-Fetch-Site", "none"}}, 403, "not permitted"},
      // A form's media types, or none.
      {"PUT", {{"Content-Type", "text/plain"}}, 415, "unsupported media type"},
      {"PUT",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415,
       "unsupported media type"},
      {"PUT", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415, "unsupported media type"},
      {"PUT", {{"Content-Type", ""}}, 415, "unsupported media type"},
      {"PUT", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 403, "not permitted"},
  };
  for (const Case& c : cases) {
    // Raw, so that the test names the Content-Type itself.
    std::string req = c.method +
                      " /api/engine/configs/active/session HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(env.port()) + "\r\nConnection: close\r\nCookie: " + cookie +
                      "\r\nUser-Agent: " + testing::kChrome + "\r\n";
    bool typed = false;
    for (const auto& [k, v] : c.headers) {
      if (k == "Content-Type") {
        typed = true;
        if (v.empty()) continue;
      }
      req += k + ": " + v + "\r\n";
    }
    if (!typed) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto res = webserver::testing::Exchange(env.port(), req);
    Reply r{res.status, res.body, res.headers};
    std::string trace = c.method;
    for (const auto& [k, v] : c.headers) trace += " " + k + "=" + v;
    EXPECT_EQ(r.status, c.status) << trace;
    EXPECT_EQ(r.Message(), c.message) << trace;
  }
  // Reading is never refused for its origin.
  Reply read = env.Call("GET", "/api/users/self", "",
                        {{"Cookie", cookie},
                         {"User-Agent", testing::kChrome},
                         {"Origin", "http://evil.example"},
                         {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(read.status, 200);
}

std::string RawCall(uint16_t port, const std::string& host, const std::string& target) {
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  req += "Connection: close\r\n\r\n";
  auto res = webserver::testing::Exchange(port, req);
  return std::to_string(res.status);
}

TEST(GuardTest, OnlyTheServersOwnHostNamesAreAnswered) {
  Env env;
  std::string port = std::to_string(env.port());
  struct Case {
    std::string host;
    std::string status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "200"},
      {"localhost:" + port, "200"},
      {"LocalHost:" + port, "200"},
      {"[::1]:" + port, "200"},
      {"localhost", "200"},
      {"127.0.0.1", "200"},
      {"evil.example:" + port, "421"},
      {"evil.example", "421"},
      {"localhost.evil.example:" + port, "421"},
      {"127.0.0.2:" + port, "421"},
      {"localhost:" + port + "x", "421"},
      {"[::1", "421"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawCall(env.port(), c.host, "/api/version"), c.status) << c.host;
    EXPECT_EQ(RawCall(env.port(), c.host, "/"), c.status) << c.host;
  }
  // Refusals say why; a WebSocket upgrade is refused alike.
  auto res = webserver::testing::Exchange(
      env.port(), "GET /api/version HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 421);
  Reply refused{res.status, res.body, res.headers};
  EXPECT_EQ(refused.Message(), "unknown host");
  auto ws = webserver::testing::Exchange(
      env.port(),
      "GET /api/ws HTTP/1.1\r\nHost: evil.example:" + port +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(ws.status, 421);
}

TEST(GuardTest, AllowedHostNames) {
  using V = std::vector<std::string>;
  const V loopback = {"localhost", "127.0.0.1", "::1"};
  struct Case {
    std::string listen;
    V extra;
    V allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, loopback},
      {"::1", {}, loopback},
      {"localhost", {}, loopback},
      {"192.168.1.5", {}, {"localhost", "127.0.0.1", "::1", "192.168.1.5"}},
      {"fe80::1", {}, {"localhost", "127.0.0.1", "::1", "fe80::1"}},
      {"[FE80::1]", {}, {"localhost", "127.0.0.1", "::1", "fe80::1"}},
      {"127.1.2.3", {}, loopback},
      {"0.0.0.0", {}, {}},  // every interface, no name given: every name
      {"", {}, {}},
      {"::", {}, {}},
      {"0.0.0.0",
       {"Trading.Example.org"},
       {"localhost", "127.0.0.1", "::1", "trading.example.org"}},
      {"127.0.0.1", {"proxy.example:8443"}, {"localhost", "127.0.0.1", "::1", "proxy.example"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedHosts(c.listen, c.extra), c.allowed) << c.listen;
  }
  EXPECT_EQ(HostName("[::1]:8985"), "::1");
  EXPECT_EQ(HostName("Example.ORG:80"), "example.org");
  EXPECT_EQ(HostName("h:"), "");
  EXPECT_EQ(HostName(":80"), "");
  EXPECT_EQ(HostName("[::1]x"), "");
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A connection that announces a body of length bytes (by Content-Length,
// or as one chunk) and sends all of it but the last byte, as far as the
// socket takes it without waiting.
class HeldBody {
 public:
  // block: wait for the socket to take every byte (for bodies the server
  // reads).
  HeldBody(uint16_t port, const std::string& head, std::size_t length, bool chunked = false,
           bool block = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx", length);
    SendAll(head + (chunked ? "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n"
                            : "Content-Length: " + std::to_string(length) + "\r\n\r\n"));
    std::string chunk(64 << 10, 'x');
    for (std::size_t sent = 0; sent + 1 < length;) {
      std::size_t n = std::min(chunk.size(), length - 1 - sent);
      ssize_t k = ::send(fd_, chunk.data(), n, (block ? 0 : MSG_DONTWAIT) | MSG_NOSIGNAL);
      if (k <= 0) break;  // the socket is full (or closed): hold there
      sent += static_cast<std::size_t>(k);
    }
  }
  ~HeldBody() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status of the answer; 0 when none came within 10 s.
  int Status() {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[1024];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(got.substr(9, 3));
  }

 private:
  void SendAll(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      ssize_t k = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return;
      off += static_cast<std::size_t>(k);
    }
  }
  int fd_ = -1;
};

TEST(GuardTest, UnauthenticatedBodiesAreNeverRead) {
  Env env;
  std::string typed =
      "Host: 127.0.0.1:" + std::to_string(env.port()) + "\r\nContent-Type: application/json\r\n";
  // Warm up what an idle server holds (databases, pools, first requests).
  for (int i = 0; i < 5; ++i) env.Call("GET", "/api/version");
  long idle = RSSKiB();
  constexpr std::size_t kBody = 30 << 20;
  struct Kind {
    std::string target;
    bool chunked;
    int status;
  };
  const Kind kinds[] = {
      // The length alone is past every route's limit.
      {"/api/engine/configs", false, 413},
      {"/api/auth", false, 413},
      // A chunked body: refused by authentication before any of it is read,
      // or at the login's limit.
      {"/api/engine/configs", true, 401},
      {"/api/auth", true, 413},
      // The dashboard's files take no body at all: the file is served and
      // the connection closed.
      {"/", false, 413},
      {"/", true, 200},
  };
  constexpr std::size_t kKinds = std::size(kinds);
  {
    std::vector<std::unique_ptr<HeldBody>> conns;
    for (std::size_t i = 0; i < 7 * kKinds; ++i) {
      const Kind& k = kinds[i % kKinds];
      conns.push_back(std::make_unique<HeldBody>(
          env.port(), "POST " + k.target + " HTTP/1.1\r\n" + typed, kBody, k.chunked));
    }
    long during = RSSKiB();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i]->Status(), kinds[i % kKinds].status) << i;
    }
    std::cout << "RSS idle " << idle / 1024 << " MiB, with " << conns.size() << " held bodies "
              << during / 1024 << " MiB\n";
  }
  // The server notices the closes on its own time.
  long after = RSSKiB();
  for (int i = 0; i < 100 && after > 2 * idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = RSSKiB();
  }
  // The figures are a measurement, not a check: a sanitizer's allocator
  // keeps freed memory in quarantine whatever the server gives back.
  std::cout << "RSS after " << after / 1024 << " MiB\n";
  // Authenticated, a chunked body past the route's limit is cut off there.
  std::string cookie = env.CookieWith(P::kEngineConfigsWrite);
  HeldBody big(env.port(),
               "POST /api/engine/configs HTTP/1.1\r\n" + typed + "Cookie: " + cookie +
                   "\r\nUser-Agent: " + testing::kChrome + "\r\n",
               kMaxBodyBytes + 4096, /*chunked=*/true, /*block=*/true);
  EXPECT_EQ(big.Status(), 413);
}

TEST(GuardTest, SmuggledRequestsAreRefused) {
  Env env;
  std::string port = std::to_string(env.port());
  for (const char* coding : {"xchunked", "identity", "gzip", "chunked, identity"}) {
    webserver::testing::RawConn c(env.port());
    c.Send("POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
           "\r\n\r\nGET /api/users/root-status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    EXPECT_EQ(c.Read().status, 400) << coding;
    EXPECT_TRUE(c.WaitClosed()) << coding;
  }
  EXPECT_EQ(RawCall(env.port(), "", "/api/version"), "400");
  auto twice = webserver::testing::Exchange(
      env.port(),
      "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(twice.status, 400);
}

TEST(GuardTest, AnswersCarryTheSecurityHeaders) {
  Env env;
  for (const char* target : {"/", "/api/version", "/api/users/self", "/favicon.svg"}) {
    Reply r = env.Call("GET", target);
    SCOPED_TRACE(target);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    std::string csp = r.Header("content-security-policy");
    for (const char* part :
         {"default-src 'none'", "script-src 'self';", "style-src 'self' 'sha256-",
          "font-src 'self';", "img-src 'self';", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
    }
    EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:" + std::to_string(env.port())),
              std::string::npos)
        << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  }
  // A refused Host still gets the headers, and adds nothing to the policy;
  // a plain one is not named in them either.
  for (const std::string& host :
       std::vector<std::string>{"x; script-src *", "evil.example:" + std::to_string(env.port())}) {
    auto odd = webserver::testing::Exchange(
        env.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    SCOPED_TRACE(host);
    EXPECT_EQ(odd.status, 421);
    EXPECT_EQ(odd.Header("x-content-type-options"), "nosniff");
    EXPECT_NE(odd.Header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(odd.head.find(host.substr(0, host.find(';'))), std::string::npos) << odd.head;
  }
  // So do the answers the HTTP server writes before routing, and the 101
  // of a WebSocket.
  std::string host = "Host: 127.0.0.1:" + std::to_string(env.port()) + "\r\n";
  std::string cookie = env.CookieWith(P::kUsersRead);
  const std::pair<std::string, int> low[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET api/version HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431},
      {"GET /api/ws HTTP/1.1\r\n" + host + "Cookie: " + cookie +
           "\r\nUser-Agent: " + testing::kChrome +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       101},
  };
  for (const auto& [request, status] : low) {
    webserver::testing::RawConn c(env.port());
    c.Send(request);
    auto res = c.Read(/*head=*/true);
    SCOPED_TRACE(request.substr(0, 30));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.Header("referrer-policy"), "no-referrer");
    EXPECT_NE(res.Header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
  }
}

TEST(GuardTest, AuthenticatedAnswersAreNeverStored) {
  Env env;
  std::string cookie = env.CookieWith(P::kMax);
  for (const char* target : {"/api/users/self", "/api/engine/state"}) {
    Reply r = env.Call("GET", target, "", Env::WithCookie(cookie));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("cache-control"), "no-store") << target;
  }
  // The dashboard's files keep their own caching; the constant answers
  // stay as they were.
  EXPECT_NE(env.Call("GET", "/").Header("cache-control"), "no-store");
  EXPECT_FALSE(env.Call("GET", "/api/version").HasHeader("cache-control"));
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GuardTest, PasswordGuessingBacksOff) {
  Env env;
  env.AddUser("joe", P::kLogsRead);
  auto login = [&](const std::string& name, const std::string& password) {
    return env.Call("POST", "/api/auth",
                    nlohmann::json{{"name", name}, {"password", password}}.dump());
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("joe", "wrong-guess").status, 401) << i;
  // The sixth attempt is not even checked: the right password is held back too.
  Reply held = login("joe", testing::kPassword);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.Message(), "too many failed logins");
  EXPECT_EQ(held.Header("retry-after"), "60");
  // Basic credentials are the same guess.
  Reply basic = env.Call("GET", "/api/users/self", "",
                         {{"Authorization", Env::Basic("joe", testing::kPassword)}});
  EXPECT_EQ(basic.status, 429);
  EXPECT_EQ(basic.Header("retry-after"), "60");
  env.clock.Advance(30 * kSecond);
  EXPECT_EQ(login("joe", testing::kPassword).Header("retry-after"), "30");
  // Each failure after a lockout locks twice as long, up to 15 minutes.
  env.clock.Advance(30 * kSecond);
  for (const char* expected : {"120", "240", "480", "900", "900"}) {
    EXPECT_EQ(login("joe", "wrong-again").status, 401);
    Reply r = login("joe", testing::kPassword);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("retry-after"), expected);
    env.clock.Advance(std::stoi(expected) * kSecond);
  }
  // A success resets it: five more failures before the next lockout.
  EXPECT_EQ(login("joe", testing::kPassword).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("joe", "wrong").status, 401) << i;
  EXPECT_EQ(login("joe", testing::kPassword).status, 200);
  // A long name is logged cut, not whole.
  const std::string long_name(4000, 'n');
  EXPECT_EQ(login(long_name, "wrong-guess").status, 401);
  // Failures are in the log with name and address, never the password.
  std::string log = FileBytes(env.dir.File("quorvane.log"));
  EXPECT_NE(log.find(R"("name":")" + std::string(64, 'n') + '"'), std::string::npos);
  // What is kept of failures (warnings) holds the name cut.
  for (std::size_t at = log.find("failed login"); at != std::string::npos;
       at = log.find("failed login", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    const std::string record = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_EQ(record.find(std::string(65, 'n')), std::string::npos) << record.substr(0, 200);
  }
  EXPECT_NE(log.find(R"("message":"failed login")"), std::string::npos);
  EXPECT_NE(log.find(R"("name":"joe")"), std::string::npos);
  EXPECT_NE(log.find(R"("address":"127.0.0.1")"), std::string::npos);
  EXPECT_NE(log.find(R"("level":"warn)"), std::string::npos);
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos);
  EXPECT_EQ(log.find(testing::kPassword), std::string::npos);
}

TEST(LoginThrottleTest, LocksHoldBackOnlyPairsThatFailed) {
  ManualClock clock;
  users::LoginThrottle t(&clock);
  // Five names from one address lock the address for those names; a user
  // of the same address (loopback, a proxy) who has not failed may log in.
  for (int i = 0; i < 5; ++i) t.Failed("n" + std::to_string(i), "10.0.0.1");
  EXPECT_EQ(t.Wait("n0", "10.0.0.1"), users::kFirstLockout);
  EXPECT_EQ(t.Wait("owner", "10.0.0.1"), Duration::zero());
  EXPECT_EQ(t.Wait("n0", "10.0.0.2"), Duration::zero());
  // Each further name tried from the locked address fails once, then the
  // address's lock holds it back too, locking again for longer.
  t.Failed("n5", "10.0.0.1");
  EXPECT_EQ(t.Wait("n5", "10.0.0.1"), 2 * users::kFirstLockout);
  // One name from five addresses: the name is held back from those, not
  // from the owner's address.
  for (int i = 0; i < 5; ++i) t.Failed("joe", "10.1.0." + std::to_string(i));
  EXPECT_EQ(t.Wait("joe", "10.1.0.0"), users::kFirstLockout);
  EXPECT_EQ(t.Wait("joe", "10.9.9.9"), Duration::zero());
  // A sixth address gets one guess, then waits as the others do.
  t.Failed("joe", "10.1.0.5");
  EXPECT_EQ(t.Wait("joe", "10.1.0.5"), 2 * users::kFirstLockout);
  // Failures spread over more than the window never lock.
  for (int i = 0; i < 10; ++i) {
    t.Failed("slow", "10.2.0.1");
    EXPECT_EQ(t.Wait("slow", "10.2.0.1"), Duration::zero()) << i;
    clock.Advance(16 * kSecond);
  }
  // A long quiet spell after a lockout forgives.
  clock.Advance(2 * users::kFirstLockout + users::kMaxLockout);
  t.Failed("joe", "10.1.0.0");
  EXPECT_EQ(t.Wait("joe", "10.1.0.0"), Duration::zero());
}

TEST(LoginThrottleTest, AddressesCountByHostOrSlash64) {
  struct Case {
    std::string_view remote, address, counted;
  };
  for (const Case& c : {
           Case{"127.0.0.1:5000", "127.0.0.1", "127.0.0.1"},
           Case{"[::1]:5000", "::1", "::/64"},
           Case{"[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
           Case{"[::ffff:10.1.2.3]:80", "::ffff:10.1.2.3", "10.1.2.3"},
           Case{"[fe80::1%eth0]:80", "fe80::1%eth0", "fe80::/64"},
       }) {
    EXPECT_EQ(users::ClientAddress(c.remote), c.address) << c.remote;
    EXPECT_EQ(users::ThrottleAddress(c.address), c.counted) << c.remote;
  }
  // Two hosts of one /64 are one attacker.
  ManualClock clock;
  users::LoginThrottle t(&clock);
  for (int i = 0; i < 5; ++i) t.Failed("joe", "2001:db8::" + std::to_string(i + 1));
  EXPECT_EQ(t.Wait("joe", "2001:db8::1"), users::kFirstLockout);
  t.Failed("ann", "2001:db8::99");
  EXPECT_EQ(t.Wait("ann", "2001:db8::99"), 2 * users::kFirstLockout);
}

TEST(LoginThrottleTest, FailuresInFlightCountOnce) {
  ManualClock clock;
  users::LoginThrottle t(&clock);
  // Eight attempts admitted at once, all failing: one first lockout.
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 8; ++i) {
    auto a = t.Admit("joe", "10.0.0.1");
    ASSERT_EQ(a.wait, Duration::zero()) << i;
    tickets.push_back(a.ticket);
  }
  for (uint64_t ticket : tickets) t.Failed("joe", "10.0.0.1", ticket);
  EXPECT_EQ(t.Wait("joe", "10.0.0.1"), users::kFirstLockout);
  // An attempt admitted after the lock ended doubles it as before.
  clock.Advance(users::kFirstLockout);
  auto next = t.Admit("joe", "10.0.0.1");
  ASSERT_EQ(next.wait, Duration::zero());
  t.Failed("joe", "10.0.0.1", next.ticket);
  EXPECT_EQ(t.Wait("joe", "10.0.0.1"), 2 * users::kFirstLockout);
}

TEST(LoginThrottleTest, FloodingKeepsTheBoundAndTheLocks) {
  ManualClock clock;
  users::LoginThrottle t(&clock);
  for (int i = 0; i < 5; ++i) t.Failed("admin", "10.0.0.1");
  // Failures for new names from new addresses, as many as fill the table
  // more than once; every entry is a fixed size whatever the name.
  const std::string long_tail(1024, 'x');
  for (int i = 0; i < 5600; ++i) {
    clock.Advance(kMillisecond);
    std::string name = "user" + std::to_string(i) + long_tail;
    std::string address = "127." + std::to_string(i / 65536 % 256) + "." +
                          std::to_string(i / 256 % 256) + "." + std::to_string(i % 256 + 1);
    ASSERT_EQ(t.Admit(name, address).wait, Duration::zero()) << i;
    t.Failed(name, address);
    ASSERT_LE(t.Size(), users::kThrottleEntries) << i;
  }
  EXPECT_GT(t.Wait("admin", "10.0.0.1"), Duration::zero());
}

}  // namespace
}  // namespace qv::remote
