#include "09_beast/ws/internal/wsconn/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "01_vocab/base/task.h"
#include "02_util/ctxutil/ctxutil.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/ws/internal/wsconn/listener.h"

namespace qv::wsconn {
namespace {

std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Listen();
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener_ = std::move(*l);
  }

  // Dials the listener and returns both ends; the client's I/O runs on a
  // pool task that ends when the connection closes.
  std::pair<std::shared_ptr<Conn>, Listener::Accepted> Pair(DialOptions opts = {}) {
    if (opts.url.empty()) opts.url = listener_->URL("/feed?x=1");
    auto c = Dial(Context(), opts);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return {};
    auto conn = *c;
    io_done_.push_back(std::make_shared<std::latch>(1));
    Spawn([conn, done = io_done_.back()] {
      conn->RunIO();
      done->count_down();
    });
    auto acc = listener_->Accept(Context());
    EXPECT_TRUE(acc.has_value());
    return {conn, *acc};
  }

  void TearDown() override {
    for (auto& d : io_done_) d->wait();  // RunIO returns once closed
  }

  std::unique_ptr<Listener> listener_;
  std::vector<std::shared_ptr<std::latch>> io_done_;
};

TEST_F(ConnTest, ExchangesMessagesAndCloseCodes) {
  auto [client, server] = Pair({"", {{"X-Signature", "abc"}}});
  ASSERT_TRUE(client);
  EXPECT_EQ(server.target, "/feed?x=1");
  EXPECT_EQ(server.headers["x-signature"], "abc");

  ASSERT_FALSE(client->Write(Context(), Text(R"({"a":1})")));
  auto got = server.conn->Read(Context());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->data, R"({"a":1})");
  EXPECT_FALSE(got->binary);

  ASSERT_FALSE(server.conn->Write(Context(), Text("pong")));
  got = client->Read(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "pong");

  // The peer's close frame reaches the reader as a close error.
  server.conn->Close(wsutil::kStatusInvalidFramePayloadData, "failed to unmarshal JSON");
  got = client->Read(Context());
  ASSERT_FALSE(got.has_value());
  const auto* ce = got.error().As<wsutil::CloseError>();
  ASSERT_NE(ce, nullptr) << got.error().Text();
  EXPECT_EQ(ce->code(), wsutil::kStatusInvalidFramePayloadData);
  EXPECT_EQ(ce->reason(), "failed to unmarshal JSON");
  EXPECT_TRUE(wsutil::IsClosure(got.error()));

  // Using a connection that is closed fails at once.
  client->Close(wsutil::kStatusNormalClosure, "");
  EXPECT_TRUE(wsutil::IsClosure(client->Write(Context(), Text("late"))));
}

// The TCP_NODELAY setting of the accepted end of the only connection to
// port: the connected socket of this process whose own port that is (the
// listening socket has no peer); -1 when none is found.
int AcceptedNoDelay(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int on = 0;
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on != 0 ? 1 : 0;
  }
  return -1;
}

// A pumped batch is often one small frame: with Nagle's algorithm on, a
// frame waits for the acknowledgement of the one before, which the client
// may delay by tens of milliseconds.
TEST_F(ConnTest, AcceptedConnectionsSendSmallFramesAtOnce) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  EXPECT_EQ(AcceptedNoDelay(listener_->Port()), 1);
  server.conn->Close(wsutil::kStatusNormalClosure, "");
  EXPECT_FALSE(client->Read(Context()).has_value());
}

TEST_F(ConnTest, ReadLimitFailsWith1009OnBothSides) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  server.conn->SetReadLimit(16);
  ASSERT_FALSE(client->Write(Context(), Text(std::string(16, 'x'))));
  auto got = server.conn->Read(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data.size(), 16u);

  ASSERT_FALSE(client->Write(Context(), Text(std::string(17, 'x'))));
  got = server.conn->Read(Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(wsutil::IsStatus(got.error(), {wsutil::kStatusMessageTooBig}));
  auto peer = client->Read(Context());
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(wsutil::IsStatus(peer.error(), {wsutil::kStatusMessageTooBig}));
}

TEST_F(ConnTest, EndedContextCutsTheConnectionShort) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context());
  std::latch reading(1);
  Result<Message> got;
  std::thread reader([&, c = client] {
    reading.count_down();
    got = c->Read(ctx);
  });
  reading.wait();
  cancel();
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(ctxutil::IsInterrupted(got.error()));
  // The peer sees the transport end.
  auto peer = server.conn->Read(Context());
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(wsutil::IsClosure(peer.error())) << peer.error().Text();
}

// A scripted source: hands out its batches in turn, then none.
class ScriptedSource final : public FrameSource {
 public:
  explicit ScriptedSource(std::vector<std::vector<std::string>> batches)
      : batches_(std::move(batches)) {}
  void NextFrames(std::vector<std::shared_ptr<const std::string>>& out) override {
    std::lock_guard lock(mu_);
    if (next_ < batches_.size()) {
      for (auto& t : batches_[next_++]) out.push_back(Text(t));
    }
  }
  void PumpEnded(const Error& err) override { ended_.set_value(err); }
  std::future<Error> Ended() { return ended_.get_future(); }

 private:
  // Guards next_.
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  std::size_t next_ = 0;
  std::promise<Error> ended_;
};

// The asynchronous side that a server uses: frames pumped from a source go
// out in order across batches; reads complete through callbacks, with the
// same results as blocking reads.
TEST_F(ConnTest, PumpAndReadAsync) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  auto src = std::make_shared<ScriptedSource>(
      std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d", "e", "f"}});
  server.conn->Pump(src, 10 * kSecond);
  for (const char* want : {"a", "b", "c", "d", "e", "f"}) {
    auto got = client->Read(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->data, want);
  }

  auto read_async = [&](const Context& ctx) {
    auto p = std::make_shared<std::promise<Result<Message>>>();
    server.conn->ReadAsync(ctx, [p](Result<Message> m) { p->set_value(std::move(m)); });
    return p->get_future();
  };
  auto first = read_async(Context());
  ASSERT_FALSE(client->Write(Context(), Text("hello")));
  auto msg = first.get();
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(msg->data, "hello");

  // The peer's close frame ends the pending read with its close error.
  auto second = read_async(Context());
  client->Close(4001, "bye");
  msg = second.get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(wsutil::IsStatus(msg.error(), {4001})) << msg.error().Text();

  // A finished connection answers at once: no read, and a pump ends with no
  // error and writes nothing.
  msg = read_async(Context()).get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(msg.error().Is(wsutil::ErrClosedConn)) << msg.error().Text();
  auto late = std::make_shared<ScriptedSource>(std::vector<std::vector<std::string>>{{"x"}});
  server.conn->Pump(late, 10 * kSecond);
  EXPECT_FALSE(late->Ended().get());
}

// Pumps started through a batch go to their I/O together: those of one I/O
// as soon as kFlushAt of them wait, the rest when the batch ends; each
// connection gets its own frames in order. A finished connection ends a
// pump at once.
TEST_F(ConnTest, PumpsOfABatchStartWhenItHandsThemOver) {
  constexpr std::size_t kConns = PumpBatch::kFlushAt + 2;  // all on the listener's one I/O
  std::vector<std::pair<std::shared_ptr<Conn>, Listener::Accepted>> pairs;
  for (std::size_t i = 0; i < kConns; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(pairs.back().first);
  }
  auto read = [&](std::size_t i) {
    SCOPED_TRACE(i);
    // Bounded, so that a pump never handed over fails the test instead of
    // hanging it.
    auto [ctx, cancel] = WithTimeout(Context(), 30 * kSecond);
    for (const std::string& want : {"a" + std::to_string(i), "b" + std::to_string(i)}) {
      auto got = pairs[i].first->Read(ctx);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->data, want);
    }
  };
  {
    PumpBatch batch;
    for (std::size_t i = 0; i < kConns; ++i) {
      auto src = std::make_shared<ScriptedSource>(std::vector<std::vector<std::string>>{
          {"a" + std::to_string(i)}, {"b" + std::to_string(i)}});
      pairs[i].second.conn->Pump(src, 10 * kSecond, batch);
    }
    for (std::size_t i = 0; i < PumpBatch::kFlushAt; ++i) read(i);
  }
  for (std::size_t i = PumpBatch::kFlushAt; i < kConns; ++i) read(i);

  for (auto& [client, server] : pairs) {
    server.conn->Close(wsutil::kStatusNormalClosure, "");
    EXPECT_FALSE(client->Read(Context()).has_value());
  }
  auto late = std::make_shared<ScriptedSource>(std::vector<std::vector<std::string>>{{"x"}});
  PumpBatch batch;
  pairs[0].second.conn->Pump(late, 10 * kSecond, batch);
  EXPECT_FALSE(late->Ended().get());
}

// A server frames pumped batches itself: every length form of the header
// (7, 16 and 64 bits, at their edges) and texts copied into the write as
// well as the larger ones written where they are must reach a Beast client
// whole and in order, within a batch and across batches.
TEST_F(ConnTest, PumpedFramesOfEveryLengthReachTheClientWhole) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 4095, 4096, 4097, 65535, 65536, 70001};
  client->SetReadLimit(1 << 20);
  std::vector<std::vector<std::string>> batches(2);
  for (std::size_t n : sizes) {
    // Distinct contents, so that a frame cut short or shifted shows.
    std::string text(n, static_cast<char>('a' + batches[0].size()));
    if (n > 0) text.back() = '#';
    batches[0].push_back(text);
    batches[1].push_back(text + "!");
  }
  std::vector<std::string> want = batches[0];
  want.insert(want.end(), batches[1].begin(), batches[1].end());
  auto src = std::make_shared<ScriptedSource>(batches);
  server.conn->Pump(src, 10 * kSecond);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = client->Read(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_FALSE(got->binary);
    EXPECT_EQ(got->data.size(), want[i].size());
    EXPECT_TRUE(got->data == want[i]);
  }
  server.conn->Close(wsutil::kStatusNormalClosure, "");
  EXPECT_FALSE(client->Read(Context()).has_value());
}

// A source that gives the same batch for as long as the pump runs.
class EndlessSource final : public FrameSource {
 public:
  explicit EndlessSource(std::vector<std::string> batch) {
    for (auto& t : batch) batch_.push_back(Text(std::move(t)));
  }
  void NextFrames(std::vector<std::shared_ptr<const std::string>>& out) override { out = batch_; }
  void PumpEnded(const Error& err) override { ended_.set_value(err); }
  std::future<Error> Ended() { return ended_.get_future(); }

 private:
  std::vector<std::shared_ptr<const std::string>> batch_;
  std::promise<Error> ended_;
};

// The stream's own frames (pongs to the client's pings) go out between the
// pump's batches, never inside one: the client reads every message whole
// and sees its pongs.
TEST_F(ConnTest, PongsGoOutBetweenPumpedBatches) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  client->SetReadLimit(1 << 20);
  // The server answers pings while a read is under way.
  std::promise<Result<Message>> read;
  server.conn->ReadAsync(Context(), [&read](Result<Message> m) { read.set_value(std::move(m)); });
  std::vector<std::string> batch;
  for (int i = 0; i < 8; ++i) batch.push_back(std::string(50000, static_cast<char>('k' + i)));
  auto src = std::make_shared<EndlessSource>(batch);
  server.conn->Pump(src, 10 * kSecond);
  int pongs = 0;
  SteadyTime last = client->LastPong();
  for (int i = 0; i < 8 * 60 && pongs < 20; ++i) {
    if (i % 8 == 0) client->Ping();
    auto got = client->Read(Context());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->data.size(), 50000u);
    ASSERT_EQ(got->data.find_first_not_of(static_cast<char>('k' + i % 8)), std::string::npos);
    if (client->LastPong() != last) {
      last = client->LastPong();
      ++pongs;
    }
  }
  EXPECT_GT(pongs, 0);
  client->Close(wsutil::kStatusNormalClosure, "");
  // Drain what is on its way, up to the server's close frame.
  while (client->Read(Context()).has_value()) {
  }
  EXPECT_FALSE(read.get_future().get().has_value());
  EXPECT_FALSE(src->Ended().get());
}

// A bare client: what the server sends, frame by frame.
class RawClient {
 public:
  struct Frame {
    int opcode;
    std::string payload;
  };

  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ok_ = ok_ && Send(req);
    std::size_t end;
    while (ok_ && (end = buf_.find("\r\n\r\n")) == std::string::npos) ok_ = Fill();
    ok_ = ok_ && buf_.starts_with("HTTP/1.1 101");
    if (ok_) buf_.erase(0, end + 4);
  }
  ~RawClient() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Sends a close frame with code, masked with a zero key.
  bool SendClose(int code) {
    std::string f = {
        '\x88', '\x82', 0, 0, 0, 0, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return Send(f);
  }
  // The next frame; none once the stream ends (or holds a broken frame).
  std::optional<Frame> Next() {
    while (true) {
      if (buf_.size() >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
        if ((b[0] & 0x80) == 0 || (b[1] & 0x80) != 0) return std::nullopt;  // unfinal or masked
        std::size_t len = b[1] & 0x7f, head = 2;
        if (len == 126) {
          head = 4;
          len = buf_.size() >= 4 ? (std::size_t{b[2]} << 8) | b[3] : 0;
        } else if (len == 127) {
          head = 10;
          len = 0;
          for (std::size_t i = 2; i < 10 && buf_.size() >= 10; ++i) len = (len << 8) | b[i];
        }
        if (buf_.size() >= head && buf_.size() >= head + len) {
          Frame f{b[0] & 0x0f, buf_.substr(head, len)};
          buf_.erase(0, head + len);
          return f;
        }
      }
      if (!Fill()) return std::nullopt;
    }
  }
  std::size_t Leftover() const { return buf_.size(); }

 private:
  bool Send(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool Fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// When the peer closes while the pump is busy, the server answers with its
// close frame after the batch under way and sends nothing after it; the
// pump ends without an error.
TEST_F(ConnTest, NothingFollowsTheCloseFrameAnsweringThePeer) {
  RawClient peer(listener_->Port());
  ASSERT_TRUE(peer.ok());
  auto acc = listener_->Accept(Context());
  ASSERT_TRUE(acc.has_value());
  auto server = acc->conn;
  std::promise<Result<Message>> read;
  server->ReadAsync(Context(), [&read](Result<Message> m) { read.set_value(std::move(m)); });
  auto src = std::make_shared<EndlessSource>(std::vector<std::string>(16, "tick"));
  server->Pump(src, 10 * kSecond);
  // Some of the stream first, so that the close meets a busy pump.
  for (int i = 0; i < 64; ++i) {
    auto f = peer.Next();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->opcode, 1);
    ASSERT_EQ(f->payload, "tick");
  }
  ASSERT_TRUE(peer.SendClose(4002));
  std::optional<RawClient::Frame> f;
  while ((f = peer.Next()) && f->opcode == 1) ASSERT_EQ(f->payload, "tick");
  ASSERT_TRUE(f.has_value()) << "no close frame";
  EXPECT_EQ(f->opcode, 8);
  EXPECT_FALSE(peer.Next().has_value());
  EXPECT_EQ(peer.Leftover(), 0u);
  peer.Close();  // the server's teardown waits for the end of the stream
  auto msg = read.get_future().get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(wsutil::IsStatus(msg.error(), {4002})) << msg.error().Text();
  EXPECT_FALSE(src->Ended().get());
}

// A read whose context ends fails with the context's error and closes the
// connection, as a blocking read does.
TEST_F(ConnTest, EndedContextCutsAnAsyncRead) {
  auto [client, server] = Pair();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<Result<Message>> p;
  server.conn->ReadAsync(ctx, [&p](Result<Message> m) { p.set_value(std::move(m)); });
  cancel();
  auto msg = p.get_future().get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(msg.error().Is(ErrCanceled)) << msg.error().Text();
  EXPECT_FALSE(client->Read(Context()).has_value());
}

TEST_F(ConnTest, DialFailures) {
  auto unused = Listener::Listen();
  ASSERT_TRUE(unused.has_value());
  std::string refused = (*unused)->URL();
  unused->reset();  // nothing listens there any more

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  struct Case {
    std::string url;
    Context ctx;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", Context(), {}},
      {refused, Context(), {}},
      {listener_->URL(), ctx, {}},
      {listener_->URL(), Context(), {{"X-Bad", "a\r\nInjected: 1"}}},
      // A TLS client against a plain server fails its TLS handshake.
      {"wss://127.0.0.1:" + std::to_string(listener_->Port()) + "/", Context(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = Dial(c.ctx, {c.url, c.headers});
    EXPECT_FALSE(conn.has_value());
  }
  EXPECT_TRUE(ctxutil::IsInterrupted(Dial(ctx, {listener_->URL(), {}}).error()));
}

// A bare TCP server that completes one opening handshake and then does what
// the test scripts with the socket.
class RawServer {
 public:
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawServer() { close(fd_); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts, answers the handshake and returns the connection's socket.
  int AcceptAndUpgrade() {
    int c = accept(fd_, nullptr, nullptr);
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && recv(c, &ch, 1, 0) == 1) head += ch;
    const std::string name = "Sec-WebSocket-Key: ";
    size_t at = head.find(name) + name.size();
    std::string key = head.substr(at, head.find("\r\n", at) - at);
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char accept_key[64];
    int n = EVP_EncodeBlock(accept_key, digest, SHA_DIGEST_LENGTH);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept_key), static_cast<size_t>(n)) + "\r\n\r\n";
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    return c;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A peer that broke the protocol before the client closes: the client's
// read, started just after its close, fails the connection while the
// closing handshake waits to read, which leaves the stream library's read and
// close waiting on each other. The connection must still end, and its I/O.
TEST(ConnCloseTest, EndsWhenAReadFailsTheConnectionDuringTheClose) {
  RawServer peer;
  std::latch sent(1);
  std::thread server([&] {
    int c = peer.AcceptAndUpgrade();
    // A text frame that is not UTF-8, and never a close frame.
    const char bad[] = {'\x81', '\x01', '\xff'};
    send(c, bad, sizeof(bad), MSG_NOSIGNAL);
    sent.count_down();
    char buf[256];
    while (recv(c, buf, sizeof(buf), 0) > 0) {
    }
    close(c);
  });
  auto dialled = Dial(Context(), {peer.URL(), {}});
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Text();
  auto conn = *dialled;
  sent.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the frame is there to read
  conn->Close(wsutil::kStatusNormalClosure, "");
  auto read = std::async(std::launch::async, [conn] { return conn->Read(Context()); });
  auto io = std::async(std::launch::async, [conn] { conn->RunIO(); });
  // Generous bounds: without a way out, neither ever ends.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(read.get().has_value());
  ASSERT_EQ(io.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  server.join();
}

// A listener waits for the handlers it started: they answer through its I/O,
// which must outlive them.
TEST(ListenerTest, ClosingWaitsForRunningHandlers) {
  std::atomic<bool> answered{false};
  std::latch entered(1);
  auto l = Listener::Listen([&](std::unique_ptr<Upgrader> up) {
    entered.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up->Refuse(503, "text/plain", "later");
    answered = true;
  });
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  std::string url = (*l)->URL();
  std::thread client([&] { EXPECT_FALSE(Dial(Context(), {url, {}}).has_value()); });
  entered.wait();
  l->reset();
  EXPECT_TRUE(answered.load());
  client.join();
}

}  // namespace
}  // namespace qv::wsconn
