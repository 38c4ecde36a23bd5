// A strategy-like list of five indicator tools run over a back-test of
// 1,000 frames of 200 candles each (the 200-candle trend average sets the
// frame), as the runner cuts a history into frames: every frame declares
// its need, runs ExecHistorical of the list and publishes each report into
// the frame's context data. Reports frames per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "07_strategy/strategy/stratutil/context_data.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv {
namespace {

// Slides a 200-candle window one candle at a time over a generated history and runs the same tool
// list on each window. The list is decoded and validated once; each window gets its own
// FrameInput, which holds a view of the candles, the largest declared need and a context that
// collects the reports. PrepareExec has to come before ExecHistorical, because FrameInput hands
// out no candles beyond the declared need. The history comes from a fixed seed, so each run works
// on the same prices.
constexpr int kFrames = 1000;
constexpr int64_t kFrameCandles = 200;

// One back-test frame: the newest candles end at the frame's last one.
class FrameInput final : public tool::Input, public tool::InputState {
 public:
  explicit FrameInput(std::span<const chartutil::Candle> frame) : frame_(frame) {
    ctx_ = stratutil::AddToContext(qv::Context::Background(), "symbol", std::string("BTC_USDT"));
  }

  Result<exchutil::AccountInfo> AccountInfo() override { return exchutil::AccountInfo{}; }
  Result<exchutil::Position> BasePosition() override { return exchutil::Position{}; }
  std::optional<stratutil::Value> CacheData(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  // Returns the newest n candles: with 200 in the frame and a need of 200, n = 14 gives the span
  // from index 186 on. A request fails if it is negative, above the declared need or longer than
  // the frame; zero gives an empty span.
  Result<std::span<const chartutil::Candle>> Candles(int64_t n) override {
    if (n < 0 || n > count_ || n > static_cast<int64_t>(frame_.size())) {
      return Fail(tool::ErrNotEnoughCandles);
    }
    return frame_.subspan(frame_.size() - static_cast<std::size_t>(n));
  }
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override {
    return stratutil::FromContext(ctx_, path);
  }
  // Needs a frame with at least one candle, since back() on an empty span is undefined.
  Time ExecTime() const override { return frame_.back().OpenedAt; }
  std::shared_ptr<httpclient::Client> HTTPClient() const override { return nullptr; }
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions&) override {
    return std::vector<exchutil::Order>{};
  }
  Result<exchutil::Position> QuotePosition() override { return exchutil::Position{}; }
  void SetCacheData(std::string_view, std::string_view, stratutil::Value) override {}
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override {
    // An id whose text is "rsi" and a key "value" give the path "tools.rsi.value", which
    // ContextData can then look up.
    std::string path = "tools.";
    path += id.String();
    path += '.';
    path += key;
    ctx_ = stratutil::AddToContext(ctx_, path, std::move(value));
  }
  asset::Symbol Symbol() const override { return asset::Symbol("BTC", "USDT"); }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override {
    return Fail(NewError("telegram is not configured"));
  }
  Result<chartutil::Ticker> Ticker() override { return chartutil::Ticker{}; }
  std::string UniqueID(std::string_view text) const override {
    return std::string(text) + "BTC_USDT";
  }
  // Keeps the largest need, so the order of the tools does not matter: 14, 200 and then 20 leave
  // 200.
  void SetCandleCount(int64_t n) override {
    if (n > count_) count_ = n;
  }

 private:
  std::span<const chartutil::Candle> frame_;
  // Starts at zero, so any request for one or more candles fails until a need is declared.
  int64_t count_ = 0;
  qv::Context ctx_;
};

// Minute candles around 20,000 with two decimals, from a fixed linear
// congruential sequence.
std::vector<chartutil::Candle> History(std::size_t n) {
  std::vector<chartutil::Candle> out;
  out.reserve(n);
  uint64_t x = 12345;
  auto next = [&x] {
    // x stays below 2^31 and the multiplier is too, so the product is below 2^62 and cannot
    // overflow 64 bits.
    x = (x * 1103515245 + 12345) % 2147483648;
    return static_cast<int64_t>(x % 100000);
  };
  const Time start = Time::FromUnix(1700000000);
  for (std::size_t i = 0; i < n; ++i) {
    chartutil::Candle c;
    c.OpenedAt = start.Add(static_cast<int64_t>(i) * kMinute);
    c.Open = Decimal::New(2000000 + next(), -2);
    c.Close = Decimal::New(2000000 + next(), -2);
    // The high is the larger end of the body plus 0.00 to 4.99, and the low mirrors it, so open
    // and close always lie between them.
    c.High = (c.Open > c.Close ? c.Open : c.Close) + Decimal::New(next() % 500, -2);
    c.Low = (c.Open < c.Close ? c.Open : c.Close) - Decimal::New(next() % 500, -2);
    c.Volume = Decimal::New(next(), -4);
    out.push_back(c);
  }
  return out;
}

// The longest length, 200, equals kFrameCandles; a longer one would need a larger frame, since
// Candles cannot return more than the frame holds.
const char* const kStrategy = R"([
  {"type":"sma","context_id":"trend","length":200,"field":"close",
   "condition":{"type":"candle","operator":"lt","field":"close"}},
  {"type":"ema","context_id":"fast","length":20,"field":"typical-price",
   "condition":{"type":"ticker","operator":"gt","field":"last"}},
  {"type":"rsi","context_id":"rsi","length":14,"field":"close",
   "condition":{"type":"constant","operator":"lt","target":"70"}},
  {"type":"bb","context_id":"band","ma":"simple","band":"lower","std_dev":"2","length":20,
   "field":"close","condition":{"type":"candle","operator":"lt","field":"low"}},
  {"type":"macd","context_id":"macd","ma1":{"type":"exponential","field":"close","length":12},
   "ma2":{"type":"exponential","field":"close","length":26},
   "condition":{"type":"constant","operator":"gt","target":"0"}}
])";

void BM_BackTestFrames(benchmark::State& state) {
  auto tools = tool::Tools::FromJSON(nlohmann::json::parse(kStrategy));
  if (!tools || tools->Validate()) {
    state.SkipWithError("the strategy does not decode or validate");
    return;
  }
  // 1,199 candles are just enough: frame i covers i to i + 199, so the last frame, 999, ends at
  // index 1,198.
  const std::vector<chartutil::Candle> history =
      History(static_cast<std::size_t>(kFrames + kFrameCandles - 1));
  const std::span<const chartutil::Candle> all(history);
  int64_t permits = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      // A new input per frame keeps reports and the candle need from carrying over. It only views
      // the history, which therefore has to outlive the loop.
      FrameInput in(all.subspan(static_cast<std::size_t>(i), kFrameCandles));
      tools->PrepareExec(in);
      tool::Tools::Verdict v = tools->ExecHistorical(in);
      permits += v.permit ? 1 : 0;
      benchmark::DoNotOptimize(v);
    }
  }
  benchmark::DoNotOptimize(permits);
  // One iteration is a whole back-test, so the count is multiplied by 1,000 frames before it is
  // divided by the time.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackTestFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
