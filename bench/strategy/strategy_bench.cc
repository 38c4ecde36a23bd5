// A back-test of 10,000 frames of a strategy with a candle condition, a
// 20-candle simple average and a 14-candle relative strength index, as the
// back-test handler runs it: one fetch from the exchange (an in-memory
// fake), every frame through the tools' back-test run, and the report
// written as JSON text. The parts are measured apart too, so a slow-down
// shows where it is. Reports frames per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "07_strategy/strategy/strategy.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv {
namespace {

constexpr uint64_t kFrames = 10000;

const char* const kStrategy = R"({"candle_interval":"1min","tools":[
  {"type":"candle","context_id":"last","field":"close",
   "condition":{"type":"candle","operator":"gt","field":"open"}},
  {"type":"sma","context_id":"trend","length":20,"field":"close",
   "condition":{"type":"candle","operator":"lt","field":"close"}},
  {"type":"rsi","context_id":"rsi","length":14,"field":"close",
   "condition":{"type":"constant","operator":"lt","target":"70"}}],
  "outcomes":[{"type":"order-placer","quantity":"10","percent":true,"side":"buy","price":"ask"}]})";

// Minute candles around 20,000 with two decimals, from a fixed linear
// congruential sequence, the newest opening at end.
std::vector<chartutil::Candle> History(std::size_t n, Time end) {
  std::vector<chartutil::Candle> out;
  out.reserve(n);
  uint64_t x = 12345;
  auto next = [&x] {
    x = (x * 1103515245 + 12345) % 2147483648;
    return static_cast<int64_t>(x % 100000);
  };
  for (std::size_t i = 0; i < n; ++i) {
    chartutil::Candle c;
    c.OpenedAt = end.Add(-static_cast<int64_t>(n - 1 - i) * kMinute);
    c.Open = Decimal::New(2000000 + next(), -2);
    c.Close = Decimal::New(2000000 + next(), -2);
    c.High = (c.Open > c.Close ? c.Open : c.Close) + Decimal::New(next() % 500, -2);
    c.Low = (c.Open < c.Close ? c.Open : c.Close) - Decimal::New(next() % 500, -2);
    c.Volume = Decimal::New(next(), -4);
    out.push_back(c);
  }
  return out;
}

struct Setup {
  strategy::Strategy s;
  strategy::Input in;
  Time end = Time::FromUnix(1700000000);
  bool ok = false;

  Setup() {
    auto decoded = strategy::Strategy::FromJSON(nlohmann::json::parse(kStrategy));
    if (!decoded || decoded->Validate()) return;
    s = *std::move(decoded);
    auto exchange = std::make_shared<exchtest::FakeAdapter>();
    // The largest need is 20: 20 - 1 + N candles.
    exchange->candles = History(kFrames + 19, end);
    in = strategy::NewInput(asset::Symbol("BTC", "USDT"), exchange, nullptr, nullptr,
                            std::make_shared<strategy::ToolDataCache>());
    ok = true;
  }
};

void Count(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kFrames),
                         benchmark::Counter::kIsRate);
}

// The whole back-test as the handler answers it.
void BM_BackTestWithReportJSON(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  std::size_t bytes = 0;
  for (auto _ : state) {
    strategy::BackReport r =
        setup.s.ExecHistorical(Context(), setup.in, setup.end, kFrames).value();
    std::string text = r.JSON();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
  Count(state);
}
BENCHMARK(BM_BackTestWithReportJSON)->Unit(benchmark::kMillisecond);

// The run alone: fetch and frames.
void BM_BackTestRun(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  for (auto _ : state) {
    strategy::BackReport r =
        setup.s.ExecHistorical(Context(), setup.in, setup.end, kFrames).value();
    benchmark::DoNotOptimize(r);
  }
  Count(state);
}
BENCHMARK(BM_BackTestRun)->Unit(benchmark::kMillisecond);

// Writing one finished report as text.
void BM_BackReportJSON(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  const strategy::BackReport r =
      setup.s.ExecHistorical(Context(), setup.in, setup.end, kFrames).value();
  for (auto _ : state) benchmark::DoNotOptimize(r.JSON());
  Count(state);
}
BENCHMARK(BM_BackReportJSON)->Unit(benchmark::kMillisecond);

// The same through a whole JSON document (what embedding the report in
// another document costs).
void BM_BackReportDocument(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  const strategy::BackReport r =
      setup.s.ExecHistorical(Context(), setup.in, setup.end, kFrames).value();
  for (auto _ : state) {
    nlohmann::ordered_json j;
    r.MarshalJSON(j);
    benchmark::DoNotOptimize(j.dump());
  }
  Count(state);
}
BENCHMARK(BM_BackReportDocument)->Unit(benchmark::kMillisecond);

// The exchange of a live run: the 20 candles the largest window needs, a
// quote and cash for the order.
void LiveExchange(Setup& setup) {
  auto exchange = std::make_shared<exchtest::FakeAdapter>();
  exchange->candles = History(20, setup.end);
  exchange->tickers = {{setup.in.Symbol, chartutil::Ticker{.Last = Decimal::FromInt(20000),
                                                           .Ask = Decimal::FromInt(20001)}}};
  exchange->positions = {{"USDT", {Decimal::FromInt(1000)}}};
  setup.in.Exchange = exchange;
}

// One live run of the same strategy (its tools permit or not; the outcome
// places on the fake when they do).
void BM_LiveRun(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  LiveExchange(setup);
  for (auto _ : state) {
    strategy::Report r = setup.s.Exec(Context(), setup.in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LiveRun)->Unit(benchmark::kMicrosecond);

// Writing one live run's report (its 20 candles among it) as text, as a
// cycle's report holds it.
void BM_LiveReportJSON(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) return state.SkipWithError("the strategy does not decode or validate");
  LiveExchange(setup);
  const strategy::Report r = setup.s.Exec(Context(), setup.in);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.JSON();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveReportJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
