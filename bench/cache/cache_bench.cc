// Expiring cache lookups and stores, alone and from 8 threads at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "02_util/expirycache/cache.h"

namespace qv::expirycache {
namespace {

using StrCache = Cache<std::string, int64_t>;

constexpr int kKeys = 1024;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; i++) k.push_back("BTC_USDT" + std::to_string(i) + "1m");
    return k;
  }();
  return keys;
}

// One cache per configuration, shared by the threads of a run.
std::unique_ptr<StrCache> exchange_cache, tool_cache;

void SetUpCaches(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  // As the exchange caches use it, and as the tool-data cache does.
  exchange_cache =
      std::make_unique<StrCache>(StrCache::Opts{WithTTL(kMinute), WithDisableTouchOnHit()});
  tool_cache = std::make_unique<StrCache>(StrCache::Opts{WithTTL(5 * kMinute)});
  for (const auto& k : Keys()) {
    exchange_cache->Set(k, 1, Duration::zero());
    tool_cache->Set(k, 1, Duration::zero());
  }
}

void TearDownCaches(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  exchange_cache.reset();
  tool_cache.reset();
}

void BM_Get(benchmark::State& state) {
  StrCache& c = state.range(0) == 0 ? *exchange_cache : *tool_cache;
  const auto& keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(keys[i++ % kKeys]));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& state) {
  StrCache& c = state.range(0) == 0 ? *exchange_cache : *tool_cache;
  const auto& keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Set(keys[i % kKeys], static_cast<int64_t>(i), Duration::zero()));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

// Nine reads to one write, as a strategy cycle over cached market data does.
void BM_Mixed(benchmark::State& state) {
  StrCache& c = state.range(0) == 0 ? *exchange_cache : *tool_cache;
  const auto& keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    const std::string& k = keys[i % kKeys];
    if (i % 10 == 0) {
      benchmark::DoNotOptimize(c.Set(k, static_cast<int64_t>(i), Duration::zero()));
    } else {
      benchmark::DoNotOptimize(c.Get(k));
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: no touch on hit (exchange caches); 1: touch on hit (tool data).
#define QV_CACHE_BENCH(fn) \
  BENCHMARK(fn)            \
      ->ArgName("touch")   \
      ->Arg(0)             \
      ->Arg(1)             \
      ->Threads(1)         \
      ->Threads(8)         \
      ->UseRealTime()      \
      ->Setup(SetUpCaches) \
      ->Teardown(TearDownCaches)

QV_CACHE_BENCH(BM_Get);
QV_CACHE_BENCH(BM_Set);
QV_CACHE_BENCH(BM_Mixed);

}  // namespace
}  // namespace qv::expirycache

BENCHMARK_MAIN();
