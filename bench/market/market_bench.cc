// Hot paths of the market layer: fanning one ticker out to many subscribers
// through the event broker, and the interval arithmetic every candle request
// and candle check runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/broker.h"

namespace qv {
namespace {

using chartutil::Interval;

// Times two unrelated pieces of market code. The fan-out benchmarks publish a ticker to 100
// subscribers and wait on an atomic count, with bare supervisor tasks as the yardstick. The
// interval benchmarks walk a year minute by minute, in UTC and in Berlin time, and sum the
// results.
constexpr int kSubscribers = 100;

// Callbacks hold this object's address, so it must stay in place and outlive all deliveries; the
// benchmarks ensure that by waiting after each publish.
struct Fanout {
  exchutil::EventBroker broker;
  std::atomic<int64_t> delivered{0};
  std::vector<exchutil::Unsubscribe> subs;
  chartutil::Ticker ticker;
  asset::Symbol symbol{"BTC", "USDT"};

  Fanout() {
    for (int i = 0; i < kSubscribers; ++i) {
      subs.push_back(
          broker.SubscribeTicker(symbol, [this](const Context&, const chartutil::Ticker&) {
            // Relaxed order is enough, as the count guards no other data.
            delivered.fetch_add(1, std::memory_order_relaxed);
          }));
    }
    ticker.Last = Decimal::MustParse("67123.45");
    ticker.Ask = Decimal::MustParse("67123.50");
    ticker.Bid = Decimal::MustParse("67123.40");
  }
  // n is the total since construction, not per publish: after the third publish it is 300.
  void WaitFor(int64_t n) {
    while (delivered.load(std::memory_order_relaxed) < n) std::this_thread::yield();
  }
};

// One publish and all 100 deliveries.
void BM_PublishTickerDelivered(benchmark::State& state) {
  Fanout f;
  int64_t want = 0;
  for (auto _ : state) {
    f.broker.PublishTicker(f.symbol, f.ticker);
    want += kSubscribers;
    f.WaitFor(want);
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_PublishTickerDelivered)->UseRealTime();

// The publishing call alone (it returns once the 100 tasks are started);
// deliveries are awaited outside the timed part.
void BM_PublishTickerCall(benchmark::State& state) {
  Fanout f;
  int64_t want = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f.broker.PublishTicker(f.symbol, f.ticker);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    want += kSubscribers;
    // Waiting here keeps deliveries of one publish from competing with the next timed call.
    f.WaitFor(want);
  }
}
// Reports the times passed to SetIterationTime, which leaves the wait out.
BENCHMARK(BM_PublishTickerCall)->UseManualTime();

// Baseline: 100 bare supervised tasks, what the broker's fan-out builds on.
void BM_SupervisorGo100(benchmark::State& state) {
  supervisor::Supervisor sup;
  std::atomic<int64_t> done{0};
  int64_t want = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSubscribers; ++i) {
      // The task refers to the local counter, so the wait below must see all 100 increments before
      // the function may return.
      sup.Go([&done](const Context&) { done.fetch_add(1, std::memory_order_relaxed); });
    }
    want += kSubscribers;
    while (done.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_SupervisorGo100)->UseRealTime();

// CurrentStart and NextStart at every minute of 2024 (527040 steps).
void IntervalYear(benchmark::State& state, const char* keyword, const Location* loc) {
  Interval interval(keyword);
  Time begin = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, loc);
  constexpr int64_t kSteps = 366 * 24 * 60;
  for (auto _ : state) {
    int64_t acc = 0;
    for (int64_t m = 0; m < kSteps; ++m) {
      // The 17 seconds put each instant inside a minute, not on its boundary: the first is
      // 00:00:17. Steps are 60 elapsed seconds, also across Berlin's clock changes.
      Time t = Time::FromUnix(begin.Unix() + m * 60 + 17).In(loc);
      // Summing both results keeps the calls from being optimized away. The total is about 1.8e15,
      // far within int64_t.
      acc += interval.CurrentStart(t).Unix() + interval.NextStart(t).Unix();
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}

// Falls back to UTC when the zone cannot be loaded; the berlin runs then measure UTC under their
// own names.
const Location* Berlin() {
  auto loc = Location::Load("Europe/Berlin");
  return loc ? *loc : Location::UTC();
}

BENCHMARK_CAPTURE(IntervalYear, 1min_utc, "1min", Location::UTC())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 4hours_utc, "4hours", Location::UTC())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1day_utc, "1day", Location::UTC())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 3days_utc, "3days", Location::UTC())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1week_utc, "1week", Location::UTC())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1month_utc, "1month", Location::UTC())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1year_utc, "1year", Location::UTC())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1min_berlin, "1min", Berlin())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1day_berlin, "1day", Berlin())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IntervalYear, 1month_berlin, "1month", Berlin())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
