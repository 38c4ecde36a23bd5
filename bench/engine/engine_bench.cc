// One engine cycle over 100 (or 1,000) enabled symbols with 5 strategies each (candle,
// simple average and relative strength tools; an order placer) on the paper
// exchange, caches warm: what a cycle costs the engine itself, apart from
// the strategies' own time.
//
// The engine runs as the run command builds it (real databases in a
// temporary folder, port 0), with a cool-down of 1 ns, over an in-memory
// market standing for the outside exchange. Every completed cycle is one
// iteration: its wall time (manual time) and, from its stored report, the
// summed time of its strategy runs ("strategies_ms") and the engine's own
// time ("engine_ms"): the part of the cycle during which no strategy ran
// (starting the tasks, between runs, storing the report). The variants
// without orders show what storing 500 orders a cycle adds. The medians
// ("..._median_ms") are those of the warm cycles: the first cycle of each
// minute fetches and stores every symbol's new candles, which the means
// include.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "04_sql/dbutil/test_util.h"
#include "06_records/cycle/report.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchtest/fakes.h"
#include "12_engine/engine/engine.h"

namespace qv {
namespace {

constexpr int kStrategies = 5;
constexpr int kMeasured = 20;
// The cycles kept: a few more than are measured, so that every measured
// report is still there to be read afterwards. The warm-up fills the table
// to this bound: from then on every store also deletes the oldest cycle,
// as it does in an engine that has run for a while.
constexpr int kKeptCycles = kMeasured + 8;

const char* const kTools = R"({"candle_interval":"1min","tools":[
  {"type":"candle","context_id":"last","field":"close",
   "condition":{"type":"constant","operator":"gt","target":"0"}},
  {"type":"sma","context_id":"trend","length":20,"field":"close",
   "condition":{"type":"constant","operator":"gt","target":"0"}},
  {"type":"rsi","context_id":"rsi","length":14,"field":"close",
   "condition":{"type":"constant","operator":"le","target":"100"}}],)";
const char* const kOrderPlacer =
    R"("outcomes":[{"type":"order-placer","quantity":"0.001","side":"buy","price":"last"}]})";
// The same cycle without writing 500 orders: what the order records cost.
const char* const kNoOrders = R"("outcomes":[{"type":"placeholder"}]})";

// Minute candles up to the requested end (or now), so the newest is the one
// in progress and the exchange cache keeps answering from memory.
class Market final : public exchtest::FakeAdapter {
 public:
  // Held lists, as the connectors keep them (the fake copies them per call).
  exchutil::SymbolList symbol_list;
  exchutil::IntervalList interval_list;
  exchutil::SymbolList Symbols() override { return symbol_list; }
  exchutil::IntervalList Intervals() override { return interval_list; }

  Result<std::vector<chartutil::Candle>> Candles(const Context&,
                                                 const exchutil::CandleOptions& o) override {
    ++candles_calls;
    const Time end = (o.EndTime.IsZero() ? Now() : o.EndTime).Truncate(kMinute);
    const int64_t n = std::min<int64_t>(o.Limit > 0 ? o.Limit : 1, 1000);
    std::vector<chartutil::Candle> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const int64_t k = end.Unix() / 60 - (n - 1 - i);
      chartutil::Candle c;
      c.OpenedAt = end.Add(-(n - 1 - i) * kMinute);
      c.Open = Decimal::FromInt(100 + k % 7);
      c.Close = Decimal::FromInt(100 + k % 11);
      c.High = Decimal::FromInt(120);
      c.Low = Decimal::FromInt(90);
      c.Volume = Decimal::FromInt(5);
      out.push_back(c);
    }
    return out;
  }
};

std::shared_ptr<Market> NewMarket(int symbols) {
  auto m = std::make_shared<Market>();
  m->intervals = {chartutil::Interval("1min")};
  m->traits = {.MaxCandles = 1000,
               .CandleTTL = kHour,
               .TickerTTL = kHour,
               .PositionTTL = kHour,
               .AccountInfoTTL = kHour};
  for (int i = 0; i < symbols; ++i) {
    asset::Symbol s(fmt::format("S{:03}", i), "USDT");
    m->symbols.push_back(s);
    m->tickers[s] = chartutil::Ticker{.Last = Decimal::FromInt(100 + i),
                                      .Ask = Decimal::FromInt(101 + i),
                                      .Bid = Decimal::FromInt(99 + i)};
  }
  m->symbol_list = std::make_shared<const std::vector<asset::Symbol>>(m->symbols);
  m->interval_list = std::make_shared<const std::vector<chartutil::Interval>>(m->intervals);
  return m;
}

std::string Scheme(bool orders, int symbols) {
  nlohmann::json lineup = nlohmann::json::object();
  for (int i = 0; i < symbols; ++i) lineup[fmt::format("S{:03}_USDT", i)] = true;
  nlohmann::json exec = nlohmann::json::array();
  nlohmann::json strategies = nlohmann::json::object();
  for (int i = 0; i < kStrategies; ++i) {
    exec.push_back(fmt::format("s{}", i));
    strategies[fmt::format("s{}", i)] =
        nlohmann::json::parse(std::string(kTools) + (orders ? kOrderPlacer : kNoOrders));
  }
  nlohmann::json scheme = {{"engine",
                            {{"cycle", {{"cooldown", "1ns"}}},
                             {"symbol", {{"lineup", lineup}, {"default", {{"exec", exec}}}}}}},
                           {"strategies", strategies}};
  return scheme.dump();
}

void BM_EngineCycle(benchmark::State& state) {
  const uint64_t concurrency = static_cast<uint64_t>(state.range(0));
  const bool orders = state.range(1) != 0;
  const int symbols = static_cast<int>(state.range(2));
  dbutil::testing::TempDir dir;
  auto market = NewMarket(symbols);
  engine::Options o;
  o.DB.System.LocalFile = dir.File("quorvane-system.db");
  o.DB.Market.LocalFile = dir.File("quorvane-market.db");
  o.DB.System.MaxCycles = kKeptCycles;
  o.DB.System.MaxUnarchivedOrders = 2500;
  o.Remote.Port = 0;
  o.LogFile = dir.File("quorvane.log");
  o.ConcurrentSymbols = concurrency;
  o.Now = true;
  auto kinds = exchange::ConnectorKinds();
  kinds->Add("market",
             [market](const nlohmann::json&) -> Result<std::shared_ptr<exchutil::Producer>> {
               auto p = std::make_shared<exchtest::FakeProducer>();
               p->type = "market";
               p->json = R"({"type":"market"})";
               p->adapter = market;
               return p;
             });
  o.kinds = kinds;
  auto built = engine::New(o);
  if (!built) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  engine::Engine& e = **built;
  // The symbols are pairs: a buy is paid from the USDT position, not from
  // the cash (without one every order is sized 0 and refused before it is
  // placed).
  std::istringstream exch(
      R"({"type":"paper","cash":{"asset":"USDT","quantity":"1000000000"},)"
      R"("positions":{"USDT":{"quantity":"1000000000"}},"source":{"type":"market"}})");
  std::istringstream conf(Scheme(orders, symbols));
  if (Error err = e.ExchangeManager()->Import(exch, "paper", "json")) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  if (Error err = e.ConfigManager()->Import(conf, "bench", "json")) {
    std::string text = err.Text();
    if (const auto* s = err.As<errutil::StatusError>(); s && s->data()) text += s->data()->dump();
    state.SkipWithError(text.c_str());
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<cycle::Core> done;
  e.CycleManager()->OnCompletion([&](const Context&, const cycle::Core& core) {
    std::lock_guard lock(mu);
    done.push_back(core);
    cv.notify_all();
  });
  std::thread loop([&] { e.Ignite(); });

  // The first cycles warm the caches, fill the market database and bring
  // the stored cycles to their bound.
  auto next = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !done.empty(); });
    cycle::Core c = done.front();
    done.pop_front();
    return c;
  };
  for (int i = 0; i < kKeptCycles; ++i) next();
  // A cycle's time runs from its start to the next one's (the cool-down is
  // 1 ns): the report's store and the session bookkeeping count too.
  std::vector<std::pair<cycle::Core, int64_t>> measured;
  double cycles = 0;
  cycle::Core prev = next();
  for (auto _ : state) {
    cycle::Core c = next();
    const int64_t ns = c.StartedAt.Sub(prev.StartedAt).count();
    state.SetIterationTime(ns / 1e9);
    cycles += ns / 1e9;
    measured.emplace_back(prev, ns);
    prev = c;
  }
  e.State()->ShutDown(true);
  loop.join();

  // From the stored reports (read afterwards: the database has one
  // connection, not to be shared with the cycles measured): the summed time
  // of the strategy runs, and the time of each cycle during which none ran,
  // which is the engine's own (with one symbol at a time both agree).
  double strategies = 0, idle = 0;
  std::size_t placed = 0;
  std::vector<double> cycle_strategies, cycle_idle;
  for (const auto& [c, period] : measured) {
    const double strategies_before = strategies, idle_before = idle;
    auto stored = e.Databases().System()->FetchEngineCycleByID(Context(), c.ID);
    if (!stored) continue;
    auto report = nlohmann::json::parse(*stored->Report->Value());
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (const auto& [symbol, entries] : report["symbols"].items()) {
      for (const auto& [name, entry] : entries.items()) {
        auto a = Time::ParseRFC3339(entry.value("started_at", ""));
        auto b = Time::ParseRFC3339(entry.value("completed_at", ""));
        if (!a || !b) continue;
        strategies += b->Sub(*a).count() / 1e9;
        runs.emplace_back(a->UnixNano(), b->UnixNano());
        // A placed order's report carries its id; a refused one an error.
        for (const auto& o : entry.value("outcomes", nlohmann::json::array())) {
          if (o.is_object() && !o.value("id", "").empty()) ++placed;
        }
      }
    }
    std::sort(runs.begin(), runs.end());
    int64_t covered = 0, until = std::numeric_limits<int64_t>::min();
    for (auto [from, to] : runs) {
      from = std::max(from, until);
      if (to > from) covered += to - from;
      until = std::max(until, to);
    }
    idle += (period - covered) / 1e9;
    cycle_strategies.push_back(strategies - strategies_before);
    cycle_idle.push_back(idle - idle_before);
  }
  // What storing the report costs: its JSON text and the insert, timed
  // once more on the last report measured.
  double json_ms = 0, store_ms = 0, report_kb = 0;
  if (!measured.empty()) {
    auto stored = e.Databases().System()->FetchEngineCycleByID(Context(), measured.back().first.ID);
    auto record = stored ? cycle::FinalReportRecord::FromJSON(*stored->Report->Value())
                         : Result<cycle::FinalReportRecord>(Fail(stored.error()));
    if (record) {
      // As the cycle holds them: each entry as the text its run wrote, which
      // the record only joins (re-encoding the documents read back would
      // time more than the cycle pays).
      for (auto& [symbol, entries] : record->Symbols) {
        for (auto& [name, entry] : entries) {
          if (!entry.Report) continue;
          entry.Text = std::make_shared<const std::string>(entry.Report->dump());
          entry.Report = nullptr;
        }
      }
      auto t0 = std::chrono::steady_clock::now();
      auto text = record->JSON();
      auto t1 = std::chrono::steady_clock::now();
      cycle::Cycle copy = *stored;
      copy.ID = NewSortableID();
      copy.Number += 1000;
      copy.Report = std::make_shared<cycle::FinalReportRecord>(*record);
      (void)e.Databases().System()->CreateEngineCycle(Context(), copy);
      auto t2 = std::chrono::steady_clock::now();
      json_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      store_ms = std::chrono::duration<double, std::milli>(t2 - t1).count() - json_ms;
      report_kb = text ? text->size() / 1024.0 : 0;
    }
  }
  if (Error err = e.Close()) state.SkipWithError(err.Text().c_str());
  // Orders refused before they reach the exchange would measure nothing of
  // their bookkeeping.
  const std::size_t runs = static_cast<std::size_t>(symbols) * kStrategies;
  if (orders && !cycle_idle.empty() && placed < runs * cycle_idle.size()) {
    state.SkipWithError(
        fmt::format("{} of {} orders placed", placed, runs * cycle_idle.size()).c_str());
  }

  state.counters["report_json_ms"] = json_ms;
  state.counters["report_insert_ms"] = store_ms;
  state.counters["report_kb"] = report_kb;
  const double n = static_cast<double>(state.iterations());
  state.counters["cycle_ms"] = 1e3 * cycles / n;
  // The cycle in the middle: most cycles find every window in memory; the
  // first of each minute fetches the new candles of all symbols.
  std::vector<int64_t> periods;
  for (const auto& m : measured) periods.push_back(m.second);
  std::sort(periods.begin(), periods.end());
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return 1e3 * v[v.size() / 2];
  };
  state.counters["cycle_median_ms"] = periods.empty() ? 0 : periods[periods.size() / 2] / 1e6;
  state.counters["strategies_median_ms"] = median(cycle_strategies);
  state.counters["engine_median_ms"] = median(cycle_idle);
  state.counters["strategies_ms"] = 1e3 * strategies / n;
  state.counters["engine_ms"] = 1e3 * idle / n;
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["orders"] =
      cycle_idle.empty() ? 0 : static_cast<double>(placed) / cycle_idle.size();
}
BENCHMARK(BM_EngineCycle)
    ->ArgNames({"symbols_at_once", "orders", "symbols"})
    ->Args({1, 1, 100})
    ->Args({15, 1, 100})
    ->Args({1, 0, 100})
    ->Args({15, 0, 100})
    // How the cycle grows with the symbols.
    ->Args({1, 0, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kMeasured);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
