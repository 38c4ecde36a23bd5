// Event broker delivery rates: a burst of publishes per iteration, timed
// until the subscribers have received every one.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "06_records/exchutil/broker.h"

namespace qv {
namespace {

constexpr int kBurst = 1000;

// Counts deliveries; Wait blocks until n have come.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    if (++n_ >= want_) cv_.notify_all();
  }
  void Wait(int64_t n) {
    std::unique_lock lock(mu_);
    want_ = n;
    cv_.wait(lock, [&] { return n_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  int64_t want_ = 0;
};

// Tickers of one symbol to subscribers of that symbol.
void BM_TickerDelivery(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  exchutil::EventBroker broker;
  const asset::Symbol btc("BTC", "USDT");
  Counter counter;
  for (int i = 0; i < subscribers; ++i) {
    broker.SubscribeTicker(btc, [&](const Context&, const chartutil::Ticker&) { counter.Add(); });
  }
  chartutil::Ticker t;
  t.Last = Decimal::MustParse("64000.5");
  int64_t want = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) broker.PublishTicker(btc, t);
    want += int64_t{kBurst} * subscribers;
    counter.Wait(want);
  }
  state.SetItemsProcessed(want);
  broker.Close();
}
BENCHMARK(BM_TickerDelivery)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Order events of one key to one subscriber.
void BM_OrderDelivery(benchmark::State& state) {
  exchutil::EventBroker broker;
  const asset::Symbol btc("BTC", "USDT");
  Counter counter;
  broker.SubscribeOrder(exchutil::OrderStatus::kOpen, btc,
                        [&](const Context&, const exchutil::Order&) { counter.Add(); });
  exchutil::Order o{.ID = "1234567"};
  int64_t want = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) broker.PublishOrder(exchutil::OrderStatus::kOpen, btc, o);
    want += kBurst;
    counter.Wait(want);
  }
  state.SetItemsProcessed(want);
  broker.Close();
}
BENCHMARK(BM_OrderDelivery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
