// One ticker topic fanned out to 100 WebSocket clients: publishes through
// the exchange event broker until every client has read every message. The
// argument is the number of tickers published before waiting: 1 times the
// round trip, more the rate a stream of tickers reaches the clients at.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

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

// The same fan-out read by bare clients on one thread.
void BM_TickerFanOutBareClients(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  remote::testing::Env env(remote::testing::EnvOptions{.verbosity = 0});
  std::string cookie = env.CookieWith(user::Permissions::kExchangeLiveDataRead);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<RawClient>();
    if (!c->Open(env.port(), remote::testing::Env::WithCookie(cookie),
                 "update@exchange.live.ticker.BTC_USDT")) {
      state.SkipWithError("cannot subscribe");
      return;
    }
    clients.push_back(std::move(c));
  }
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  const asset::Symbol btc("BTC", "USDT");
  chartutil::Ticker t;
  t.Last = Decimal::MustParse("64000.5");
  t.Ask = Decimal::MustParse("64001");
  t.Bid = Decimal::MustParse("64000");
  // The broker subscription is made by the first subscription's hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int64_t received = 0, want = 0;
  for (auto _ : state) {
    want += int64_t{kClients} * burst;
    for (int i = 0; i < burst; ++i) env.broker->PublishTicker(btc, t);
    while (received < want) {
      if (::poll(fds.data(), fds.size(), 10000) <= 0) {
        state.SkipWithError("messages went missing");
        return;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int n = clients[i]->ReadCount();
        if (n < 0) {
          state.SkipWithError("a client was closed");
          return;
        }
        received += n;
      }
    }
  }
  state.SetItemsProcessed(want);
}
BENCHMARK(BM_TickerFanOutBareClients)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
