// Market database: storing a long candle history in one call, and reading
// 1,000-candle windows the way the exchange cache asks for them (with the
// access-time renewal of every row read).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "04_sql/dbutil/test_util.h"
#include "08_storage/marketdb/marketdb.h"

namespace qv {
namespace {

using dbutil::testing::TempDir;

std::unique_ptr<marketdb::DB> OpenDB(const TempDir& dir) {
  marketdb::Options o;
  o.LocalFile = dir.File("quorvane-market.db");
  o.MaxCacheAge = 24 * kHour;
  auto db = marketdb::New(o);
  if (!db) {
    fprintf(stderr, "%s\n", db.error().Text().c_str());
    abort();
  }
  return std::move(*db);
}

const Time kStart = Time::FromCivil(2023, 1, 1, 0, 0, 0, 0);

// n one-minute candles of one market from kStart on, with prices that vary.
std::vector<marketdb::Candle> History(int64_t n, const std::string& symbol, Time accessed) {
  std::vector<marketdb::Candle> out;
  out.reserve(static_cast<size_t>(n));
  Decimal base = Decimal::MustParse("43210.12");
  marketdb::Candle c;
  c.AccessedAt = accessed;
  c.Exchange = "binance";
  c.Symbol = *asset::ParseSymbol(symbol);
  c.Interval = chartutil::IntervalOf(chartutil::Interval::Kind::k1Min);
  for (int64_t i = 0; i < n; i++) {
    Decimal p = base + Decimal::New(i % 997, 2);
    c.OpenedAt = kStart.Add(i * kMinute);
    c.Open = p;
    c.High = p + Decimal::New(15, 1);
    c.Low = p - Decimal::New(15, 1);
    c.Close = p + Decimal::New(3, 2);
    c.Volume = Decimal::New(12345678 + i, 8);
    out.push_back(c);
  }
  return out;
}

// One call storing 100,000 candles; arg 1 writes them over stored rows.
void BM_UpsertCandles(benchmark::State& state) {
  constexpr int64_t kCandles = 100000;
  const bool overwrite = state.range(0) != 0;
  std::vector<marketdb::Candle> history = History(kCandles, "BTC_USDT", Now());
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto db = OpenDB(*dir);
    if (overwrite) {
      if (Error err = db->CreateCandles(Context(), history)) {
        state.SkipWithError(err.Text().c_str());
        break;
      }
    }
    state.ResumeTiming();
    if (Error err = db->CreateCandles(Context(), history)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_UpsertCandles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A window of 1,000 candles ending at a moving bound, from a file of four
// markets with arg candles each, as the exchange cache reads it. The page
// count makes the read cost grow with the candles before the bound.
void BM_FetchWindow(benchmark::State& state) {
  const int64_t kPerMarket = state.range(0);
  constexpr uint64_t kWindow = 1000;
  TempDir dir;
  auto db = OpenDB(dir);
  for (const char* symbol : {"BTC_USDT", "ETH_USDT", "ETH_BTC", "SOL_USDT"}) {
    if (Error err = db->CreateCandles(Context(), History(kPerMarket, symbol, Now()))) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  httpserver::Query q;
  q.Limit = kWindow;
  q.Page = 1;
  q.Filters = {{"exchange_eq", "binance"}, {"symbol_eq", "ETH_USDT"}, {"interval_eq", "1min"}};
  int64_t i = 0;
  for (auto _ : state) {
    Time end = kStart.Add((kWindow + (i * 7919) % (kPerMarket - kWindow)) * kMinute);
    q.Filters["opened_at_le"] = end.FormatRFC3339Seconds();
    auto page = db->FetchManyCandles(Context(), q);
    if (!page || page->candles.size() != kWindow) {
      state.SkipWithError(page ? "short window" : page.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->candles.data());
    i++;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWindow));
}
BENCHMARK(BM_FetchWindow)->Arg(2000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
