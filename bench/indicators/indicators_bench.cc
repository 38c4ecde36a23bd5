// Indicator series over 10,000 prices: every benchmark slides its window
// over the whole series and computes one value per position, as a strategy
// run or a back-test frame does. run.sh runs the same series with npm peers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "02_util/indicators/bands.h"
#include "02_util/indicators/moving_average.h"
#include "02_util/indicators/oscillators.h"

namespace {

using qv::Decimal;
namespace ind = qv::indicators;

constexpr std::size_t kSeries = 10000;

// Prices with two decimals between 20000 and 21000 from a fixed linear
// congruential sequence; series.js makes the same ones.
const std::vector<Decimal>& Prices() {
  static const std::vector<Decimal> prices = [] {
    std::vector<Decimal> out;
    uint64_t x = 12345;
    for (std::size_t i = 0; i < kSeries; ++i) {
      x = (x * 1103515245 + 12345) % 2147483648;
      out.push_back(Decimal::New(2000000 + static_cast<int64_t>(x % 100000), -2));
    }
    return out;
  }();
  return prices;
}

template <class T>
T Must(qv::Result<T> r) {
  if (!r) std::abort();
  return *std::move(r);
}

// The start of the value's text, to compare with what peers.js prints.
void Label(benchmark::State& state, const Decimal& last) {
  std::string text = last.String();
  if (text.size() > 28) text = text.substr(0, 28) + "...";
  state.SetLabel(text);
}

// Calls calc on every window of count values; items are output values.
template <class Calc, class Pick>
void Slide(benchmark::State& state, int64_t count, Calc calc, Pick pick) {
  const std::span<const Decimal> prices(Prices());
  const std::size_t n = static_cast<std::size_t>(count);
  for (auto _ : state) {
    for (std::size_t end = n; end <= prices.size(); ++end) {
      auto r = calc(prices.subspan(end - n, n));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(prices.size() - n + 1));
  Label(state, pick(Must(calc(prices.last(n)))));
}

template <class Calc>
void Slide(benchmark::State& state, int64_t count, Calc calc) {
  Slide(state, count, calc, [](const Decimal& d) { return d; });
}

void BM_SMA20(benchmark::State& state) {
  const ind::SMA sma = Must(ind::NewSMA(20));
  Slide(state, sma.Count(), [&](auto w) { return sma.Calc(w); });
}
BENCHMARK(BM_SMA20)->Unit(benchmark::kMillisecond);

void BM_EMA20(benchmark::State& state) {
  const ind::EMA ema = Must(ind::NewEMA(20));
  Slide(state, ema.Count(), [&](auto w) { return ema.Calc(w); });
}
BENCHMARK(BM_EMA20)->Unit(benchmark::kMillisecond);

void BM_RSI14(benchmark::State& state) {
  const ind::RSI rsi = Must(ind::NewRSI(14));
  Slide(state, rsi.Count(), [&](auto w) { return rsi.Calc(w); });
}
BENCHMARK(BM_RSI14)->Unit(benchmark::kMillisecond);

void BM_BB20(benchmark::State& state) {
  const ind::BB bb = Must(ind::NewBB(ind::MAType::kSimple, Decimal::FromInt(2), 20));
  Slide(
      state, bb.Count(), [&](auto w) { return bb.Calc(w); },
      [](const ind::BBValues& b) { return b.upper; });
}
BENCHMARK(BM_BB20)->Unit(benchmark::kMillisecond);

// The macd tool's value, EMA(12) of the newest 23 prices minus EMA(26) of
// the newest 51, at every position; then the EMA(9) signal over the newest
// 17 of those values.
void BM_MACD(benchmark::State& state) {
  const ind::EMA fast = Must(ind::NewEMA(12));
  const ind::EMA slow = Must(ind::NewEMA(26));
  const ind::EMA signal = Must(ind::NewEMA(9));
  const std::span<const Decimal> prices(Prices());
  const std::size_t need = static_cast<std::size_t>(slow.Count());
  const std::size_t fast_count = static_cast<std::size_t>(fast.Count());
  const std::size_t signal_count = static_cast<std::size_t>(signal.Count());
  std::vector<Decimal> macd;
  macd.reserve(prices.size());
  Decimal last;
  for (auto _ : state) {
    macd.clear();
    for (std::size_t end = need; end <= prices.size(); ++end) {
      const Decimal f = Must(fast.Calc(prices.subspan(end - fast_count, fast_count)));
      const Decimal s = Must(slow.Calc(prices.subspan(end - need, need)));
      macd.push_back(f - s);
      if (macd.size() >= signal_count) {
        last = Must(signal.Calc(std::span<const Decimal>(macd).last(signal_count)));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(prices.size() - need + 1));
  Label(state, last);
}
BENCHMARK(BM_MACD)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
