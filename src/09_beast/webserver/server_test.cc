/*
 * Drives a running Server over loopback TCP and compares statuses, header blocks, bodies and the
 * closing of connections with what each request should bring. The fixture starts a server on a
 * port the system picks; a test then sends raw request text through RawConn, which keeps its
 * connection, or Exchange, which makes one round trip. Handlers run on the server's threads, so
 * tests steer them with latches and count with atomics. Several tests would hang rather than fail
 * if the server lost the guarantee they check, because a latch or a read would wait for good.
 */
#include "09_beast/webserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "01_vocab/base/task.h"
#include "02_util/errutil/status_error.h"
#include "09_beast/webserver/beast_upgrade.h"
#include "09_beast/webserver/router.h"
#include "09_beast/webserver/test_client.h"

namespace qv::webserver {

using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;
namespace {

using testing::Exchange;
using testing::RawConn;

// The server lives in the fixture and therefore outlasts the locals of a test body. A handler that
// captures such locals by reference must be done with them before the body ends, which a test
// makes sure of by reading the last reply or waiting on a latch.
class ServerTest : public ::testing::Test {
 protected:
  // Overwrites host and port whatever the caller passed, so that runs side by side cannot collide
  // on a port. A second call in one test builds the new server first; the assignment then destroys
  // the old one, which closes its connections and waits for its I/O threads, and port_ moves to
  // the new port. A failed ASSERT leaves this function but not the calling test.
  void Start(Handler h, ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    server_ = std::make_unique<Server>(std::move(opts), std::move(h));
    // An Error tests true when something failed. Listen alone gets requests answered; just the
    // shutdown test calls Serve as well.
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<Server> server_;
  // Valid once Start has returned; clients must read it after the latest Start.
  uint16_t port_ = 0;
};

// The handler joins what it saw with "|" so that one string comparison covers every request field.
// raw_query stays as sent ("two+words") while Query() gives the decoded "two words", and "%20" in
// the path arrives as a blank.
TEST_F(ServerTest, RequestFieldsAndReply) {
  Start([](ResponseWriter& w, Request& r) {
    std::string out = r.method + "|" + r.path + "|" + r.raw_query + "|";
    for (const auto& [k, vs] : r.Query()) {
      for (const auto& v : vs) out += k + "=" + v + ";";
    }
    out += "|" + std::string(r.header.Get("x-test")) + "|" + r.Cookie("session").value_or("none") +
           "|" + r.body + "|" + r.host;
    EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:"));
    // CR and LF each turn into one blank, so the value reaches the client with two blanks before
    // "Injected" and stays a single field.
    w.header().Set("X-Reply", "yes\r\nInjected: 1");
    w.WriteHeader(201);
    w.Write(out);
  });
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

TEST_F(ServerTest, LineBreaksInReplyFieldsBecomeBlanks) {
  // Short and long texts, with the break in the first eight bytes, across
  // two of them, in the tail; the other control bytes stay as they are.
  struct Case {
    // The handler sets these two; the name is cleaned by the same rule as the value, as the last
    // fixed case shows.
    std::string name, value;
    std::string sent;  // the field's line as written
  };
  const std::vector<Case> cases = {
      {"X-Value", "plain text of some length", "X-Value: plain text of some length"},
      {"X-Value", "a\rb", "X-Value: a b"},
      {"X-Value", std::string("nul\0x", 5), "X-Value: nul x"},
      {"X-Value", "0123456\n89abcdef", "X-Value: 0123456 89abcdef"},
      {"X-Value", "0123456\r\n9abcdefXY", "X-Value: 0123456  9abcdefXY"},
      {"X-Value", "0123456789abcdef-\n", "X-Value: 0123456789abcdef- "},
      {"X-Value", "tab\there \x0c\x0e\x0b 0123456789",
       "X-Value: tab\there \x0c\x0e\x0b 0123456789"},
      {"X-Na\nme", "v", "X-Na me: v"},
  };
  // A break at every position of values of the lengths around the blocks
  // the check reads (8 and 16 bytes, with an overlapping last block).
  std::vector<Case> generated = cases;
  // The explicit length keeps the NUL, at which a plain C string would end.
  const std::string breaks("\r\n\0", 3);
  // These lengths give 489 generated cases, one for each position of each length, on top of the 8
  // fixed ones.
  for (std::size_t len : {1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 250}) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string value(len, 'v');
      // Every fifth byte becomes DEL, a byte above 0x7f or a blank, in turn. They must pass
      // unchanged, so a check that reads several bytes at once may not mistake a set high bit for
      // a break.
      for (std::size_t k = 0; k < len; k += 5) value[k] = "\x7f\xc3\xa9 \xff"[k / 5 % 5];
      std::string sent = value;
      // The sum picks the break so that each kind meets different positions: length 7 at position
      // 0 gives 7 % 3 = 1, the LF, and position 1 gives the NUL. It may overwrite one of the
      // special bytes, which is why sent gets its blank at the same place.
      value[at] = breaks[(len + at) % 3];
      sent[at] = ' ';
      generated.push_back({"X-Value", value, "X-Value: " + sent});
    }
  }
  Start([&](ResponseWriter& w, Request& r) {
    // The path is the index of the case, so "/12" sets the field of case 12. The vector is
    // complete before Start and is not changed afterwards, so handler threads can read it without
    // a lock.
    const Case& c = generated.at(std::stoul(r.path.substr(1)));
    w.header().Set(c.name, c.value);
  });
  // One keep-alive connection carries all the cases; a reply that came out longer than announced
  // would also upset the ones after it.
  RawConn conn(port_);
  for (std::size_t i = 0; i < generated.size(); ++i) {
    SCOPED_TRACE(i);
    conn.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto res = conn.Read();
    ASSERT_TRUE(res.ok);
    // Comparing the whole header block catches an extra line as well as a wrong value.
    EXPECT_EQ(res.head, "HTTP/1.1 200 OK\r\n" + generated[i].sent + "\r\nContent-Length: 0");
  }
}

TEST_F(ServerTest, WatchingForHangUpsNeverStallsTheIOThread) {
  // The wait for a hang-up can complete while nothing is to be read (the
  // request's own arrival, seen by another I/O thread): the peek must not
  // block then.
  ServerOptions opts;
  // Several I/O threads are needed for one of them to see the arrival that another one is
  // handling.
  opts.io_threads = 4;
  Start(
      [](ResponseWriter& w, Request&) {
        // Keeps the request in progress long enough for the server to be watching the connection
        // for a hang-up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        w.Write("ok");
      },
      opts);
  // The case depends on timing, so it is tried many times, each on a new connection. A peek that
  // blocked would leave its I/O thread stuck and a request without an answer.
  for (int i = 0; i < 1000; ++i) {
    auto res = Exchange(port_, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res.ok) << "request " << i;
    ASSERT_EQ(res.body, "ok");
  }
}

TEST_F(ServerTest, KeepAliveHeadAndStatusTexts) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/none") return;  // nothing written: 200, empty
    if (r.path == "/204") return w.WriteHeader(204);
    if (r.path == "/599") return w.WriteHeader(599);
    w.Write("hello");
  });
  RawConn c(port_);
  // Both requests go out in one write, so the second is already waiting while the first is served;
  // the replies must come back in that order.
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\nHEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = c.Read();
  EXPECT_EQ(a.body, "hello");
  // The HEAD reply announces the 5 bytes of "hello" but sends none, so the client has to be told
  // not to wait for them.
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
  // A 204 has no body and must not announce one, unlike the empty 200 before it.
  EXPECT_FALSE(nc.HasHeader("content-length"));
  c.Send("GET /599 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto odd = c.Read();
  // A code without a known reason phrase gets one made from its number.
  EXPECT_EQ(odd.status_line, "HTTP/1.1 599 status code 599");
  EXPECT_TRUE(c.WaitClosed());
}

// Compares the exact header block for each mix of protocol version, Connection field, method and
// status, then sends a second request to see whether the connection was kept.
TEST_F(ServerTest, ReplyHeaderBlockFollowsVersionAndConnection) {
  Start([](ResponseWriter& w, Request& r) {
    // The fields must come out in the order they were added and in the spelling given, here
    // "X-One" before "x-two".
    w.header().Add("X-One", "1");
    // The framing fields are the server's: the handler's are dropped.
    w.header().Set("Content-Length", "999");
    w.header().Set("Connection", "upgrade");
    w.header().Set("Transfer-Encoding", "chunked");
    w.header().Add("x-two", "2");
    if (r.path == "/304") return w.WriteHeader(304);
    if (r.path == "/empty") return;
    w.Write("abc");
  });
  // Ends in a line break because another field follows in most cases. The 304 case cuts those two
  // bytes off, since no Content-Length comes after the handler's fields there.
  const std::string fields = "X-One: 1\r\nx-two: 2\r\n";
  struct Case {
    std::string request;
    std::string head;
    std::string body;
    // HTTP/1.1 stays open unless the request says close; HTTP/1.0 closes unless it says
    // keep-alive.
    bool keeps_open;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 3",
       "abc", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 3", "abc", false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 3", "abc",
       false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 3", "abc", true},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 3",
       "", true},
      {"GET /empty HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0", "", true},
      {"GET /304 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n" + fields.substr(0, fields.size() - 2), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.Send(c.request);
    bool head = c.request.starts_with("HEAD");
    auto res = conn.Read(head);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.head, c.head);
    EXPECT_EQ(res.body, c.body);
    // Whatever came after the reply shows up on the next read.
    conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto next = conn.Read();
    // On a closed connection this read gets no reply. On an open one, stray bytes after the first
    // reply, such as a body sent for HEAD, would spoil the next header block.
    EXPECT_EQ(next.ok, c.keeps_open);
    if (c.keeps_open) {
      EXPECT_EQ(next.body, "abc");
    }
  }
}

TEST_F(ServerTest, InlineRequestsRunOnTheIOThreadAndKeepTheirGuarantees) {
  // The predicate runs on the I/O thread; an inline handler runs on the
  // same thread, a pool task never does.
  std::mutex mu;
  // Written by the predicate and read by the handler, which may be on different threads, hence the
  // mutex. Requests for the same path follow one another, so an entry belongs to the latest
  // request for it.
  std::map<std::string, std::thread::id> decided_on;
  ServerOptions opts;
  opts.run_inline = [&](const Request& r) {
    std::lock_guard lock(mu);
    decided_on[r.path] = std::this_thread::get_id();
    return r.path.starts_with("/quick") || r.header.Get("x-inline") == "yes";
  };
  Start(
      [&](ResponseWriter& w, Request& r) {
        bool on_io_thread;
        {
          std::lock_guard lock(mu);
          // A path without an entry gets a default thread id, which equals that of no running
          // thread, so a handler whose request was not put to the predicate reports "pool".
          on_io_thread = decided_on[r.path] == std::this_thread::get_id();
        }
        // Thrown before X-Where is set, so the 500 carries no such field, whether the handler ran
        // inline or in the pool.
        if (r.path.ends_with("/boom")) throw std::runtime_error("boom");
        if (r.IsUpgrade()) {
          auto up = TakeUpgrade(w, r);
          ASSERT_TRUE(up);
          // After the hand-over the handler writes the status line itself. The text behind the
          // header block tells the client where the handler ran, and closing the socket marks its
          // end.
          std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n") +
                              (on_io_thread ? "inline" : "pool");
          boost::system::error_code ec;
          boost::asio::write(up->socket, boost::asio::buffer(reply), ec);
          up->socket.close(ec);
          return;
        }
        EXPECT_FALSE(r.ctx.Done());
        w.header().Set("X-Where", on_io_thread ? "inline" : "pool");
        w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + r.body);
      },
      opts);
  struct Case {
    std::string request;
    int status;
    std::string where;  // "" for no reply header
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET /quick?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "inline", "GET /quick?a=1 "},
      {"POST /quick HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi", 200, "inline",
       "POST /quick? hi"},
      {"GET /other HTTP/1.1\r\nHost: h\r\nX-Inline: yes\r\n\r\n", 200, "inline", "GET /other? "},
      {"GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", 200, "pool", "GET /slow? "},
      {"GET /quick/boom HTTP/1.1\r\nHost: h\r\n\r\n", 500, "", ""},
      {"GET /slow/boom HTTP/1.1\r\nHost: h\r\n\r\n", 500, "", ""},
      // An upgrade may hand the socket over: never inline.
      {"GET /quick/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n", 101, "",
       "pool"},
  };
  RawConn keep(port_);  // one keep-alive connection through every kind of request
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.Send(c.request);
    auto res = conn.Read();
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("x-where"), c.where);
    EXPECT_EQ(res.body, c.body);
    // The handler closed the upgraded socket, so this request would end the shared connection.
    if (c.status == 101) continue;
    keep.Send(c.request);
    // Inline and pool requests alternate on this connection, and the two 500 answers must leave it
    // usable too.
    auto again = keep.Read();
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.body, c.body);
  }
}

// An inline request on a connection that served others before sees and
// answers exactly what it would on a fresh connection: nothing of an
// earlier request or reply carries over.
TEST_F(ServerTest, InlineRequestsOnAKeptConnectionStartAfresh) {
  Router router;
  // Puts everything a handler can see of the request and the still untouched writer into the reply
  // body, so that a leftover from an earlier request shows up as a difference in text.
  auto describe = [](ResponseWriter& w, Request& r) {
    // What the request brought and what the writer held before this.
    std::string seen =
        r.method + " " + r.target + " path=" + r.path + " query=" + r.raw_query +
        " fields=" + std::to_string(r.header.fields().size()) +
        " x=" + std::string(r.header.Get("X-A")) + " values=" + std::to_string(r.Query().size()) +
        " pattern=" + r.RoutePattern() + " id=" + std::string(r.Param("id")) +
        " rest=" + std::string(r.RoutePath()) + " body=" + r.body +
        " pending=" + std::to_string(r.body_pending()) + " limit=" + std::to_string(r.body_limit) +
        " host=" + r.host + " done=" + std::to_string(r.ctx.Done()) +
        " deadline=" + std::to_string(r.ctx.Deadline().has_value()) +
        " written=" + std::to_string(w.written()) +
        " reply_fields=" + std::to_string(w.header().fields().size()) +
        " reply_body=" + std::to_string(w.body().size());
    // Leaves a 201, an extra field and a 40 KiB body (40 << 10 = 40960 bytes) behind, so that a
    // writer that was not fully reset would betray itself in the next reply.
    if (r.raw_query.find("big") != std::string::npos) {
      w.header().Set("X-Big", "yes");
      w.WriteHeader(201);
      w.Write(std::string(40 << 10, 'b'));
    }
    // A status other than 200 that must not stick to the request after it.
    if (r.raw_query.find("fail") != std::string::npos) {
      w.WriteHeader(418);
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write(seen);
  };
  router.Get("/items/{id}", describe);
  auto sub = std::make_shared<Router>();
  sub->Get("/*", describe);
  router.Mount("/sub", sub);
  router.NotFound(describe);
  ServerOptions opts;
  // Every request runs inline, so this covers the inline path alone.
  opts.run_inline = [](const Request&) { return true; };
  Start(router.AsHandler(), opts);
  // Rich requests are followed by bare ones. The second has no query and no X-A field, so the
  // "one" and the two query values of the first must be gone; the later ones go on to a mounted
  // route, a body, no matching route and an escaped parameter.
  const std::vector<std::string> requests = {
      "GET /items/7?big=1&a=%41 HTTP/1.1\r\nHost: h1\r\nX-A: one\r\nX-B: two\r\n\r\n",
      "GET /items/8 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /sub/deep/er?fail HTTP/1.1\r\nHost: h2\r\nX-A: 3\r\n\r\n",
      "POST /items/9 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
      "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /items/%7a HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /items/8 HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  RawConn kept(port_);
  for (const std::string& req : requests) {
    SCOPED_TRACE(req);
    // The answer on a new connection is the reference; the same request then goes over the kept
    // connection and must bring the same header block and body.
    auto fresh = Exchange(port_, req);
    ASSERT_TRUE(fresh.ok);
    kept.Send(req);
    auto again = kept.Read();
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.head, fresh.head);
    EXPECT_EQ(again.body, fresh.body);
  }
}

TEST_F(ServerTest, InlineRequestsAreAnsweredWhilePoolHandlersBlock) {
  std::latch release(1);
  ServerOptions opts;
  opts.run_inline = [](const Request& r) { return r.path == "/quick"; };
  Start(
      [&](ResponseWriter& w, Request& r) {
        // Holds a pool task until the test releases it.
        if (r.path == "/slow") release.wait();
        w.Write(r.path);
      },
      opts);
  RawConn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Pipelined behind the blocked one: answered in order, after it.
  slow.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  // These round trips complete while /slow is still blocked. With the single I/O thread of the
  // default options, that shows the thread is free during a pool handler.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange(port_, "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n").body, "/quick");
  }
  release.count_down();
  // The pipelined /quick would run inline, yet its reply must wait for this one.
  EXPECT_EQ(slow.Read().body, "/slow");
  EXPECT_EQ(slow.Read().body, "/quick");
}

TEST_F(ServerTest, SlowHandlerDoesNotBlockOthers) {
  // If the server handled one request at a time, /slow would wait for /fast and /fast for /slow,
  // and the test would hang instead of passing by luck.
  std::latch fast_done(1);
  Start([&](ResponseWriter& w, Request& r) {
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
  // Small limits let short requests cross them: the 1024-byte field passes 512, and 17 bytes pass
  // the body limit of 16 by one.
  opts.max_header_bytes = 512;
  opts.max_body_bytes = 16;
  opts.refusal_header.Set("X-Refusal", "set");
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
  // The chunk size is hexadecimal: 20 means 32 bytes, twice the limit, without any Content-Length
  // to judge by. The last case has exactly 16 bytes and is accepted, so the limit itself is
  // allowed.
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
    // A refusal carries the owner's fields and ends the connection, since the rest of the request
    // may still be under way.
    if (c.status != 200) {
      EXPECT_EQ(res.Header("x-refusal"), "set") << c.request.substr(0, 40);
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // Just the accepted request reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, UnsoundFramingIsRefusedAndTheBodyNeverServed) {
  // A body the server would not see as one (Transfer-Encoding not ending
  // in chunked) must not become a request of its own.
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("ok");
  });
  // Placed where the body would be. A server that took the first request as having no body would
  // run this as a second one, and calls would rise.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  // Ends the header block with the empty line, so the smuggled text begins right after it.
  auto with = [&](const std::string& fields) {
    return "POST / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + smuggled;
  };
  const std::string cases[] = {
      with("Transfer-Encoding: xchunked\r\n"),
      with("Transfer-Encoding: identity\r\n"),
      with("Transfer-Encoding: gzip\r\n"),
      with("Transfer-Encoding: chunked, identity\r\n"),
      with("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
      with("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
      "GET / HTTP/1.1\r\n\r\n" + smuggled,                        // no Host
      "GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n" + smuggled,  // two
      "GET / HTTP/1.0\r\nHost: h\r\nHost: i\r\n\r\n" + smuggled,
  };
  for (const std::string& request : cases) {
    RawConn conn(port_);
    conn.Send(request);
    auto res = conn.Read();
    EXPECT_EQ(res.status, 400) << request;
    EXPECT_TRUE(conn.WaitClosed()) << request;
  }
  // Read after every connection has closed, so a request served late would have been counted.
  EXPECT_EQ(calls.load(), 0);
  // Sound framing still passes: chunked last, and HTTP/1.0 without Host.
  auto chunked = Exchange(port_,
                          "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  auto old = Exchange(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  // The two sound requests, one each.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerTest, ConnectionsPastTheLimitGet503OnlyWhenAllAreBusy) {
  ServerOptions opts;
  opts.max_connections = 2;
  opts.refusal_header.Set("X-Refusal", "set");
  // Counts two arrivals because both connections must be inside the handler before the third one
  // comes.
  std::latch entered(2), release(1);
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      entered.count_down();
      release.wait();
    }
    w.Write("ok");
  };
  Start(handler, opts);
  {
    SCOPED_TRACE("idle keep-alive connections make room");
    RawConn a(port_);
    RawConn b(port_);
    // Reading the reply makes each connection an idle one, with a the older of the two.
    for (RawConn* c : {&a, &b}) {
      c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(c->Read().status, 200);
    }
    auto res = Exchange(port_, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(a.WaitClosed());  // the oldest idle one went
  }
  // Both connections answer requests: nothing may be closed for a new one.
  // On a server of its own: a new connection may be accepted while the
  // server is still closing those of the first part, which count against
  // the limit until then.
  Start(handler, opts);
  RawConn a(port_);
  RawConn b(port_);
  for (RawConn* c : {&a, &b}) c->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  // Before this returns, a connection might still be waiting for its request head and could be
  // closed to make room.
  entered.wait();
  // Sends nothing: the 503 answers the connection itself, not a request.
  RawConn extra(port_);
  auto busy = extra.Read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("x-refusal"), "set");
  EXPECT_TRUE(extra.WaitClosed());
  release.count_down();
  EXPECT_EQ(a.Read().body, "ok");
  EXPECT_EQ(b.Read().body, "ok");
}

TEST_F(ServerTest, HalfOpenConnectionsAreShedForClientsThatSendTheirRequest) {
  // Lacks the empty line that ends a header block; a later "\r\n" completes it to a valid request.
  constexpr std::string_view kHalf = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // never ends
  constexpr std::string_view kFull = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Replying with the client's address lets a test see that the server counted the connection
  // under the address meant.
  Handler echo = [](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); };
  // Connections are accepted in the order they were opened.
  auto half = [&](const char* from) {
    auto c = std::make_unique<RawConn>(port_, from);
    EXPECT_TRUE(c->connected()) << from;
    c->Send(kHalf);
    return c;
  };
  // Makes a full request from the given address and expects a real answer, not a 503.
  auto served = [&](const char* from) {
    RawConn c(port_, from);
    c.Send(kFull);
    auto res = c.Read();
    EXPECT_EQ(res.status, 200) << from;
    EXPECT_TRUE(res.body.starts_with(std::string(from) + ":")) << res.body;
  };
  {
    SCOPED_TRACE("the per-address limit filled by half-open connections");
    ServerOptions opts;
    opts.max_connections_per_address = 2;
    Start(echo, opts);
    auto a1 = half("127.0.0.2");
    auto a2 = half("127.0.0.2");
    served("127.0.0.3");  // another address is served
    auto a3 = half("127.0.0.2");
    EXPECT_TRUE(a1->WaitClosed());  // the same address sheds its oldest
    served("127.0.0.2");            // and is served itself
    EXPECT_TRUE(a2->WaitClosed());
    a3->Send("\r\n");  // the newest was kept
    EXPECT_EQ(a3->Read().status, 200);
  }
  {
    SCOPED_TRACE("the global limit filled from four addresses");
    ServerOptions opts;
    // b1 to b4 fill the limit, each from a different address. The fifth connection pushes out b1,
    // the oldest of all, though it shares no address with it.
    opts.max_connections = 4;
    Start(echo, opts);
    auto b1 = half("127.0.0.4");
    auto b2 = half("127.0.0.5");
    auto b3 = half("127.0.0.6");
    auto b4 = half("127.0.0.7");
    served("127.0.0.8");
    EXPECT_TRUE(b1->WaitClosed());
    // Completing the request shows that the connection survived.
    b4->Send("\r\n");
    EXPECT_EQ(b4->Read().status, 200);
  }
}

TEST_F(ServerTest, NewConnectionsAreAcceptedWhileAnIOThreadIsBusy) {
  // Connections are dealt to the I/O threads in turn: the first to one
  // that is then kept busy (here by a handler that waits, as thousands of
  // connections' reads would keep it), the next to the other, which serves
  // it. The accept must not queue behind the busy thread.
  ServerOptions opts;
  opts.io_threads = 2;
  // Running /busy inline is what keeps an I/O thread occupied; in the pool it would hold up
  // nothing.
  opts.run_inline = [](const Request& r) { return r.path == "/busy"; };
  std::latch entered(1), release(1);
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
          entered.count_down();
          release.wait();
        }
        w.Write(r.path);
      },
      opts);
  RawConn busy(port_);
  busy.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  // From here on one of the two I/O threads is certainly held.
  entered.wait();
  auto res = Exchange(port_, "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Comes after the exchange, so /other was answered while the thread was still blocked.
  release.count_down();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "/other");
  EXPECT_EQ(busy.Read().body, "/busy");
}

TEST_F(ServerTest, RequestTargetsOutsideTheOriginFormAreRefused) {
  auto api = std::make_shared<Router>();
  api->Get("/users", [](ResponseWriter& w, Request&) { w.Write("users"); });
  Router router;
  router.Mount("/api", api);
  router.Handle("", "/echo/*", [](ResponseWriter& w, Request& r) { w.Write(r.path); });
  Start([&](ResponseWriter& w, Request& r) {
    // Answered before the router, so that "*" is checked as the path the handler gets and not as a
    // route.
    if (r.method == "OPTIONS") return w.Write(r.path);
    router.ServeHTTP(w, r);
  });
  struct Case {
    std::string line;  // the request line
    int status;
    std::string body;  // with 200: the path the handler saw
  };
  // Decoding happens once: "%252F" becomes "%2F" and stops there. In "a%2Fb%20c" the blank is
  // decoded and the slash is not. "/api%2Fusers" finds no route, though "/api/users" does. A
  // broken escape is a 400, not a 404.
  const std::vector<Case> cases = {
      {"GET api/users HTTP/1.1", 400, ""},
      {"GET echo?x=1 HTTP/1.1", 400, ""},
      {"GET %2Fecho/a HTTP/1.1", 400, ""},
      {"GET http://h/echo/a HTTP/1.1", 400, ""},
      {"GET * HTTP/1.1", 400, ""},
      {"OPTIONS * HTTP/1.1", 200, "*"},
      // An encoded slash stays inside its segment, in either case.
      {"GET /api%2Fusers HTTP/1.1", 404, ""},
      {"GET /api%2fusers HTTP/1.1", 404, ""},
      {"GET /echo/a%2Fb%20c HTTP/1.1", 200, "/echo/a%2Fb c"},
      {"GET /echo/%252F HTTP/1.1", 200, "/echo/%2F"},
      {"GET /echo/%2 HTTP/1.1", 400, ""},
      {"GET /api/users HTTP/1.1", 200, "users"},
  };
  for (const Case& c : cases) {
    auto res = Exchange(port_, c.line + "\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, c.status) << c.line;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body) << c.line;
    }
  }
}

TEST_F(ServerTest, ALongFieldIsAnswered431AtOnce) {
  // Each field line within the header limit; the longer ones past what a
  // parsed field can hold.
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("ok");
  });
  struct Case {
    std::string name;
    std::size_t value_size;
    int status;
  };
  // The default header limit is 1 << 20 bytes, so none of these passes it. 60 << 10 is 61440 and
  // fits a field; 64 << 10 is 65536 and is already too long with the name added. The last case
  // shows that a long name counts as well.
  const std::vector<Case> cases = {
      {"X-Long", 60 << 10, 200},
      {"X-Long", 64 << 10, 431},
      {"X-Long", 512 << 10, 431},
      {std::string(70000, 'n'), 1, 431},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    conn.Send("GET / HTTP/1.1\r\nHost: h\r\n" + c.name + ": " + std::string(c.value_size, 'v') +
              "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(conn.Read().status, c.status) << c.value_size;
  }
  // The 61440-byte field is the one request that was served.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, DeferredBodiesAreReadOnlyWhenTheHandlerAsks) {
  ServerOptions opts;
  opts.defer_body = true;
  opts.max_body_bytes = 64;
  std::atomic<int> read_calls{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        // When the handler starts, a body is pending exactly if the request announced one.
        EXPECT_EQ(r.body_pending(),
                  r.header.Has("Content-Length") || r.header.Has("Transfer-Encoding"));
        if (r.path == "/refuse") return w.WriteHeader(401);  // the body stays unread
        // Lowers the limit for this request below the server's 64; it must be set before ReadBody.
        if (r.path == "/small") r.body_limit = 4;
        ++read_calls;
        // The error carries the HTTP status to answer with, 413 for a body past the limit.
        if (Error err = r.ReadBody()) {
          w.WriteHeader(errutil::Code(err));
          return;
        }
        w.Write("got " + r.body);
      },
      opts);
  // Both announce more than they send: 60 bytes with 3 delivered, and a chunk of 1e00000 hex,
  // which is 31457280 bytes. A server that waited for the body before replying would stall here.
  for (const char* framing :
       {"Content-Length: 60\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n1e00000\r\nabc"}) {
    // Refused on its header: answered while the body has not come, and
    // closed, since it was never read.
    RawConn c(port_);
    c.Send(std::string("POST /refuse HTTP/1.1\r\nHost: h\r\n") + framing);
    auto res = c.Read();
    EXPECT_EQ(res.status, 401) << framing;
    EXPECT_EQ(res.Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A length past the server's limit is refused before any handler.
    RawConn c(port_);
    // The same 31457280 bytes, but as a Content-Length it can be compared with the limit of 64
    // from the header alone, so the reply is 413 and not the handler's 401.
    c.Send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 31457280\r\n\r\nabc");
    EXPECT_EQ(c.Read().status, 413);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // Read: keep-alive goes on, the next request on the connection is whole.
    RawConn c(port_);
    c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    auto res = c.Read();
    EXPECT_EQ(res.body, "got abc");
    // The body must be just "de", with nothing left of the "abc" before it.
    c.Send(
        "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "got de");
    c.Send("GET /read HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Without a body ReadBody succeeds and leaves the body empty.
    EXPECT_EQ(c.Read().body, "got ");
  }
  struct Case {
    std::string request;
    int status;
  };
  // The first two pass the handler's limit of 4 by one byte, once with a known length and once in
  // chunks; the third passes the server's 64 by one; the last fits exactly.
  const Case limits[] = {
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde", 413},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n0\r\n\r\n",
       413},
      {"POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'), 413},
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd", 200},
  };
  for (const Case& c : limits) {
    RawConn conn(port_);
    conn.Send(c.request);
    auto res = conn.Read();
    EXPECT_EQ(res.status, c.status) << c.request.substr(0, 60);
    if (c.status != 200) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  {
    // 100 Continue comes only once the handler reads the body.
    RawConn c(port_);
    c.Send("PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.status, 401);  // at once: no 100 and no wait for the body
  }
  {
    RawConn c(port_);
    c.Send("PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // Sent without waiting for the interim answer, which a client may do.
    c.Send("xyz");
    EXPECT_EQ(c.Read().body, "got xyz");
  }
}

// Without defer_body the server asks for the body and reads it before the handler runs, so the
// handler finds it in r.body.
TEST_F(ServerTest, ExpectContinue) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawConn c(port_);
  c.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  c.Send("abc");
  auto res = c.Read();  // skips the interim 100
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abc");
}

TEST_F(ServerTest, ReadTimeoutClosesStalledConnection) {
  ServerOptions opts;
  // Both deadlines are short, so whichever applies to an unfinished header ends the wait soon.
  opts.read_header_timeout = 50 * kMillisecond;
  opts.read_timeout = 50 * kMillisecond;
  Start([](ResponseWriter& w, Request&) { w.Write("late"); }, opts);
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: ");  // never finishes the header
  EXPECT_TRUE(c.WaitClosed());
  auto res = c.Read();
  // The connection just ends: no reply is sent for a request that did not arrive in time.
  EXPECT_FALSE(res.ok);
}

TEST_F(ServerTest, DeadlinesFollowEachRequestOfAKeepAliveConnection) {
  // Each request of a connection moves its deadline; the one set last
  // counts, whether it is earlier or later than those before it.
  {
    SCOPED_TRACE("an idle wait shorter than the reply's write deadline");
    ServerOptions opts;
    opts.read_timeout = 30 * kSecond;
    // idle_timeout is set apart from read_timeout, since at 0 it would take the 30 seconds of the
    // latter.
    opts.idle_timeout = 100 * kMillisecond;
    Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
    RawConn c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().body, "ok");
    EXPECT_TRUE(c.WaitClosed());  // within the idle time, not the 30 s of the write
  }
  {
    SCOPED_TRACE("requests that keep coming within the idle time");
    ServerOptions opts;
    opts.read_header_timeout = 400 * kMillisecond;
    opts.idle_timeout = 400 * kMillisecond;
    Start([](ResponseWriter& w, Request& r) { w.Write(r.path); }, opts);
    RawConn c(port_);
    // Eight rounds with 100 ms between them take about 800 ms, twice the 400 ms of one deadline.
    // If the first deadline stayed in force, a request around the fourth would fail.
    for (int i = 0; i < 8; ++i) {  // together well past the first deadline
      c.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      auto res = c.Read();
      ASSERT_TRUE(res.ok) << "request " << i;
      EXPECT_EQ(res.body, "/" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Once the requests stop, the last idle deadline does close the connection.
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(ServerTest, ContextEndsWhenClientLeaves) {
  std::latch entered(1), ended(1);
  Start([&](ResponseWriter&, Request& r) {
    entered.count_down();
    // Returns when the context ends, which here nothing but the client's leaving brings about.
    r.ctx.WaitDone();
    ended.count_down();
  });
  {
    RawConn c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The handler must be running before the block ends and closes the client's socket; otherwise
    // the request might be gone before it started.
    entered.wait();
  }
  ended.wait();
}

// An exception that leaves a handler becomes a 500 for that request, and the next client is served
// as usual.
TEST_F(ServerTest, HandlerFaultAnswers500AndServerGoesOn) {
  Start([](ResponseWriter& w, Request& r) {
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
  // Serve blocks until shutdown, so it runs as a task. The latch also orders the write of
  // serve_err before the test reads it.
  Spawn([&] {
    serve_err = server_->Serve();
    served.count_down();
  });
  RawConn busy(port_);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Connected but silent, so Shutdown may close it at once.
  RawConn idle(port_);
  // The request must be in progress before Shutdown is called, or it could be closed as idle.
  entered.wait();

  // Starts as a failure so that the later check passes just when Shutdown really returned without
  // an error.
  Error shut_err = NewError("not returned");
  std::latch shut(1);
  Spawn([&] {
    shut_err = server_->Shutdown(Context());
    shut.count_down();
  });
  // Serve returns and the idle connection closes while the handler is still held; Shutdown alone
  // waits for the handler.
  served.wait();
  EXPECT_EQ(serve_err, ErrServerClosed);
  EXPECT_TRUE(idle.WaitClosed());
  release.count_down();
  auto res = busy.Read();
  EXPECT_EQ(res.body, "done");
  // The client did not ask for this; the server adds it because it is shutting down.
  EXPECT_EQ(res.Header("connection"), "close");
  shut.wait();
  EXPECT_FALSE(shut_err);
  EXPECT_TRUE(server_->Listen());  // a shut-down server stays shut
  RawConn late(port_);
  // The listener is gone, so a new connection is refused by the system.
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownLetsAReplyUnderWayFinish) {
  // Far more than the socket buffers hold: the write is still going on
  // when the client has read the first bytes.
  const std::string big(32 << 20, 'x');
  Start([&](ResponseWriter& w, Request&) { w.Write(big); });
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The first bytes prove that the handler is done and the write has begun, which is the state
  // Shutdown must respect. They still count towards the reply that Read returns below.
  ASSERT_TRUE(c.ReadSome());
  Error shut_err = NewError("not returned");
  std::latch shut(1);
  Spawn([&] {
    shut_err = server_->Shutdown(Context());
    shut.count_down();
  });
  auto res = c.Read();
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.body.size(), big.size());
  // Compared outside EXPECT_EQ so that a failure does not print 32 MiB.
  EXPECT_TRUE(res.body == big);
  shut.wait();
  EXPECT_FALSE(shut_err);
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
  // Cancelled before the call, so Shutdown has no time to wait: it closes the busy connection,
  // which ends the handler's context, and returns the context's error.
  cancel();
  EXPECT_EQ(server_->Shutdown(ctx), ErrCanceled);
  EXPECT_TRUE(busy.WaitClosed());
}

TEST_F(ServerTest, UpgradeHandsOverTheSocket) {
  Start([](ResponseWriter& w, Request& r) {
    if (!r.IsUpgrade()) {
      // A plain request has no socket to give away, and the handler can still answer it the normal
      // way.
      EXPECT_FALSE(TakeUpgrade(w, r));
      return w.WriteHeader(400);
    }
    auto up = TakeUpgrade(w, r);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->request.target(), "/ws");
    EXPECT_FALSE(TakeUpgrade(w, r));  // only once
    // The taker of the socket writes the whole answer, status line included. "raw" follows the
    // header block as the first bytes of the new protocol.
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw";
    boost::system::error_code ec;
    boost::asio::write(up->socket, boost::asio::buffer(reply), ec);
    up->socket.close(ec);
  });
  EXPECT_EQ(Exchange(port_, "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n").status, 400);
  RawConn c(port_);
  // Upgrade is one item of a list here and must be found beside keep-alive.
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
  // The first server has its own copy of the options, so changing them here affects just the next
  // one. Its port is in use while it lives, which makes the second Listen fail.
  opts.port = a.Port();
  Server b(opts, [](ResponseWriter&, Request&) {});
  Error err = b.Listen();
  ASSERT_TRUE(err);
  // The text names the step that failed, so that a log line can be understood by itself.
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos);
  opts.host = "not an address";
  Server c(opts, [](ResponseWriter&, Request&) {});
  EXPECT_TRUE(c.Listen());
}

}  // namespace
}  // namespace qv::webserver
