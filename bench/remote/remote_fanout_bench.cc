// One ticker topic fanned out to 100 WebSocket clients: a publish through
// the exchange event broker until every client has read the message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/remote/remotetest/env.h"

namespace qv {
namespace {

constexpr int kClients = 100;

void BM_TickerFanOut(benchmark::State& state) {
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
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& p : peers) {
    readers.emplace_back([&, peer = p.get()] {
      while (!stop) {
        auto msg = peer->Next();
        if (!msg) return;
        std::lock_guard lock(mu);
        ++received;
        cv.notify_all();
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
  int64_t want = 0;
  for (auto _ : state) {
    env.broker->PublishTicker(btc, t);
    want += kClients;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= want; })) {
      state.SkipWithError("messages went missing");
      break;
    }
  }
  state.SetItemsProcessed(want);
  stop = true;
  for (auto& p : peers) p->Close();
  for (auto& r : readers) r.join();
}
BENCHMARK(BM_TickerFanOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
