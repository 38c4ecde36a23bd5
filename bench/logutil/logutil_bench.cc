// Cost of a log call: below the minimum level, and written to a sink that
// drops the bytes (formatting and the time stamp only).
#include <benchmark/benchmark.h>

#include "03_log/logutil/logger.h"

namespace {

using qv::logutil::Level;
using qv::logutil::Logger;

// Times calls on a logger that carries two bound fields and writes to a sink which merely touches
// the record and reports success: a suppressed call, plain and error records, and the making of a
// child logger.
class DiscardSink final : public qv::logutil::Sink {
 public:
  qv::Error Write(Level, std::string_view record) override {
    benchmark::DoNotOptimize(record.data());
    return qv::Error();
  }
};

Logger Engine(Level min) {
  return Logger(std::make_shared<DiscardSink>(), min)
      .With({{"version", "1.0.4+aurora"}})
      .With({{"component", "engine"}});
}

void BM_Disabled(benchmark::State& state) {
  Logger log = Engine(Level::kError);
  std::string symbol = "BTC_USDT";
  // Debug is below the kError minimum, but the field list is still built before the call, so its
  // cost is in the figure.
  for (auto _ : state) log.Debug("fetching candles", {{"symbol", symbol}, {"limit", 500}});
}
BENCHMARK(BM_Disabled);

void BM_Enabled(benchmark::State& state) {
  Logger log = Engine(Level::kDebug);
  std::string symbol = "BTC_USDT";
  for (auto _ : state) log.Info("fetching candles", {{"symbol", symbol}, {"limit", 500}});
}
// Runs with 1, 2 and 4 threads; each builds its own logger and sink, so no sink is shared.
BENCHMARK(BM_Enabled)->ThreadRange(1, 4);

void BM_EnabledWithError(benchmark::State& state) {
  Logger log = Engine(Level::kDebug);
  qv::Error err = qv::NewError("exchange needs to cool down");
  for (auto _ : state) log.Error(err, "cannot fetch ticker", {{"symbol", "ETH_USDT"}});
}
BENCHMARK(BM_EnabledWithError);

void BM_Child(benchmark::State& state) {
  Logger log = Engine(Level::kDebug);
  for (auto _ : state) benchmark::DoNotOptimize(log.With({{"session_id", "c5k2e4pd0cr8"}}));
}
BENCHMARK(BM_Child);

}  // namespace

BENCHMARK_MAIN();
