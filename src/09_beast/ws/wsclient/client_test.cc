#include "09_beast/ws/wsclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/ctxutil/ctxutil.h"
#include "03_log/logutil/sinks.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/ws/internal/wsconn/listener.h"

namespace qv::wsclient {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// Collects what the read handlers get.
struct Inbox {
  // Guards got.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<json> got;

  void Add(std::string_view msg) {
    std::lock_guard lock(mu);
    got.push_back(json::parse(msg));
    cv.notify_all();
  }
  std::vector<json> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    return got;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = wsconn::Listener::Listen();
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
  }

  std::unique_ptr<Client> NewClient(int64_t read_limit = 0) {
    Options opts;
    opts.URL = listener_->URL("/stream");
    opts.ReadLimit = read_limit;
    auto c = New(logutil::Logger(sink_), std::move(opts));
    c->OnRead([this](const Context&, std::string_view msg) { inbox_.Add(msg); });
    return c;
  }

  std::shared_ptr<wsconn::Conn> Peer() {
    auto acc = listener_->Accept(Context());
    EXPECT_TRUE(acc.has_value());
    return acc ? acc->conn : nullptr;
  }

  // Closes the client while the peer reads, as a live peer does, and
  // returns the peer's end of the connection.
  static Error CloseWhileReading(Client& client, wsconn::Conn& peer) {
    Error end;
    std::thread reader([&] {
      auto msg = peer.Read(Context());
      end = msg ? NewError("unexpected message") : msg.error();
    });
    client.Close();
    reader.join();
    return end;
  }

  static json ReadJSON(wsconn::Conn& peer) {
    auto msg = peer.Read(Context());
    EXPECT_TRUE(msg.has_value()) << msg.error().Text();
    return msg ? json::parse(msg->data) : json();
  }

  std::unique_ptr<wsconn::Listener> listener_;
  Inbox inbox_;
  // The client's log records, as JSON.
  std::vector<json> Logs() {
    std::vector<json> out;
    for (const auto& r : sink_->Records()) out.push_back(json::parse(r));
    return out;
  }

  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
};

TEST_F(ClientTest, OpenWriteAndReadHandlers) {
  auto client = NewClient();
  EXPECT_FALSE(client->IsOpen());
  EXPECT_EQ(client->Write(Context(), json{{"a", 1}}), ErrClosed);
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();
  EXPECT_EQ(client->Open(Context()), ErrAlreadyOpen);
  EXPECT_TRUE(client->IsOpen());

  // The first connection is kept.
  ASSERT_FALSE(client->Write(Context(), nlohmann::ordered_json{{"b", 2}, {"a", 1}}));
  auto msg = peer->Read(Context());
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data, R"({"b":2,"a":1})");

  // Messages that answer no pending request go to the handlers.
  for (const char* m :
       {R"({"id":0,"n":1})", R"({"n":2})", R"({"id":99,"n":3})", R"({"id":"x","n":4})", R"([5])"}) {
    ASSERT_FALSE(peer->Write(Context(), Text(m)));
  }
  auto got = inbox_.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.size(), 5u);
  Error end = CloseWhileReading(*client, *peer);
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
}

// In-order handlers see every message on the reader, in arrival order and
// before any task of the plain handlers starts, under the connection's
// context.
TEST_F(ClientTest, InOrderHandlersRunOnTheReaderFirst) {
  auto client = NewClient();
  std::mutex mu;
  std::vector<int> order;
  int plain_seen_first = 0;  // plain handler calls that came before their in-order call
  Context conn_ctx;
  client->OnReadInOrder([&](const Context& ctx, std::string_view msg) {
    std::lock_guard lock(mu);
    order.push_back(json::parse(msg)["n"].get<int>());
    conn_ctx = ctx;
  });
  client->OnRead([&](const Context&, std::string_view msg) {
    std::lock_guard lock(mu);
    const int n = json::parse(msg)["n"].get<int>();
    if (std::find(order.begin(), order.end(), n) == order.end()) ++plain_seen_first;
  });
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();
  constexpr int kCount = 200;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_FALSE(peer->Write(Context(), Text(json{{"n", i}}.dump())));
  }
  ASSERT_EQ(inbox_.WaitFor(kCount).size(), static_cast<std::size_t>(kCount));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i + 1);
    EXPECT_EQ(plain_seen_first, 0);
    EXPECT_FALSE(conn_ctx.Done());
  }
  Error end = CloseWhileReading(*client, *peer);
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
  std::lock_guard lock(mu);
  EXPECT_TRUE(conn_ctx.Done());  // the connection's context ended with it
}

TEST_F(ClientTest, SendMatchesRepliesById) {
  auto client = NewClient();
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();

  // Two concurrent requests get ids 1 and 2; replies come in reverse order.
  Result<std::string> r1, r2;
  std::thread t1([&] { r1 = client->Send(Context(), json{{"op", "a"}}); });
  json q1 = ReadJSON(*peer);
  std::thread t2([&] {
    r2 = client->Send(Context(), nlohmann::ordered_json{{"op", "b"}, {"id", 7}});
  });
  json q2 = ReadJSON(*peer);
  EXPECT_EQ(q1, (json{{"op", "a"}, {"id", 1}}));
  EXPECT_EQ(q2, (json{{"op", "b"}, {"id", 2}}));  // its own "id" replaced
  ASSERT_FALSE(peer->Write(Context(), Text(R"({"id":2,"result":"B"})")));
  ASSERT_FALSE(peer->Write(Context(), Text(R"({"id":1,"result":"A"})")));
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value()) << r1.error().Text();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(json::parse(*r1)["result"], "A");
  EXPECT_EQ(json::parse(*r2)["result"], "B");

  // A request whose context ends first fails with the context's error; the
  // late reply blocks nothing and reaches the handlers.
  auto [ctx, cancel] = WithCancel(Context());
  Result<std::string> r3;
  std::thread t3([&, c = ctx] { r3 = client->Send(c, json{{"op", "c"}}); });
  EXPECT_EQ(ReadJSON(*peer)["id"], 3);
  cancel();
  t3.join();
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(ctxutil::IsInterrupted(r3.error()));
  ASSERT_FALSE(peer->Write(Context(), Text(R"({"id":3,"late":true})")));
  auto got = inbox_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["late"], true);

  EXPECT_FALSE(client->Send(Context(), json::array({1})).has_value());  // not an object
  Error end = CloseWhileReading(*client, *peer);
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
}

TEST_F(ClientTest, PeerClosureResetsAndFailsPendingRequests) {
  auto client = NewClient();
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();
  Result<std::string> r;
  std::thread t([&] { r = client->Send(Context(), json{{"op", "a"}}); });
  EXPECT_EQ(ReadJSON(*peer)["id"], 1);
  peer->Close(wsutil::kStatusNormalClosure, "");
  t.join();  // fails at the reset instead of waiting for ever
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrClosed);
  ASSERT_TRUE(Eventually([&] { return !client->IsOpen(); }));
  EXPECT_EQ(client->Write(Context(), json{{"a", 1}}), ErrClosed);

  // Reopening starts the request ids at 1 again.
  ASSERT_FALSE(client->Open(Context()));
  auto peer2 = Peer();
  std::thread t2([&] { r = client->Send(Context(), json{{"op", "b"}}); });
  EXPECT_EQ(ReadJSON(*peer2)["id"], 1);
  ASSERT_FALSE(peer2->Write(Context(), Text(R"({"id":1})")));
  t2.join();
  EXPECT_TRUE(r.has_value());
  Error end = CloseWhileReading(*client, *peer2);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
  EXPECT_TRUE(Logs().empty());  // closures are silent
}

// What a watcher sees of the connection: every frame of the peer, pings and
// pongs included, and only its own connection is ended by its verdict.
TEST_F(ClientTest, HealthShowsWhatThePeerSentAndPingsGetPongs) {
  auto client = NewClient();
  EXPECT_FALSE(client->CurrentHealth().has_value());
  client->Ping();  // nothing to ping
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();
  std::optional<Client::Health> h = client->CurrentHealth();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->session, 1u);
  EXPECT_EQ(h->last_pong, SteadyTime{});
  EXPECT_NE(h->last_received, SteadyTime{});  // the making of the connection

  // The peer answers pings while it reads.
  std::thread reader([&] { (void)peer->Read(Context()); });
  client->Ping();
  ASSERT_TRUE(Eventually([&] { return client->CurrentHealth()->last_pong > h->opened; }));
  const SteadyTime after_pong = client->CurrentHealth()->last_received;
  // A ping of the peer counts too (the client answers it by itself).
  peer->Ping();
  ASSERT_TRUE(Eventually([&] { return client->CurrentHealth()->last_received > after_pong; }));
  const SteadyTime after_ping = client->CurrentHealth()->last_received;
  ASSERT_FALSE(peer->Write(Context(), Text(R"({"n":1})")));
  ASSERT_EQ(inbox_.WaitFor(1).size(), 1u);
  EXPECT_GT(client->CurrentHealth()->last_received, after_ping);

  client->DisconnectIf(2);  // not this connection
  EXPECT_TRUE(client->IsOpen());
  client->DisconnectIf(1);
  EXPECT_FALSE(client->IsOpen());
  reader.join();
  ASSERT_FALSE(client->Open(Context()));
  auto peer2 = Peer();
  EXPECT_EQ(client->CurrentHealth()->session, 2u);
  client->DisconnectIf(1);  // an old verdict
  EXPECT_TRUE(client->IsOpen());
  Error end = CloseWhileReading(*client, *peer2);
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
}

// The stamps count on the owner's clock, so that a watcher on that clock
// compares like with like: the making, a message and a pong each carry the
// clock's time of the moment.
TEST_F(ClientTest, HealthStampsCountOnTheGivenClock) {
  ManualClock clock;
  clock.Advance(5 * kSecond);
  const SteadyTime opened = clock.start + 5 * kSecond;
  Options opts;
  opts.URL = listener_->URL("/stream");
  opts.clock = &clock;
  auto client = New(logutil::Logger(sink_), std::move(opts));
  client->OnRead([this](const Context&, std::string_view msg) { inbox_.Add(msg); });
  ASSERT_FALSE(client->Open(Context()));
  auto peer = Peer();
  std::optional<Client::Health> h = client->CurrentHealth();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->opened, opened);
  EXPECT_EQ(h->last_received, opened);
  EXPECT_EQ(h->last_pong, SteadyTime{});

  clock.Advance(1 * kSecond);
  ASSERT_FALSE(peer->Write(Context(), Text(R"({"n":1})")));
  ASSERT_EQ(inbox_.WaitFor(1).size(), 1u);
  EXPECT_EQ(client->CurrentHealth()->last_received, opened + 1 * kSecond);

  clock.Advance(1 * kSecond);
  std::thread reader([&] { (void)peer->Read(Context()); });
  client->Ping();
  ASSERT_TRUE(Eventually([&] { return client->CurrentHealth()->last_pong != SteadyTime{}; }));
  EXPECT_EQ(client->CurrentHealth()->last_pong, opened + 2 * kSecond);
  EXPECT_EQ(client->CurrentHealth()->last_received, opened + 2 * kSecond);
  client->Close();
  reader.join();
}

TEST_F(ClientTest, BadFramesEndTheConnection) {
  struct Case {
    std::string name;
    int64_t read_limit;
    std::string frame;
    int peer_sees;       // close code the peer gets
    const char* logged;  // the client's record
    bool critical;
  };
  const Case cases[] = {
      {"not JSON", 0, "{nope", wsutil::kStatusInvalidFramePayloadData, "websocket error", false},
      {"over the default limit", 0, std::string(32770, ' ') + "1", wsutil::kStatusMessageTooBig,
       "websocket payload too big", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.read_limit);
    ASSERT_FALSE(client->Open(Context()));
    auto peer = Peer();
    // The default limit admits 32768 bytes.
    ASSERT_FALSE(peer->Write(Context(), Text(std::string(32767, ' ') + "1")));
    ASSERT_FALSE(peer->Write(Context(), Text(c.frame)));
    auto end = peer->Read(Context());
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(wsutil::IsStatus(end.error(), {c.peer_sees})) << end.error().Text();
    ASSERT_TRUE(Eventually([&] { return !client->IsOpen(); }));
    client->Close();
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["level"], "error");
    EXPECT_EQ(logs[0]["message"], c.logged);
    sink_->Clear();
  }
  EXPECT_EQ(inbox_.WaitFor(2).size(), 2u);  // the messages within the limit
}

// A server that refuses the first handshakes (still starting, say) is
// dialled again only when the context carries a retry policy.
TEST(ClientDialTest, RetriesAFailedHandshakeByTheContextsPolicy) {
  std::mutex mu;
  int seen = 0;
  int refuse = 2;  // handshakes still to refuse
  auto l = wsconn::Listener::Listen([&](std::unique_ptr<wsconn::Upgrader> up) {
    bool refused;
    {
      std::lock_guard lock(mu);
      ++seen;
      refused = refuse > 0;
      if (refused) --refuse;
    }
    if (refused) return up->Refuse(503, "text/plain", "starting");
    auto conn = up->Accept(Context());
    if (!conn) return;
    while ((*conn)->Read(Context())) {
    }  // until the client closes
  });
  ASSERT_TRUE(l.has_value());
  auto seen_now = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  auto retrying = [](uint64_t retries) {
    httpclient::ExponentialBackOff::Options o;
    o.initial_interval = 5 * kMillisecond;
    return httpclient::WithRetryContext(
        Context(), std::make_shared<httpclient::MaxRetries>(
                       std::make_unique<httpclient::ExponentialBackOff>(o), retries));
  };
  Options opts;
  opts.URL = (*l)->URL("/stream");

  // No policy: one try, and its error.
  auto once = New(logutil::Logger(), opts);
  EXPECT_TRUE(once->Open(Context()));
  EXPECT_FALSE(once->IsOpen());
  EXPECT_EQ(seen_now(), 1);

  // Refused once more, then accepted.
  auto client = New(logutil::Logger(), opts);
  ASSERT_FALSE(client->Open(retrying(3)));
  EXPECT_TRUE(client->IsOpen());
  EXPECT_EQ(seen_now(), 3);
  client->Close();

  // A policy that runs out gives the last dial error.
  {
    std::lock_guard lock(mu);
    refuse = 10;
  }
  auto spent = New(logutil::Logger(), opts);
  EXPECT_TRUE(spent->Open(retrying(2)));
  EXPECT_EQ(seen_now(), 6);

  // A context that ends stops the retries with its error.
  auto [ctx, cancel] = WithCancel(retrying(1000));
  cancel();
  EXPECT_TRUE(spent->Open(ctx).Is(ErrCanceled));
}

// Only what may pass on another try is tried again: a handshake answered
// below 500 (a wrong key, a missing right, a wrong path) is final.
TEST(ClientDialTest, RefusalsBelow500AreNeverRetried) {
  struct Case {
    int status;
    int dials;  // with a policy of 3 retries
  };
  const Case cases[] = {{401, 1}, {403, 1}, {404, 1}, {429, 1}, {400, 1}, {500, 4}, {503, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> seen{0};
    auto l = wsconn::Listener::Listen([&](std::unique_ptr<wsconn::Upgrader> up) {
      ++seen;
      up->Refuse(c.status, "text/plain", "no");
    });
    ASSERT_TRUE(l.has_value());
    Options opts;
    opts.URL = (*l)->URL("/stream");
    httpclient::ExponentialBackOff::Options o;
    o.initial_interval = kMillisecond;
    auto ctx = httpclient::WithRetryContext(
        Context(), std::make_shared<httpclient::MaxRetries>(
                       std::make_unique<httpclient::ExponentialBackOff>(o), 3));
    auto client = New(logutil::Logger(), opts);
    Error err = client->Open(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(wsconn::RefusedStatus(err), c.status);
    EXPECT_EQ(err.Text(),
              "failed to WebSocket dial: expected handshake response status code 101 but got " +
                  std::to_string(c.status));
    EXPECT_EQ(seen, c.dials);
  }
}

}  // namespace
}  // namespace qv::wsclient

namespace qv::wsclient {
namespace {

// Headers and, when a function gives it, the address are made afresh for
// every dial; Disconnect ends a connection as a lost one.
TEST(ClientDialTest, HeadersAndAddressAreMadeAfreshForEveryDial) {
  auto l = wsconn::Listener::Listen();
  ASSERT_TRUE(l.has_value());
  Options opts;
  opts.URL = (*l)->URL("/unused");
  opts.dial.headers = {{"X-Fixed", "f"}};
  int dials = 0;
  opts.dial.header_func = [&dials] { return HeaderList{{"X-Dial", std::to_string(++dials)}}; };
  int addresses = 0;
  opts.url_func = [&addresses, &l] { return (*l)->URL("/stream/" + std::to_string(++addresses)); };
  Client client(logutil::Logger(), std::move(opts));
  for (const char* want : {"1", "2", "3"}) {
    ASSERT_FALSE(client.Open(Context()));
    auto acc = (*l)->Accept(Context());
    ASSERT_TRUE(acc.has_value());
    EXPECT_EQ(acc->headers["x-fixed"], "f");
    EXPECT_EQ(acc->headers["x-dial"], want);
    EXPECT_EQ(acc->target, std::string("/stream/") + want);
    if (std::string_view(want) == "3") {
      // Ended by the client: the peer sees a normal closure, and the
      // client may dial again.
      client.Disconnect();
      EXPECT_FALSE(client.IsOpen());
      auto end = acc->conn->Read(Context());
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(wsutil::IsStatus(end.error(), {wsutil::kStatusNormalClosure}))
          << end.error().Text();
      client.Disconnect();  // nothing held: nothing happens
      break;
    }
    acc->conn->Close(1000, "");  // the client resets and may dial again
    for (int i = 0; i < 500 && client.IsOpen(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(client.IsOpen());
  }
  ASSERT_FALSE(client.Open(Context()));
  client.Close();
}

}  // namespace
}  // namespace qv::wsclient
