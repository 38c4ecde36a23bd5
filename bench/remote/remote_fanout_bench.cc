// One ticker topic fanned out to 100 WebSocket clients: publishes through
// the exchange event broker until every client has read every message. The
// argument is the number of tickers published before waiting: 1 times the
// round trip, more the rate a stream of tickers reaches the clients at.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/remote/remotetest/env.h"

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

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
