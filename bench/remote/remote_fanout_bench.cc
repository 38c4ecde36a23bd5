// One ticker topic fanned out to WebSocket clients: publishes through the
// exchange event broker until every client has read every message. The
// burst argument is the number of tickers published before waiting: 1 times
// the round trip, more the rate a stream of tickers reaches the clients at.
// BM_MinimalBroadcast is the anchor: a bare Boost.Beast broadcast of the
// same messages to the same clients, each batch one gathered write per
// client, with as many I/O threads as the server has.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "06_records/chartutil/ticker.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv {
namespace {

constexpr int kClients = 100;

void BM_TickerFanOut(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  remote::testing::Env env(remote::testing::EnvOptions{.verbosity = 0});
  std::string cookie = env.CookieWith(user::Permissions::kExchangeLiveDataRead);
  std::vector<std::unique_ptr<wsserver::testing::Peer>> peers;
  for (int i = 0; i < kClients; ++i) {
    auto p = env.Dial(remote::testing::Env::WithCookie(cookie));
    if (!p || !remote::testing::Env::Subscribe(**p, "update@exchange.live.ticker.BTC_USDT")) {
      state.SkipWithError("cannot subscribe");
      return;
    }
    peers.push_back(std::move(*p));
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t received = 0;
  int64_t want = 0;  // messages the clients have to read by the end of the round
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& p : peers) {
    readers.emplace_back([&, peer = p.get()] {
      while (!stop) {
        auto msg = peer->Next();
        if (!msg) return;
        std::lock_guard lock(mu);
        // Only the last message of a round wakes the publisher.
        if (++received == want) cv.notify_all();
      }
    });
  }
  const asset::Symbol btc("BTC", "USDT");
  chartutil::Ticker t;
  t.Last = Decimal::MustParse("64000.5");
  t.Ask = Decimal::MustParse("64001");
  t.Bid = Decimal::MustParse("64000");
  // The broker subscription is made by the first subscription's hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      want += int64_t{kClients} * burst;
    }
    for (int i = 0; i < burst; ++i) env.broker->PublishTicker(btc, t);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= want; })) {
      state.SkipWithError("messages went missing");
      break;
    }
  }
  std::unique_lock lock(mu);
  state.SetItemsProcessed(want);
  lock.unlock();
  stop = true;
  for (auto& p : peers) p->Close();
  for (auto& r : readers) r.join();
}
BENCHMARK(BM_TickerFanOut)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A bare WebSocket client on a blocking socket, so that the server's side
// is what is measured: the clients of BM_TickerFanOut hand every message
// between two threads of their own.
class RawClient {
 public:
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects, upgrades with headers and subscribes to topic; false on any
  // failure.
  bool Open(uint16_t port, const remote::testing::Headers& headers, const std::string& topic) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (!SendAll(req)) return false;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    if (buf_.compare(0, 12, "HTTP/1.1 101") != 0) return false;
    buf_.erase(0, end + 4);
    // A client's frames are masked; a zero mask leaves the text as it is.
    std::string msg = R"({"id":1,"topic":"sub~)" + topic + R"("})";
    std::string frame{'\x81', static_cast<char>(0x80 | msg.size())};
    frame.append(4, '\0');
    frame += msg;
    if (msg.size() >= 126 || !SendAll(frame)) return false;
    std::string ack;
    return NextText(&ack) && ack.find(R"("success":true)") != std::string::npos;
  }

  int fd() const { return fd_; }

  // Reads what the socket has and counts the whole text frames in it;
  // -1 when the connection ended.
  int ReadCount() {
    if (!Fill()) return -1;
    int n = 0;
    std::string text;
    while (TakeFrame(&text)) ++n;
    Compact();
    return n;
  }

 private:
  bool SendAll(const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool NextText(std::string* text) {
    while (!TakeFrame(text)) {
      if (!Fill()) return false;
    }
    Compact();
    return true;
  }
  // Drops the frames taken, once per read rather than once per frame: a
  // read may bring hundreds of frames.
  void Compact() {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // The next unmasked server frame of the buffer.
  bool TakeFrame(std::string* text) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < 2) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    std::size_t len = b[1] & 0x7f, head = 2;
    if (len == 126) {
      if (avail < 4) return false;
      len = (std::size_t{b[2]} << 8) | b[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return false;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
      head = 10;
    }
    if (avail < head + len) return false;
    text->assign(buf_, pos_ + head, len);
    pos_ += head + len;
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;  // where the frames not taken yet begin
};

// The server's I/O threads when the options leave them to it, for the
// anchor to have as many.
std::size_t IOThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// Opens n bare clients subscribed to the ticker; empty on any failure.
std::vector<std::unique_ptr<RawClient>> OpenClients(int n, uint16_t port,
                                                    const remote::testing::Headers& headers) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<RawClient>();
    if (!c->Open(port, headers, "update@exchange.live.ticker.BTC_USDT")) return {};
    clients.push_back(std::move(c));
  }
  return clients;
}

// Reads the clients on this thread until they have read want frames in all
// since the start; false when a client was closed or nothing came for 10 s.
class Readers {
 public:
  explicit Readers(std::vector<std::unique_ptr<RawClient>> clients) : clients_(std::move(clients)) {
    for (auto& c : clients_) fds_.push_back(pollfd{c->fd(), POLLIN, 0});
  }

  bool ReadUntil(int64_t want) {
    while (received_ < want) {
      if (::poll(fds_.data(), fds_.size(), 10000) <= 0) return false;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].revents == 0) continue;
        int n = clients_[i]->ReadCount();
        if (n < 0) return false;
        received_ += n;
      }
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::vector<pollfd> fds_;
  int64_t received_ = 0;
};

chartutil::Ticker SampleTicker() {
  chartutil::Ticker t;
  t.Last = Decimal::MustParse("64000.5");
  t.Ask = Decimal::MustParse("64001");
  t.Bid = Decimal::MustParse("64000");
  return t;
}

// The same fan-out read by bare clients on one thread; arguments: clients,
// burst.
void FanOutToBareClients(benchmark::State& state, bool metrics) {
  const int n = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  remote::testing::Env env(
      remote::testing::EnvOptions{.metrics = metrics, .verbosity = 0, .io_threads = IOThreads()});
  std::string cookie = env.CookieWith(user::Permissions::kExchangeLiveDataRead);
  auto clients = OpenClients(n, env.port(), remote::testing::Env::WithCookie(cookie));
  if (clients.empty()) {
    state.SkipWithError("cannot subscribe");
    return;
  }
  Readers readers(std::move(clients));
  const asset::Symbol btc("BTC", "USDT");
  const chartutil::Ticker t = SampleTicker();
  // The broker subscription is made by the first subscription's hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int64_t want = 0;
  for (auto _ : state) {
    want += int64_t{n} * burst;
    for (int i = 0; i < burst; ++i) env.broker->PublishTicker(btc, t);
    if (!readers.ReadUntil(want)) {
      state.SkipWithError("messages went missing");
      return;
    }
  }
  state.SetItemsProcessed(want);
}

void BM_TickerFanOutBareClients(benchmark::State& state) { FanOutToBareClients(state, false); }

// With the message counter on, as the server runs: every delivery counts.
void BM_TickerFanOutCounted(benchmark::State& state) { FanOutToBareClients(state, true); }

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A minimal broadcast over Boost.Beast: it accepts WebSocket connections,
// answers each one's first message (the subscription) with success and
// from then on sends it every broadcast. A connection's messages wait in a
// queue under a lock; the one that finds it idle posts a flush to the
// connection's thread, which frames all that is queued into one buffer and
// writes it with one write, until the queue stays empty.
class MinimalBroadcast {
 public:
  explicit MinimalBroadcast(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      ios_.push_back(std::make_unique<net::io_context>(1));
      work_.emplace_back(ios_.back()->get_executor());
    }
    acceptor_.emplace(*ios_.front(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Accept();
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
  }
  ~MinimalBroadcast() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    sessions_.clear();
  }

  uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::size_t subscribed() {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

  void Broadcast(const std::shared_ptr<const std::string>& text) {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) s->Offer(text);
  }

 private:
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, MinimalBroadcast* owner) : ws_(std::move(socket)), owner_(owner) {}

    void Start() {
      ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->ws_.text(true);
          self->ws_.async_write(net::buffer(kAck), [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            std::lock_guard lock(self->owner_->mu_);
            self->owner_->sessions_.push_back(self);
          });
        });
      });
    }

    void Offer(const std::shared_ptr<const std::string>& text) {
      std::lock_guard lock(mu_);
      queue_.push_back(text);
      if (writing_) return;
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->Flush(); });
    }

   private:
    static constexpr std::string_view kAck = R"({"id":1,"success":true})";

    void Flush() {
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          writing_ = false;
          return;
        }
        batch_.swap(queue_);
      }
      wire_.clear();
      for (const auto& text : batch_) {
        // One final, unmasked text frame per message.
        const std::size_t size = text->size();
        wire_ += '\x81';
        if (size < 126) {
          wire_ += static_cast<char>(size);
        } else {
          wire_ += '\x7e';
          wire_ += static_cast<char>(size >> 8);
          wire_ += static_cast<char>(size & 0xff);
        }
        wire_ += *text;
      }
      batch_.clear();
      net::async_write(ws_.next_layer(), net::buffer(wire_),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (!ec) self->Flush();
                       });
    }

    websocket::stream<tcp::socket> ws_;
    MinimalBroadcast* owner_;
    beast::flat_buffer in_;
    std::mutex mu_;
    std::vector<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    // On the connection's thread only.
    std::vector<std::shared_ptr<const std::string>> batch_;
    std::string wire_;
  };

  void Accept() {
    // Connections take the threads in turn.
    net::io_context& io = *ios_[next_++ % ios_.size()];
    acceptor_->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket), this)->Start();
      Accept();
    });
  }

  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::size_t next_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// The anchor of BM_TickerFanOutBareClients: the same clients and messages
// (the ticker encoded once per publish) through MinimalBroadcast.
void BM_MinimalBroadcast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  MinimalBroadcast server(IOThreads());
  auto clients = OpenClients(n, server.port(), {});
  if (clients.empty()) {
    state.SkipWithError("cannot subscribe");
    return;
  }
  // A client has its answer before the server counts it.
  while (server.subscribed() < static_cast<std::size_t>(n)) std::this_thread::yield();
  Readers readers(std::move(clients));
  const chartutil::Ticker t = SampleTicker();
  int64_t want = 0;
  for (auto _ : state) {
    want += int64_t{n} * burst;
    for (int i = 0; i < burst; ++i) {
      nlohmann::ordered_json j;
      chartutil::to_json(j, t);
      std::string msg = R"({"payload":)";
      msg += j.dump();
      msg += R"(,"topic":"pub~update@exchange.live.ticker.BTC_USDT"})";
      server.Broadcast(std::make_shared<const std::string>(std::move(msg)));
    }
    if (!readers.ReadUntil(want)) {
      state.SkipWithError("messages went missing");
      return;
    }
  }
  state.SetItemsProcessed(want);
}

void FanOutArgs(benchmark::internal::Benchmark* b) {
  for (int clients : {10, 100, 1000}) {
    for (int burst : {1, 100}) b->Args({clients, burst});
  }
  b->ArgNames({"clients", "burst"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_TickerFanOutBareClients)->Apply(FanOutArgs);
BENCHMARK(BM_TickerFanOutCounted)
    ->Args({1000, 100})
    ->ArgNames({"clients", "burst"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MinimalBroadcast)->Apply(FanOutArgs);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
