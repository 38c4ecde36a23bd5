// One engine cycle over 100 enabled symbols with 5 strategies each (candle,
// simple average and relative strength tools; an order placer) on the paper
// exchange, caches warm: what a cycle costs the engine itself, apart from
// the strategies' own time.
//
// The engine runs as the run command builds it (real databases in a
// temporary folder, port 0), with a cool-down of 1 ns, over an in-memory
// market standing for the outside exchange. Every completed cycle is one
// iteration: its wall time (manual time) and, from its stored report, the
// summed time of its strategy runs. With one symbol at a time the engine's
// own cost is exactly the difference ("engine_ms"); with 15 it is estimated
// as the wall time less the strategy time spread over the machine's cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/db/dbutil/test_util.h"
#include "internal/engine/engine.h"
#include "internal/exchange/exchtest/fakes.h"

namespace qv {
namespace {

constexpr int kSymbols = 100;
constexpr int kStrategies = 5;

const char* const kStrategy = R"({"candle_interval":"1min","tools":[
  {"type":"candle","context_id":"last","field":"close",
   "condition":{"type":"constant","operator":"gt","target":"0"}},
  {"type":"sma","context_id":"trend","length":20,"field":"close",
   "condition":{"type":"constant","operator":"gt","target":"0"}},
  {"type":"rsi","context_id":"rsi","length":14,"field":"close",
   "condition":{"type":"constant","operator":"lt","target":"101"}}],
  "outcomes":[{"type":"order-placer","quantity":"0.001","side":"buy","price":"last"}]})";

std::shared_ptr<exchtest::FakeAdapter> NewMarket() {
  auto m = std::make_shared<exchtest::FakeAdapter>();
  m->intervals = {chartutil::Interval("1min")};
  m->traits = {.MaxCandles = 1000,
               .CandleTTL = kHour,
               .TickerTTL = kHour,
               .PositionTTL = kHour,
               .AccountInfoTTL = kHour};
  const Time now = Now();
  for (int i = 0; i < kSymbols; ++i) {
    asset::Symbol s(fmt::format("S{:03}", i), "USDT");
    m->symbols.push_back(s);
    m->tickers[s] = chartutil::Ticker{.Last = Decimal::FromInt(100 + i),
                                      .Ask = Decimal::FromInt(101 + i),
                                      .Bid = Decimal::FromInt(99 + i)};
  }
  // One history serves every symbol: the fake answers every request alike.
  for (int i = 0; i < 200; ++i) {
    chartutil::Candle c;
    c.OpenedAt = now.Add(-(200 - i) * kMinute).Truncate(kMinute);
    c.Open = Decimal::FromInt(100 + i % 7);
    c.Close = Decimal::FromInt(100 + i % 11);
    c.High = Decimal::FromInt(120);
    c.Low = Decimal::FromInt(90);
    c.Volume = Decimal::FromInt(5);
    m->candles.push_back(c);
  }
  return m;
}

std::string Scheme() {
  nlohmann::json lineup = nlohmann::json::object();
  for (int i = 0; i < kSymbols; ++i) lineup[fmt::format("S{:03}_USDT", i)] = true;
  nlohmann::json exec = nlohmann::json::array();
  nlohmann::json strategies = nlohmann::json::object();
  for (int i = 0; i < kStrategies; ++i) {
    exec.push_back(fmt::format("s{}", i));
    strategies[fmt::format("s{}", i)] = nlohmann::json::parse(kStrategy);
  }
  nlohmann::json scheme = {{"engine",
                            {{"cycle", {{"cooldown", "1ns"}}},
                             {"symbol", {{"lineup", lineup}, {"default", {{"exec", exec}}}}}}},
                           {"strategies", strategies}};
  return scheme.dump();
}

struct Completed {
  double cycle_s;
  double strategies_s;
};

void BM_EngineCycle(benchmark::State& state) {
  const uint64_t concurrency = static_cast<uint64_t>(state.range(0));
  dbutil::testing::TempDir dir;
  auto market = NewMarket();
  engine::Options o;
  o.DB.System.LocalFile = dir.File("quorvane-system.db");
  o.DB.Market.LocalFile = dir.File("quorvane-market.db");
  o.DB.System.MaxCycles = 100;
  o.DB.System.MaxUnarchivedOrders = 2500;
  o.Remote.Port = 0;
  o.LogFile = dir.File("quorvane.log");
  o.ConcurrentSymbols = concurrency;
  o.Now = true;
  auto kinds = std::make_shared<exchange::ProducerKinds>();
  kinds->Add("market",
             [market](const nlohmann::json&) -> Result<std::shared_ptr<exchutil::Producer>> {
               auto p = std::make_shared<exchtest::FakeProducer>();
               p->type = "market";
               p->json = R"({"type":"market"})";
               p->adapter = market;
               return p;
             });
  o.Kinds = kinds;
  auto built = engine::New(o);
  if (!built) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  engine::Engine& e = **built;
  std::istringstream exch(
      R"({"type":"paper","cash":{"asset":"USDT","quantity":"1000000000"},"source":{"type":"market"}})");
  std::istringstream conf(Scheme());
  if (Error err = e.ExchangeManager()->Import(exch, "paper", "json")) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  if (Error err = e.ConfigManager()->Import(conf, "bench", "json")) {
    state.SkipWithError(err.Text().c_str());
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Completed> done;
  auto sys = e.Databases().System();
  e.CycleManager()->OnCompletion([&](const Context& ctx, const cycle::Core& core) {
    Completed c{core.CompletedAt.Sub(core.StartedAt).count() / 1e9, 0};
    if (auto stored = sys->FetchEngineCycleByID(ctx, core.ID)) {
      auto report = nlohmann::json::parse(*stored->Report->Value());
      for (const auto& [symbol, entries] : report["symbols"].items()) {
        for (const auto& [name, entry] : entries.items()) {
          auto a = Time::ParseRFC3339(entry.value("started_at", ""));
          auto b = Time::ParseRFC3339(entry.value("completed_at", ""));
          if (a && b) c.strategies_s += b->Sub(*a).count() / 1e9;
        }
      }
    }
    std::lock_guard lock(mu);
    done.push_back(c);
    cv.notify_all();
  });
  std::thread loop([&] { e.Ignite(); });

  // The first cycles warm the caches (and fill the market database).
  auto next = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !done.empty(); });
    Completed c = done.front();
    done.pop_front();
    return c;
  };
  for (int i = 0; i < 3; ++i) next();
  double cycles = 0, strategies = 0;
  for (auto _ : state) {
    Completed c = next();
    state.SetIterationTime(c.cycle_s);
    cycles += c.cycle_s;
    strategies += c.strategies_s;
  }
  e.State()->ShutDown(true);
  loop.join();
  e.Close();

  const double n = static_cast<double>(state.iterations());
  const double spread = concurrency == 1 ? 1.0
                                         : static_cast<double>(std::min<uint64_t>(
                                               concurrency, std::thread::hardware_concurrency()));
  state.counters["cycle_ms"] = 1e3 * cycles / n;
  state.counters["strategies_ms"] = 1e3 * strategies / n;
  state.counters["engine_ms"] = 1e3 * (cycles - strategies / spread) / n;
  state.counters["runs"] = kSymbols * kStrategies;
}
BENCHMARK(BM_EngineCycle)
    ->Arg(1)
    ->Arg(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
