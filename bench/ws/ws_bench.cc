// Fan-out of the WebSocket server: one topic published to N subscribed
// connections on loopback. Each iteration is one Publish; the time includes
// delivery, since the run waits until every connection has received every
// message. items/s counts delivered messages.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "09_beast/ws/wsserver/test_peer.h"

namespace qv {
namespace {

// Reads the subscribers' sockets on one thread and counts whole frames, so
// that the figures are the server's, not a client library's.
class FrameCounter {
 public:
  explicit FrameCounter(std::vector<int> fds) : fds_(std::move(fds)), pending_(fds_.size()) {}

  // Reads until every socket has delivered want more frames.
  void WaitFor(int64_t want) {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<int64_t> got(fds_.size(), 0);
    std::size_t open = fds_.size();
    char buf[1 << 16];
    while (open > 0) {
      if (::poll(polls.data(), polls.size(), 10000) <= 0) return;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
        if (n <= 0) return;
        got[i] += Frames(i, std::string_view(buf, static_cast<std::size_t>(n)));
        if (got[i] >= want && polls[i].fd >= 0) {
          polls[i].fd = -1;
          --open;
        }
      }
    }
  }

 private:
  // Counts the frames completed by data (server frames are not masked).
  int64_t Frames(std::size_t i, std::string_view data) {
    std::string& p = pending_[i];
    p.append(data);
    int64_t frames = 0;
    std::size_t pos = 0;
    while (p.size() - pos >= 2) {
      auto b1 = static_cast<unsigned char>(p[pos + 1]) & 0x7f;
      std::size_t head = 2;
      uint64_t len = b1;
      if (b1 == 126) {
        if (p.size() - pos < 4) break;
        len =
            (static_cast<unsigned char>(p[pos + 2]) << 8) | static_cast<unsigned char>(p[pos + 3]);
        head = 4;
      } else if (b1 == 127) {
        if (p.size() - pos < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<unsigned char>(p[pos + 2 + k]);
        head = 10;
      }
      if (p.size() - pos < head + len) break;
      pos += head + len;
      ++frames;
    }
    p.erase(0, pos);
    return frames;
  }

  std::vector<int> fds_;
  std::vector<std::string> pending_;
};

void BM_PublishFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::size_t payload_size = static_cast<std::size_t>(state.range(1));
  auto router = wsserver::NewRouter();
  std::shared_ptr<wsserver::Topic> topic;
  std::atomic<int> subscribed{0};
  router->BindFunc("update@exchange.live.ticker.{symbol}", [&](std::shared_ptr<wsserver::Topic> t) {
    t->OnSub([&](const Context&) { subscribed.fetch_add(1); });
    topic = t;
  });
  auto served = wsserver::testing::Served::Start(router, {});
  if (!served) {
    state.SkipWithError("cannot serve");
    return;
  }
  std::vector<std::unique_ptr<wsserver::testing::RawClient>> clients;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    auto c = wsserver::testing::RawClient::Dial((*served)->listener->Port(), "/api/ws", 1 << 20);
    if (!c || !(*c)->SendText(R"({"id":1,"topic":"sub~update@exchange.live.ticker.BTC_USDT"})")) {
      state.SkipWithError("cannot subscribe");
      return;
    }
    fds.push_back((*c)->fd());
    clients.push_back(std::move(*c));
  }
  while (subscribed.load() < n) std::this_thread::yield();
  FrameCounter counter(fds);
  counter.WaitFor(1);  // the acknowledgements

  nlohmann::ordered_json payload = {
      {"symbol", "BTC_USDT"}, {"price", "43210.12"}, {"pad", std::string(payload_size, 'x')}};
  int64_t published = 0;
  // Deliveries are read while publishing goes on; the time includes them.
  std::thread reader;
  for (auto _ : state) {
    if (published == 0) {
      int64_t want = static_cast<int64_t>(state.max_iterations);
      reader = std::thread([&counter, want] { counter.WaitFor(want); });
    }
    topic->Publish(Context(), payload);
    ++published;
  }
  reader.join();
  state.SetItemsProcessed(published * n);
  state.counters["publishes/s"] =
      benchmark::Counter(static_cast<double>(published), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PublishFanOut)
    ->Args({100, 64})
    ->Args({100, 1024})
    ->Args({10, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
