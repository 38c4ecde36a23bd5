#include "05_http/httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "01_vocab/base/manual_clock.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/drop_proxy.h"
#include "09_beast/webserver/server.h"

namespace qv::httpclient {
namespace {

using httpserver::ResponseWriter;

// A loopback server that answers with fail_status for the first `failures`
// requests and then with 200 and the request's method, path and body.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webserver::ServerOptions opts;
    opts.host = "127.0.0.1";
    server_ = std::make_unique<webserver::Server>(
        opts, [this](ResponseWriter& w, httpserver::Request& r) { Handle(w, r); });
    ASSERT_FALSE(server_->Listen());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  void Handle(ResponseWriter& w, httpserver::Request& r) {
    int n = ++calls_;
    if (auto hook = Hook()) hook(w, r);
    if (w.written()) return;
    if (n <= failures_.load()) return w.WriteHeader(fail_status_.load());
    w.header().Set("X-Echo", r.header.Get("X-In"));
    w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + r.body + " " +
            std::string(r.header.Get("Expect")));
  }

  using Hookfn = std::function<void(ResponseWriter&, httpserver::Request&)>;
  // A request of an earlier step may still run while a test sets the next
  // hook, so the hook is swapped under a lock.
  void SetHook(Hookfn h) {
    std::lock_guard lock(hook_mu_);
    on_request_ = std::move(h);
  }
  Hookfn Hook() {
    std::lock_guard lock(hook_mu_);
    return on_request_;
  }

  // A quick policy so that retry tests do not wait long.
  static std::shared_ptr<BackOff> QuickRetry(uint64_t retries) {
    ExponentialBackOff::Options o;
    o.initial_interval = kMillisecond;
    o.max_interval = 2 * kMillisecond;
    return std::make_shared<MaxRetries>(std::make_unique<ExponentialBackOff>(o), retries);
  }

  std::unique_ptr<webserver::Server> server_;
  std::string base_;
  std::atomic<int> calls_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> fail_status_{503};
  // Guards on_request_.
  std::mutex hook_mu_;
  Hookfn on_request_;
  std::shared_ptr<Client> client_ = New(10 * kSecond);
};

TEST_F(ClientTest, RequestsAndReplies) {
  Request req;
  req.method = "PUT";
  req.url = base_ + "/a/b?x=1";
  req.header.Set("X-In", "v");
  req.body = std::string(4096, 'z');  // large enough that curl would ask to continue
  auto res = client_->Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header.Get("x-echo"), "v");
  EXPECT_EQ(res->body, "PUT /a/b?x=1 " + req.body + " ");

  auto got = client_->Get(Context(), base_ + "/g");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "GET /g?  ");
  auto posted = client_->Post(Context(), base_ + "/p", "application/json", "{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "POST /p? {} ");
}

TEST_F(ClientTest, ServerErrorsBecomeErrorsAndRetryOnlyWithPolicy) {
  struct Case {
    int failures;
    int status;
    std::shared_ptr<BackOff> policy;
    int want_calls;
    std::string want_error;  // empty: success
  };
  std::vector<Case> cases = {
      {1, 503, nullptr, 1, "service unavailable"},
      {5, 503, QuickRetry(2), 3, "service unavailable"},
      {2, 500, QuickRetry(2), 3, ""},
      {1, 502, QuickRetry(2), 2, ""},
      {1, 599, nullptr, 1, "status code 599"},
      {1, 404, QuickRetry(2), 1, ""},  // below 500: a reply, never retried
  };
  for (const Case& c : cases) {
    calls_ = 0;
    failures_ = c.failures;
    fail_status_ = c.status;
    Request req;
    req.url = base_ + "/r";
    if (c.policy) req.ctx = WithRetryContext(Context(), c.policy);
    auto res = client_->Do(req);
    EXPECT_EQ(calls_.load(), c.want_calls) << c.status;
    if (c.want_error.empty()) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->status, c.status == 404 ? 404 : 200);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), c.want_error);
      ASSERT_NE(res.error().As<ReplyStatusError>(), nullptr);
      EXPECT_EQ(res.error().As<ReplyStatusError>()->code(), c.status);
    }
  }
}

// A policy that ends the request's context when asked for a delay, so the
// wait that follows is cut short.
class CancellingPolicy final : public BackOff {
 public:
  explicit CancellingPolicy(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  std::optional<Duration> Next() override {
    cancel_();
    return kHour;
  }
  void Reset() override {}

 private:
  CancelFunc cancel_;
};

TEST_F(ClientTest, CancelledDuringBackOffReturnsContextError) {
  failures_ = 10;
  auto [ctx, cancel] = WithCancel(Context());
  Request req;
  req.url = base_ + "/r";
  req.ctx = WithRetryContext(ctx, std::make_shared<CancellingPolicy>(cancel));
  auto res = client_->Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrCanceled);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ClientTest, TimeoutAndCancellationEndTheTransfer) {
  SetHook([](ResponseWriter& w, httpserver::Request& r) {
    r.ctx.WaitDone();  // until the client hangs up
    w.WriteHeader(200);
  });
  Client quick(50 * kMillisecond,
               std::make_shared<RetryTransport>(std::make_shared<CurlTransport>()));
  auto res = quick.Get(Context(), base_ + "/slow?token=SECRET");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrDeadlineExceeded)) << res.error().Text();
  EXPECT_EQ(res.error().Text().find("SECRET"), std::string::npos);
  EXPECT_EQ(res.error().Text().find("/slow"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context());
  SetHook([cancel](ResponseWriter& w, httpserver::Request& r) {
    cancel();
    r.ctx.WaitDone();
    w.WriteHeader(200);
  });
  res = client_->Get(ctx, base_ + "/slow");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrCanceled)) << res.error().Text();
}

TEST_F(ClientTest, RedirectsAreNotFollowedAndOnlyHttpIsSpoken) {
  SetHook([this](ResponseWriter& w, httpserver::Request& r) {
    if (r.path != "/moved") return;
    w.header().Set("Location", base_ + "/target");
    w.WriteHeader(302);
  });
  Request req;
  req.url = base_ + "/moved";
  AddSignHeaders(req, "CUSTOM", "k", "s", "");
  auto res = client_->Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(calls_.load(), 1);

  for (std::string url :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "not a url"}) {
    auto bad = client_->Get(Context(), url);
    EXPECT_FALSE(bad) << url;
  }
}

// A loopback TCP socket bound to a free port; listening only when asked.
struct RawSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  explicit RawSocket(bool listen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port = ntohs(a.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
  }
  ~RawSocket() { ::close(fd); }
};

TEST(NotSentTest, OnlyAFailedConnectionSaysTheRequestNeverLeft) {
  auto client = New(10 * kSecond);
  {
    // Bound but not listening: the connection is refused.
    RawSocket refused(false);
    auto res = client->Post(Context(), "http://127.0.0.1:" + std::to_string(refused.port) + "/o",
                            "application/json", "{}");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrNotSent)) << res.error().Text();
    EXPECT_TRUE(res.error().Text().starts_with("POST http://127.0.0.1:")) << res.error().Text();
  }
  {
    // The request reaches a peer that reads it and hangs up unanswered.
    RawSocket peer(true);
    std::thread t([&] {
      int c = ::accept(peer.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
    auto res = client->Post(Context(), "http://127.0.0.1:" + std::to_string(peer.port) + "/o",
                            "application/json", "{}");
    t.join();
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().Is(ErrNotSent)) << res.error().Text();
  }
}

// The server acts on a request and its connection dies before the reply.
// libcurl sends a request again when that happens to a reused connection;
// a request that changes something must reach the server once, so it never
// travels on a reused one. The GET shows what the others are kept from.
TEST_F(ClientTest, OnlyReadsAreSentAgainWhenAReusedConnectionDies) {
  testing::DropProxy proxy(server_->Port());
  struct Case {
    std::string method;
    int want_calls;  // at the server
    bool want_ok;
  };
  for (const Case& c : {Case{"GET", 2, true}, Case{"POST", 1, false}, Case{"PUT", 1, false},
                        Case{"PATCH", 1, false}, Case{"DELETE", 1, false}}) {
    SCOPED_TRACE(c.method);
    // A kept-alive connection in the cache.
    proxy.DropWhen(nullptr);
    ASSERT_TRUE(client_->Get(Context(), proxy.URL() + "/warm"));
    calls_ = 0;
    std::atomic<int> dropped{0};
    proxy.DropWhen([&](const testing::DropProxy::Seen& s) {
      return s.target == "/act" && dropped.fetch_add(1) == 0;
    });
    Request req;
    req.method = c.method;
    req.url = proxy.URL() + "/act";
    if (c.method != "GET" && c.method != "DELETE") req.body = "{}";
    auto res = client_->Do(req);
    EXPECT_EQ(res.has_value(), c.want_ok) << (res ? res->body : res.error().Text());
    EXPECT_EQ(calls_.load(), c.want_calls);
  }
  proxy.DropWhen(nullptr);
  // The changing requests came on connections of their own; the reads
  // after the first share one.
  int reads_reused = 0;
  for (const auto& s : proxy.Requests()) {
    if (s.method == "GET") {
      reads_reused += s.on_connection > 0;
    } else {
      EXPECT_EQ(s.on_connection, 0) << s.method;
    }
  }
  EXPECT_GT(reads_reused, 0);
}

// A listener that completes connections (the kernel does) and never
// answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A server that goes silent fails a request with a stall bound by that
// bound, long before the request's deadline; without one the deadline ends
// it, and says so.
TEST_F(ClientTest, SilentServerStallsOrTimesOut) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = silent.URL();
    req.stall_timeout = kSecond;
    auto res = client_->Do(req);  // the client's own time-out is 10 s
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrStalled)) << res.error().Text();
    EXPECT_FALSE(res.error().Is(ErrDeadlineExceeded)) << res.error().Text();
  }
  Client quick(200 * kMillisecond,
               std::make_shared<RetryTransport>(std::make_shared<CurlTransport>()));
  auto res = quick.Get(Context(), silent.URL());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrDeadlineExceeded)) << res.error().Text();
}

// A connection idle past max_idle is not taken again (the server may have
// closed it without a word).
TEST_F(ClientTest, LongIdleConnectionsAreNotReused) {
  testing::DropProxy proxy(server_->Port());
  Client c(10 * kSecond, std::make_shared<RetryTransport>(
                             std::make_shared<CurlTransport>(CurlOptions{.max_idle = kSecond})));
  ASSERT_TRUE(c.Get(Context(), proxy.URL() + "/a"));
  ASSERT_TRUE(c.Get(Context(), proxy.URL() + "/b"));
  // libcurl counts idleness in whole seconds and drops what is idle for
  // longer than the bound.
  for (auto until = std::chrono::steady_clock::now() + 2500 * kMillisecond;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(c.Get(Context(), proxy.URL() + "/c"));
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].on_connection, 1);  // kept alive while fresh
  EXPECT_EQ(seen[2].on_connection, 0);
}

TEST(BackOffTest, DefaultRetryAllowsTwoGrowingDelays) {
  auto b = DefaultRetry();
  auto d1 = b->Next();
  auto d2 = b->Next();
  ASSERT_TRUE(d1 && d2);
  EXPECT_GE(*d1, 250 * kMillisecond);
  EXPECT_LE(*d1, 750 * kMillisecond);
  EXPECT_GE(*d2, 375 * kMillisecond);  // 0.75 s +- 50 %
  EXPECT_LE(*d2, 1125 * kMillisecond);
  EXPECT_FALSE(b->Next());
  b->Reset();
  EXPECT_TRUE(b->Next());
  EXPECT_NE(DefaultRetry(), DefaultRetry());

  ExponentialBackOff::Options o;
  o.randomization_factor = 0;
  o.initial_interval = 40 * kSecond;
  o.max_interval = 50 * kSecond;
  o.max_elapsed_time = 0 * kSecond;
  ExponentialBackOff capped(o);
  EXPECT_EQ(*capped.Next(), 40 * kSecond);
  EXPECT_EQ(*capped.Next(), 50 * kSecond);
  EXPECT_EQ(*capped.Next(), 50 * kSecond);
  o.max_elapsed_time = 30 * kSecond;
  ExponentialBackOff limited(o);
  EXPECT_FALSE(limited.Next());  // the first delay already passes the limit
}

// The limit counts the time since the start (or the last Reset) on the
// policy's clock.
TEST(BackOffTest, ElapsedTimeEndsTheDelays) {
  ManualClock clock;
  ExponentialBackOff b({.initial_interval = kSecond,
                        .multiplier = 1,
                        .randomization_factor = 0,
                        .max_interval = kSecond,
                        .max_elapsed_time = 10 * kSecond,
                        .clock = &clock});
  EXPECT_EQ(b.Next(), kSecond);
  clock.Advance(9 * kSecond);
  EXPECT_EQ(b.Next(), kSecond);  // 9 s + 1 s: just within
  clock.Advance(kNanosecond);
  EXPECT_FALSE(b.Next());
  b.Reset();
  EXPECT_EQ(b.Next(), kSecond);
}

TEST(URLTest, PathAndOrigin) {
  EXPECT_EQ(URLPath("https://h.example/api/v1/x?q=1#f"), "/api/v1/x");
  EXPECT_EQ(URLPath("https://h.example"), "/");
  EXPECT_EQ(URLPath("https://h.example/a%20b"), "/a b");
  EXPECT_EQ(URLPath("wss://stream.example/ws/v1?x=1"), "/ws/v1");
  EXPECT_EQ(URLOrigin("https://h.example:8443/bot123:SECRET/send?x=1"), "https://h.example:8443");
  EXPECT_EQ(URLOrigin("::"), "invalid URL");
}

TEST(URLTest, JoinPath) {
  struct Case {
    std::string_view base, path, want;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8080", "/candles", "http://127.0.0.1:8080/candles"},
           Case{"https://h.example/api/v1", "/orders", "https://h.example/api/v1/orders"},
           Case{"https://h.example/api/v1/", "/orders", "https://h.example/api/v1/orders"},
           Case{"https://h.example/api?x=1#f", "traits", "https://h.example/api/traits"},
       }) {
    Result<std::string> got = JoinURLPath(c.base, c.path);
    ASSERT_TRUE(got.has_value()) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"", "not a url", "/relative/path", "h.example/api"}) {
    Result<std::string> got = JoinURLPath(bad, "/x");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "invalid base URL");
  }
}

TEST(RetryAfterTest, SecondsAndDates) {
  const Time now = Time::FromCivil(2015, 10, 21, 7, 28, 0, 0);
  struct Case {
    std::string_view value;
    std::optional<Duration> want;
  };
  for (const Case& c : {
           Case{"5", 5 * kSecond},
           Case{"0", Duration::zero()},
           Case{"Wed, 21 Oct 2015 07:28:30 GMT", 30 * kSecond},      // IMF-fixdate
           Case{"Wednesday, 21-Oct-15 07:29:00 GMT", 60 * kSecond},  // RFC 850
           Case{"Wed Oct 21 07:28:10 2015", 10 * kSecond},           // asctime
           Case{"Tue, 20 Oct 2015 07:28:00 GMT", Duration::zero()},  // in the past
           Case{"99999999999999999999999", Duration::max()},
           Case{"", std::nullopt},
           Case{"-5", std::nullopt},
           Case{"5s", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"soon", std::nullopt},
       }) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

}  // namespace
}  // namespace qv::httpclient
