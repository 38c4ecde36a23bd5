/*
 * Drives a real server over loopback sockets with hand-written request bytes, checking replies,
 * limits, timeouts, shutdown and upgrades. The fixture starts a server with the test's handler,
 * and the test then talks to its port through one-shot exchanges or a raw connection it can keep
 * open. Latches, not sleeps, put handler and client steps in order, so a broken guarantee often
 * shows up as a hang rather than a failed check. Handlers capture test locals by reference while
 * the fixture outlives them, so a test must see its handlers finish with those locals before it
 * returns.
 */
#include "http/webserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <latch>
#include <thread>

#include "base/task.h"
#include "http/webserver/beast_upgrade.h"
#include "http/webserver/test_client.h"

namespace qv::webserver {

using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;
namespace {

using testing::Exchange;
using testing::RawConn;

class ServerTest : public ::testing::Test {
 protected:
  // Overrides the caller's host and port, so tests use loopback and a port the system picks.
  // Listening is enough for requests to be answered; Serve is needed only where its return value
  // is tested.
  void Start(Handler h, ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    server_ = std::make_unique<Server>(std::move(opts), std::move(h));
    // An Error converts to true on failure, so success is asserted as false.
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RequestFieldsAndReply) {
  Start([](ResponseWriter& w, Request& r) {
    std::string out = r.method + "|" + r.path + "|" + r.raw_query + "|";
    for (const auto& [k, vs] : r.Query()) {
      for (const auto& v : vs) out += k + "=" + v + ";";
    }
    out += "|" + std::string(r.header.Get("x-test")) + "|" + r.Cookie("session").value_or("none") +
           "|" + r.body + "|" + r.host;
    EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:"));
    // The CR and the LF each become a space, which is why the expected value has two spaces before
    // "Injected".
    w.header().Set("X-Reply", "yes\r\nInjected: 1");
    w.WriteHeader(201);
    w.Write(out);
  });
  // The path arrives decoded ("%20" becomes a space) while raw_query keeps its "+"; only the
  // parsed query turns "two+words" into "two words".
  auto res = Exchange(port_,
                      "POST /a%20b/c?x=1&y=two+words HTTP/1.1\r\nHost: h\r\nX-Test: t\r\n"
                      "Cookie: a=1; session=s3\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
                      "body");
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "POST|/a b/c|x=1&y=two+words|x=1;y=two words;|t|s3|body|h");
  EXPECT_EQ(res.Header("x-reply"), "yes  Injected: 1");  // a header cannot be split
  EXPECT_FALSE(res.HasHeader("injected"));
}

TEST_F(ServerTest, KeepAliveHeadAndStatusTexts) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/none") return;  // nothing written: 200, empty
    if (r.path == "/204") return w.WriteHeader(204);
    if (r.path == "/599") return w.WriteHeader(599);
    w.Write("hello");
  });
  RawConn c(port_);
  // Both requests go out in one send, so the second is already waiting while the first is handled;
  // the replies must still come back in order.
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\nHEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = c.Read();
  EXPECT_EQ(a.body, "hello");
  // The reply to HEAD announces the 5 bytes of "hello" but carries no body, so the reader must be
  // told not to wait for one.
  auto b = c.Read(/*head=*/true);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.Header("content-length"), "5");
  c.Send("GET /none HTTP/1.1\r\nHost: h\r\n\r\n");
  auto none = c.Read();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  c.Send("GET /204 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto nc = c.Read();
  EXPECT_EQ(nc.status, 204);
  EXPECT_FALSE(nc.HasHeader("content-length"));
  c.Send("GET /599 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto odd = c.Read();
  // 599 has no standard reason phrase, so the text is built from the number.
  EXPECT_EQ(odd.status_line, "HTTP/1.1 599 status code 599");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, SlowHandlerDoesNotBlockOthers) {
  std::latch fast_done(1);
  Start([&](ResponseWriter& w, Request& r) {
    // If this wait held up the server, /fast would get no answer, the latch would stay closed and
    // the test would hang.
    if (r.path == "/slow") fast_done.wait();  // finishes only after /fast was answered
    w.Write(r.path);
  });
  RawConn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  auto fast = Exchange(port_, "GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fast.body, "/fast");
  fast_done.count_down();
  EXPECT_EQ(slow.Read().body, "/slow");
}

TEST_F(ServerTest, SizeLimitsAndBadRequests) {
  ServerOptions opts;
  opts.max_header_bytes = 512;
  opts.max_body_bytes = 16;
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        w.Write("ok");
      },
      opts);
  struct Case {
    std::string request;
    int status;
  };
  // With limits of 512 header bytes and 16 body bytes, a body of 17 is refused and one of exactly
  // 16 passes. The chunked case declares no length up front; its chunk size 20 is hexadecimal, so
  // 32 bytes arrive and exceed the limit.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1024, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
           std::string(32, 'c') + "\r\n0\r\n\r\n",
       413},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'd'), 200},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    conn.Send(c.request);
    auto res = conn.Read();
    EXPECT_EQ(res.status, c.status) << c.request.substr(0, 40);
    // A refused request also ends its connection. The accepted one is left out because keep-alive
    // holds it open.
    if (c.status != 200) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // Just the 16-byte body reached the handler; the other cases were answered before it.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, ExpectContinue) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawConn c(port_);
  c.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body is sent without waiting for the interim reply, which a client is allowed to do.
  c.Send("abc");
  auto res = c.Read();  // skips the interim 100
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abc");
}

TEST_F(ServerTest, ReadTimeoutClosesStalledConnection) {
  ServerOptions opts;
  // Both deadlines are short, so the stalled header is cut off after about 50 ms.
  opts.read_header_timeout = 50 * kMillisecond;
  opts.read_timeout = 50 * kMillisecond;
  Start([](ResponseWriter& w, Request&) { w.Write("late"); }, opts);
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: ");  // never finishes the header
  EXPECT_TRUE(c.WaitClosed());
  // The connection closes without an answer, so there is no reply to parse.
  auto res = c.Read();
  EXPECT_FALSE(res.ok);
}

TEST_F(ServerTest, ContextEndsWhenClientLeaves) {
  std::latch entered(1), ended(1);
  Start([&](ResponseWriter&, Request& r) {
    entered.count_down();
    r.ctx.WaitDone();
    ended.count_down();
  });
  {
    RawConn c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Leaving before the handler has started would not test a request in progress. The end of this
    // scope then destroys the connection, which is how the client goes away.
    entered.wait();
  }
  // Returns only if the handler's context ended, and keeps both latches alive until the handler
  // has used them.
  ended.wait();
}

TEST_F(ServerTest, HandlerFaultAnswers500AndServerGoesOn) {
  Start([](ResponseWriter& w, Request& r) {
    // The exception must stay inside the one request: it becomes a 500, and the next request is
    // served normally.
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  });
  EXPECT_EQ(Exchange(port_, "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n").status, 500);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "fine");
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgress) {
  std::latch entered(1), release(1);
  Start([&](ResponseWriter& w, Request&) {
    entered.count_down();
    release.wait();
    w.Write("done");
  });
  Error serve_err;
  std::latch served(1);
  Spawn([&] {
    serve_err = server_->Serve();
    served.count_down();
  });
  RawConn busy(port_);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Connected but never sends a request, so shutdown should close it at once instead of waiting
  // for it.
  RawConn idle(port_);
  entered.wait();

  // Starts as an error so that the later check for success passes only if Shutdown really assigned
  // its result.
  Error shut_err = NewError("not returned");
  std::latch shut(1);
  Spawn([&] {
    shut_err = server_->Shutdown(Context());
    shut.count_down();
  });
  // The handler is still blocked on release here, so Serve returns when shutdown begins, not when
  // the last request is done. The latch also makes serve_err visible to this thread.
  served.wait();
  EXPECT_EQ(serve_err, ErrServerClosed);
  EXPECT_TRUE(idle.WaitClosed());
  release.count_down();
  auto res = busy.Read();
  EXPECT_EQ(res.body, "done");
  // The request in progress gets its full reply, but the connection is not kept for another one.
  EXPECT_EQ(res.Header("connection"), "close");
  shut.wait();
  EXPECT_FALSE(shut_err);
  EXPECT_TRUE(server_->Listen());  // a shut-down server stays shut
  RawConn late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownDeadlineClosesTheRest) {
  std::latch entered(1);
  Start([&](ResponseWriter& w, Request& r) {
    entered.count_down();
    r.ctx.WaitDone();  // ends when the server closes the connection
    w.Write("dropped");
  });
  RawConn busy(port_);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();
  auto [ctx, cancel] = WithCancel(Context());
  // Canceled before the call, so Shutdown has no time to wait for the busy handler and must close
  // its connection, which in turn ends the handler's context.
  cancel();
  EXPECT_EQ(server_->Shutdown(ctx), ErrCanceled);
  EXPECT_TRUE(busy.WaitClosed());
}

TEST_F(ServerTest, UpgradeHandsOverTheSocket) {
  Start([](ResponseWriter& w, Request& r) {
    if (!r.IsUpgrade()) {
      // Without the upgrade headers nothing is handed over, and the handler can still answer
      // normally.
      EXPECT_FALSE(TakeUpgrade(w, r));
      return w.WriteHeader(400);
    }
    auto up = TakeUpgrade(w, r);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->request.target(), "/ws");
    EXPECT_FALSE(TakeUpgrade(w, r));  // only once
    // The handler now owns the socket and writes the whole reply itself. It gives no length, so
    // "raw" ends where the socket is closed.
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw";
    boost::system::error_code ec;
    boost::asio::write(up->socket, boost::asio::buffer(reply), ec);
    up->socket.close(ec);
  });
  EXPECT_EQ(Exchange(port_, "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n").status, 400);
  RawConn c(port_);
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.status, 101);
  EXPECT_EQ(res.body, "raw");  // read until the new owner closed it
}

TEST(ServerListenTest, PortTakenFails) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  Server a(opts, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(a.Listen());
  // Server a stays alive and holds this port, so b must fail on the same address.
  opts.port = a.Port();
  Server b(opts, [](ResponseWriter&, Request&) {});
  Error err = b.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos);
  // A host that cannot be bound is reported by Listen, not by the constructor.
  opts.host = "not an address";
  Server c(opts, [](ResponseWriter&, Request&) {});
  EXPECT_TRUE(c.Listen());
}

}  // namespace
}  // namespace qv::webserver
