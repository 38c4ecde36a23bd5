// The engine assembled from its real components over real database files,
// trading on the paper exchange whose market data comes from a scripted
// adapter standing for the outside exchange.
#include "12_engine/engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "01_vocab/base/cleanup.h"
#include "02_util/errutil/status_error.h"
#include "02_util/metricutil/registry.h"
#include "04_sql/dbutil/test_util.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const asset::Symbol kBTC("BTC", "USDT");
const asset::Symbol kETH("ETH", "USDT");

// The outside exchange: a few minute candles, answered after a delay that
// the caller's context can cut short.
class Market final : public exchtest::FakeAdapter {
 public:
  Market() {
    symbols = {kBTC, kETH};
    intervals = {chartutil::Interval("1min")};
    // Nothing stays cached: every run asks again.
    traits = {.MaxCandles = 1000, .CandleTTL = kNanosecond, .TickerTTL = kNanosecond};
    for (int i = 0; i < 3; ++i) {
      chartutil::Candle c;
      c.OpenedAt = Now().Truncate(kMinute).Add(-(2 - i) * kMinute);
      c.Open = c.High = c.Low = c.Close = c.Volume = Decimal::FromInt(10 + i);
      candles.push_back(c);
    }
  }
  std::atomic<int64_t> delay_ms{0};
  // Candle requests in flight, and the most there were at once.
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> peak{0};

  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& o) override {
    const int64_t now = ++in_flight;
    for (int64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    Cleanup leave([this] { --in_flight; });
    if (int64_t d = delay_ms.load(); d > 0 && !ctx.SleepFor(d * kMillisecond))
      return Fail(ctx.Err());
    return FakeAdapter::Candles(ctx, o);
  }
};

// A strategy that reads the newest candle, or one whose tool refuses.
std::string StrategyJSON(bool permit) {
  const std::string tool =
      permit
          ? R"({"type":"candle","field":"close","condition":{"type":"constant","operator":"gt","target":"0"}})"
          : R"({"type":"placeholder","permit":false})";
  return R"({"candle_interval":"1min","tools":[)" + tool +
         R"(],"outcomes":[{"type":"placeholder"}]})";
}

// An engine scheme over the given line-up and "exec" list.
std::string SchemeJSON(const std::string& lineup, const std::string& exec,
                       const std::string& cycle = R"({"cooldown":"10ms"})") {
  return R"({"engine":{"cycle":)" + cycle + R"(,"symbol":{"lineup":)" + lineup +
         R"(,"default":{"exec":)" + exec + R"(}}},"strategies":{"a":)" + StrategyJSON(false) +
         R"(,"b":)" + StrategyJSON(true) + R"(,"slowpoke":)" + StrategyJSON(true) + "}}";
}

class EngineTest : public ::testing::Test {
 protected:
  ~EngineTest() override {
    if (engine_) {
      if (loop_.joinable()) {
        engine_->State()->ShutDown(true);
        loop_.join();
      }
      (void)engine_->Close();
    }
  }

  Options Opts() {
    Options o;
    o.DB.System.LocalFile = dir_.File("quorvane-system.db");
    o.DB.Market.LocalFile = dir_.File("quorvane-market.db");
    o.DB.Market.DisableCron = true;
    o.Remote.Port = 0;
    o.LogFile = dir_.File("quorvane.log");
    o.Verbosity = 3;
    auto kinds = exchange::ConnectorKinds();
    kinds->Add("market",
               [m = market_](const nlohmann::json&) -> Result<std::shared_ptr<exchutil::Producer>> {
                 auto p = std::make_shared<exchtest::FakeProducer>();
                 p->type = "market";
                 p->json = R"({"type":"market"})";
                 p->adapter = m;
                 return p;
               });
    o.kinds = kinds;
    return o;
  }

  void Build(Options o) {
    auto e = New(std::move(o));
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
  }
  void ImportExchange(const std::string& name = "paper") {
    std::istringstream in(
        R"({"type":"paper","cash":{"asset":"USDT","quantity":"1000"},"source":{"type":"market"}})");
    ASSERT_FALSE(engine_->ExchangeManager()->Import(in, name, "json"));
  }
  void ImportEngine(const std::string& name, const std::string& scheme) {
    std::istringstream in(scheme);
    Error err = engine_->ConfigManager()->Import(in, name, "json");
    ASSERT_FALSE(err) << err.Text();
  }
  void Ignite() {
    loop_ = std::thread([this] { engine_->Ignite(); });
  }
  void ShutDown(bool hard) {
    engine_->State()->ShutDown(hard);
    loop_.join();
  }

  // The stored cycles, by number.
  std::vector<cycle::Cycle> Cycles() {
    httpserver::Query q;
    q.Limit = 1000;
    q.Page = 1;
    auto page = engine_->Databases().System()->FetchManyEngineCycles(Context(), q);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<cycle::Cycle> out = page ? page->cycles : std::vector<cycle::Cycle>{};
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
    return out;
  }
  static json Symbols(const cycle::Cycle& c) { return json::parse(*c.Report->Value())["symbols"]; }
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (pred()) return true;
    }
    return pred();
  }
  // Waits until a cycle is running.
  bool CycleRunning() {
    return Eventually([&] { return !engine_->CycleManager()->StartedAt().IsZero(); });
  }
  std::string LogText() {
    std::ifstream in(dir_.File("quorvane.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  dbutil::testing::TempDir dir_;
  std::shared_ptr<Market> market_ = std::make_shared<Market>();
  std::unique_ptr<Engine> engine_;
  std::thread loop_;
};

TEST_F(EngineTest, OptionsAreCheckedFirst) {
  struct Case {
    uint64_t symbols;
    int64_t verbosity;
    uint32_t port;
    std::string error;
  } cases[] = {
      {0, 7, 0, "invalid concurrent symbols count"},
      {15, 4, 0, "invalid verbosity level"},
      {15, -1, 0, "invalid verbosity level"},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    o.ConcurrentSymbols = c.symbols;
    o.Verbosity = c.verbosity;
    o.Remote.Port = c.port;
    auto e = New(o);
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().Text(), c.error);
  }
  // Refused before anything was opened.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("quorvane-system.db")));

  // The server refuses its port once both databases were made and
  // migrated: they are closed again.
  Options o = Opts();
  o.Remote.Port = 80;
  auto refused = New(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid port");
  for (std::string f : {"quorvane-system.db", "quorvane-market.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.File(f.c_str()))) << f;
    EXPECT_FALSE(std::filesystem::exists(dir_.File((f + "-wal").c_str()))) << f;
  }
  Build(Opts());
}

TEST_F(EngineTest, CyclesRunTheStrategiesInExecOrder) {
  Options o = Opts();
  o.Metrics = true;
  Build(o);
  ImportExchange();
  // "b" before "a"; a name without a strategy and a repeated one run once.
  ImportEngine("main",
               SchemeJSON(R"({"BTC_USDT":true,"ETH_USDT":false})", R"(["b","missing","a","b"])"));
  Ignite();
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return Cycles().size() >= 2; }));
  engine_->State()->Stop(false);

  std::vector<cycle::Cycle> cycles = Cycles();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(cycles[0].Number, 1u);
  EXPECT_EQ(cycles[1].Number, 2u);
  EXPECT_EQ(cycles[0].SessionID, cycles[1].SessionID);
  // The cool-down counts from the end of a cycle.
  EXPECT_GE(cycles[1].StartedAt, cycles[0].CompletedAt.Add(10 * kMillisecond));
  json symbols = Symbols(cycles[0]);
  ASSERT_EQ(symbols.size(), 1u) << symbols;  // ETH_USDT is disabled
  json btc = symbols["BTC_USDT"];
  ASSERT_EQ(btc.size(), 2u) << btc;
  auto at = [](const json& j) { return *Time::ParseRFC3339(j.get<std::string>()); };
  EXPECT_LE(at(btc["b"]["completed_at"]), at(btc["a"]["started_at"]));
  EXPECT_TRUE(btc["b"].contains("outcomes"));
  EXPECT_EQ(btc["b"]["exchange"]["candles"].size(), 1u) << btc["b"];
  EXPECT_FALSE(btc["a"].contains("outcomes"));
  // Each cycle's looks at both configurations are stamped in the store by
  // the time the cycle is: the exchange's within the last cycle, the
  // engine configuration's before it began.
  auto sys = engine_->Databases().System();
  auto exchange_config = sys->FetchExchangeConfigByName(Context(), "paper");
  auto engine_config = sys->FetchEngineConfigByName(Context(), "main");
  ASSERT_TRUE(exchange_config && engine_config);
  const std::vector<cycle::Cycle> stored = Cycles();
  ASSERT_GE(stored.size(), 2u);
  const cycle::Cycle& last = stored.back();
  EXPECT_GE(exchange_config->UsedAt, last.StartedAt);
  EXPECT_LE(exchange_config->UsedAt, last.CompletedAt);
  EXPECT_GE(engine_config->UsedAt, stored[stored.size() - 2].CompletedAt);
  EXPECT_LE(engine_config->UsedAt, last.StartedAt);

  std::string metrics = metricutil::DefaultRegistry().Expose();
  for (const char* want : {R"(strategy="b",strategy_status="permitted",symbol="BTC_USDT")",
                           R"(strategy="a",strategy_status="not_permitted",symbol="BTC_USDT")"}) {
    EXPECT_NE(metrics.find(want), std::string::npos) << want << "\n" << metrics;
  }

  // Stopped: both configurations stay active, no longer frozen; a start
  // runs on what is active, not on the name given at start-up.
  EXPECT_FALSE(engine_->State()->IsRunning());
  EXPECT_TRUE(engine_->ExchangeManager()->ActiveConfig());
  ImportEngine("other", SchemeJSON(R"({"ETH_USDT":true})", R"(["b"])"));
  ASSERT_FALSE(engine_->ConfigManager()->ActivateByName(Context(), "other"));
  const std::size_t before = Cycles().size();
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return Cycles().size() > before; }));
  ShutDown(false);
  cycles = Cycles();
  EXPECT_EQ(cycles[before].Number, 1u);  // a new session
  EXPECT_TRUE(Symbols(cycles[before]).contains("ETH_USDT"));
  EXPECT_FALSE(engine_->Close());
}

TEST_F(EngineTest, StopsAndShutdownsDuringACycle) {
  Build(Opts());
  ImportExchange();
  ImportEngine("main", SchemeJSON(R"({"BTC_USDT":true})", R"(["b"])"));
  market_->delay_ms = 1500;
  Ignite();

  // Soft: the cycle finishes first, with a complete report.
  engine_->State()->Start();
  ASSERT_TRUE(CycleRunning());
  engine_->State()->Stop(false);
  std::vector<cycle::Cycle> cycles = Cycles();
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_TRUE(Symbols(cycles[0])["BTC_USDT"]["b"].contains("tools")) << Symbols(cycles[0]);

  // Hard: the running cycle is cancelled, and still completed and stored.
  engine_->State()->Start();
  ASSERT_TRUE(CycleRunning());
  engine_->State()->Stop(true);
  cycles = Cycles();
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(Symbols(cycles[1]), json::parse(R"({"BTC_USDT":{"b":{"interrupted":true}}})"));
  EXPECT_FALSE(engine_->State()->IsRunning());

  // A hard stop between cycles cancels nothing and is taken at once.
  market_->delay_ms = 0;
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return Cycles().size() >= 3; }));
  engine_->State()->Stop(true);

  // A hard shutdown while a cycle runs ends the loop after storing it.
  market_->delay_ms = 1500;
  engine_->State()->Start();
  const std::size_t before = Cycles().size();
  ASSERT_TRUE(CycleRunning());
  ShutDown(true);
  cycles = Cycles();
  ASSERT_EQ(cycles.size(), before + 1);
  EXPECT_EQ(Symbols(cycles.back()), json::parse(R"({"BTC_USDT":{"b":{"interrupted":true}}})"));
  EXPECT_FALSE(engine_->Close());
}

TEST_F(EngineTest, ASoftShutdownLetsTheRunningCycleFinish) {
  Build(Opts());
  ImportExchange();
  ImportEngine("main", SchemeJSON(R"({"BTC_USDT":true})", R"(["b"])"));
  market_->delay_ms = 1000;
  Ignite();
  engine_->State()->Start();
  ASSERT_TRUE(CycleRunning());
  ShutDown(false);  // returns once the loop has taken it, after the cycle
  std::vector<cycle::Cycle> cycles = Cycles();
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_TRUE(Symbols(cycles[0])["BTC_USDT"]["b"].contains("outcomes")) << Symbols(cycles[0]);
  EXPECT_FALSE(engine_->Close());
}

TEST_F(EngineTest, SymbolsWaitingForASlotWhenTheCycleEnds) {
  Options o = Opts();
  o.Metrics = true;
  o.ConcurrentSymbols = 1;
  Build(o);
  ImportExchange();
  ImportEngine("main", SchemeJSON(R"({"BTC_USDT":true,"ETH_USDT":true})", R"(["slowpoke"])",
                                  R"({"cooldown":"1h","timeout":"300ms"})"));
  market_->delay_ms = 5000;
  Ignite();
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return Cycles().size() == 1; }));
  json symbols = Symbols(Cycles()[0]);
  EXPECT_EQ(symbols, json::parse(R"({"BTC_USDT":{"slowpoke":{"interrupted":true}},)"
                                 R"("ETH_USDT":{"slowpoke":{"interrupted":true}}})"));
  // Only the symbol that ran counts; the one that waited does not.
  std::string metrics = metricutil::DefaultRegistry().Expose();
  std::regex counted(
      R"re(strategy_executions_total\{strategy="slowpoke",strategy_status="interrupted",symbol="[A-Z]+_USDT"\} 1)re");
  auto n = std::distance(std::sregex_iterator(metrics.begin(), metrics.end(), counted),
                         std::sregex_iterator());
  EXPECT_EQ(n, 1) << metrics;
  ShutDown(true);
}

TEST_F(EngineTest, SymbolsRunAtMostTheLimitAtOnce) {
  // Eight symbols: with the largest limit as many workers as most machines
  // have cores, which then write their texts themselves.
  const std::vector<std::string> names = {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH"};
  for (const std::string& n : names) market_->symbols.push_back(asset::Symbol(n, "USDT"));
  json lineup = json::object();
  for (const std::string& n : names) lineup[n + "_USDT"] = true;
  lineup["ETH_USDT"] = false;
  for (uint64_t limit : {1u, 3u, 7u, 20u}) {
    SCOPED_TRACE(limit);
    dbutil::testing::TempDir dir;
    Options o = Opts();
    o.DB.System.LocalFile = dir.File("quorvane-system.db");
    o.DB.Market.LocalFile = dir.File("quorvane-market.db");
    o.LogFile = dir.File("quorvane.log");
    o.ConcurrentSymbols = limit;
    Build(o);
    ImportExchange();
    ImportEngine("main", SchemeJSON(lineup.dump(), R"(["b","a"])", R"({"cooldown":"1h"})"));
    market_->delay_ms = 5;
    market_->peak = 0;
    Ignite();
    engine_->State()->Start();
    ASSERT_TRUE(Eventually([&] { return Cycles().size() == 1; }));
    ShutDown(true);
    EXPECT_LE(market_->peak.load(), static_cast<int64_t>(limit));
    EXPECT_GE(market_->peak.load(), 1);
    // Every enabled symbol ran both strategies, "b" first; the disabled one
    // has no entry.
    json symbols = Symbols(Cycles()[0]);
    ASSERT_EQ(symbols.size(), names.size()) << symbols;
    for (const std::string& n : names) {
      const json& entries = symbols[n + "_USDT"];
      ASSERT_EQ(entries.size(), 2u) << n << entries;
      ASSERT_TRUE(entries["b"].contains("outcomes")) << n << entries;
      auto at = [](const json& j) { return *Time::ParseRFC3339(j.get<std::string>()); };
      EXPECT_LE(at(entries["b"]["completed_at"]), at(entries["a"]["started_at"])) << n;
    }
    EXPECT_FALSE(engine_->Close());
    engine_.reset();
  }
}

TEST_F(EngineTest, FailedActivationLeavesTheEngineStopped) {
  Options o = Opts();
  o.EngineConfig = "missing";
  o.Now = true;
  Build(o);
  ImportExchange();
  ImportEngine("main", SchemeJSON(R"({"BTC_USDT":true})", R"(["b"])"));
  Ignite();
  ASSERT_TRUE(Eventually(
      [&] { return LogText().find("cannot auto-activate engine config") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return !engine_->State()->IsRunning(); }));
  // The exchange configuration stayed active and is no longer frozen: a
  // configuration of another name can replace it.
  EXPECT_TRUE(engine_->ExchangeManager()->ActiveConfig());
  ImportExchange("second");
  EXPECT_FALSE(engine_->ExchangeManager()->ActivateByName(Context(), "second"));
  ShutDown(true);
  ASSERT_FALSE(engine_->Close());
  const std::string log = LogText();
  EXPECT_NE(log.find("\"auto-started\""), std::string::npos);
  EXPECT_EQ(log.find("waiting for remote command"), std::string::npos);
  EXPECT_NE(log.find("\"ignited\""), std::string::npos);
}

TEST_F(EngineTest, CloseGoesOnPastAFailure) {
  market_->close_error = errutil::NewStatus(500, "market will not close");
  Build(Opts());
  ImportExchange();
  ASSERT_FALSE(engine_->ExchangeManager()->ActivateByName(Context(), "paper"));
  Error err = engine_->Close();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("market will not close"), std::string::npos) << err.Text();
  EXPECT_FALSE(engine_->Close());  // once
  // The log pipeline closed after it: the databases were closed last, so
  // the files open again at once.
  engine_.reset();
  Build(Opts());
}

TEST_F(EngineTest, AnOrderThatCannotBeRecordedStopsTheEngineUntilAPersonStartsIt) {
  Build(Opts());
  ImportExchange();
  ImportEngine("main", SchemeJSON(R"({"BTC_USDT":true})", R"(["b"])"));
  Ignite();
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return !Cycles().empty(); }));
  ASSERT_TRUE(engine_->State()->IsRunning());

  // What order tracking reports when a placed order's record fails.
  const auto& tracking = engine_->ExchangeManager()->OrderTracking();
  tracking->ReportStoreFailure(NewError("database or disk is full"));
  ASSERT_TRUE(Eventually([&] { return !engine_->State()->IsRunning(); }));
  ASSERT_TRUE(Eventually(
      [&] { return LogText().find("orders cannot be recorded: hard stop") != std::string::npos; }));
  EXPECT_NE(LogText().find("database or disk is full"), std::string::npos);
  EXPECT_TRUE(tracking->StoreFailure());
  // The state tells why the engine stands still.
  EXPECT_EQ(engine_->State()->Snapshot().stop_reason,
            "orders cannot be recorded: database or disk is full");

  // Started again by a person: the store takes writes, trading goes on.
  const std::size_t before = Cycles().size();
  engine_->State()->Start();
  ASSERT_TRUE(Eventually([&] { return Cycles().size() > before; }));
  EXPECT_FALSE(tracking->StoreFailure());
  ShutDown(true);
}

}  // namespace
}  // namespace qv::engine
