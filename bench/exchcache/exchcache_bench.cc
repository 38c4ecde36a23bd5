// Exchange cache: a 1,000-candle window served from memory and the market
// database, or from the database alone; the candle in progress from memory;
// and ticker events (halves merged into whole tickers) folded through the
// event broker.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "02_util/metricutil/registry.h"
#include "04_sql/dbutil/test_util.h"
#include "06_records/exchutil/broker.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/marketdb/marketdb.h"
#include "10_exchange/cache/exchange.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv {
namespace {

using dbutil::testing::TempDir;

// Times the cache on two paths. For candles, Setup fills a database and the cache's memory from a
// fake connector, then Candles reads windows in a loop and fails the run if the connector was
// asked again. For tickers, half tickers of 100 symbols are published either through a real
// broker, where the benchmark polls insertion counters until the batch is stored, or through
// InlineTickers, which runs the relays before the call returns. Both paths hand the cache the same
// fixed_now, which nothing here moves, so the minute opened at kInProgress stays the one in
// progress.
constexpr int64_t kWindow = 1000;
const asset::Symbol kBTC("BTC", "USDT");
const chartutil::Interval& Min1() {
  return chartutil::IntervalOf(chartutil::Interval::Kind::k1Min);
}

// The benchmark's "now": the period in progress opened at 12:00.
ManualClock fixed_now(Time::FromCivil(2024, 3, 1, 12, 0, 30, 0));
// Must be the start of the minute that holds fixed_now (12:00:30); a later clock would make this
// candle a completed one.
const Time kInProgress = Time::FromCivil(2024, 3, 1, 12, 0, 0, 0);

// Builds n candles, oldest first, the last one opening at newest. With 1,000 candles and newest at
// 12:00 on 1 March 2024, the first opens 999 minutes earlier, at 19:21 on 29 February.
std::vector<chartutil::Candle> Minutes(const Time& newest, int64_t n) {
  std::vector<chartutil::Candle> out;
  out.reserve(static_cast<size_t>(n));
  const Decimal base = Decimal::MustParse("43210.12");
  for (int64_t i = n - 1; i >= 0; --i) {
    // The remainder makes prices differ between neighbours and repeat after 997 steps: i = 997
    // gives the same price as i = 0.
    const Decimal p = base + Decimal::New(i % 997, 2);
    out.push_back({.OpenedAt = newest.Add(-i * kMinute),
                   .Open = p,
                   .High = p + Decimal::New(15, 1),
                   .Low = p - Decimal::New(15, 1),
                   .Close = p + Decimal::New(3, 2),
                   .Volume = Decimal::New(12345678 + i, 8)});
  }
  return out;
}

// The broker, except that ticker publishes reach the ticker relays at once
// on the publishing thread: what the cache itself costs per event, without
// the broker's task per delivery.
class InlineTickers final : public exchutil::EventHandler {
 public:
  using U = exchutil::Unsubscribe;
// Defines an override that hands its one argument to the broker_ method of the same name. The
// argument arrives by value and is moved on, so a callback is not copied a second time.
#define QV_FORWARD(Name, Arg) \
  U Name(Arg a) override { return broker_.Name(std::move(a)); }
  QV_FORWARD(OnFirstAccountInfoSub, exchutil::Hook)
  QV_FORWARD(OnFirstAllOrdersSub, exchutil::Hook)
  QV_FORWARD(OnFirstAllTickersSub, exchutil::Hook)
  QV_FORWARD(OnFirstCandleSub, exchutil::CandleHook)
  QV_FORWARD(OnFirstOrderSub, exchutil::OrderHook)
  QV_FORWARD(OnFirstPositionsSub, exchutil::Hook)
  QV_FORWARD(OnFirstTickerSub, exchutil::SymbolHook)
  QV_FORWARD(OnFirstTradeSub, exchutil::SymbolHook)
  QV_FORWARD(OnLastAccountInfoUnsub, exchutil::Hook)
  QV_FORWARD(OnLastAllOrdersUnsub, exchutil::Hook)
  QV_FORWARD(OnLastAllTickersUnsub, exchutil::Hook)
  QV_FORWARD(OnLastCandleUnsub, exchutil::CandleHook)
  QV_FORWARD(OnLastOrderUnsub, exchutil::OrderHook)
  QV_FORWARD(OnLastPositionsUnsub, exchutil::Hook)
  QV_FORWARD(OnLastTickerUnsub, exchutil::SymbolHook)
  QV_FORWARD(OnLastTradeUnsub, exchutil::SymbolHook)
  QV_FORWARD(SubscribeAccountInfo, exchutil::AccountInfoCallback)
  QV_FORWARD(SubscribeAllOrders, exchutil::AllOrdersCallback)
  QV_FORWARD(SubscribeAllTickers, exchutil::AllTickersCallback)
  QV_FORWARD(SubscribePositions, exchutil::PositionsCallback)
  QV_FORWARD(RelayAccountInfo, exchutil::AccountInfoRelay)
  QV_FORWARD(RelayCandle, exchutil::CandleRelay)
  QV_FORWARD(RelayOrder, exchutil::OrderRelay)
  QV_FORWARD(RelayPositions, exchutil::PositionsRelay)
  QV_FORWARD(RelayTrade, exchutil::TradeRelay)
#undef QV_FORWARD
  U SubscribeCandle(const asset::Symbol& s, const chartutil::Interval& i,
                    exchutil::CandleCallback cb) override {
    return broker_.SubscribeCandle(s, i, std::move(cb));
  }
  U SubscribeOrder(const exchutil::OrderStatus& st, const asset::Symbol& s,
                   exchutil::OrderCallback cb) override {
    return broker_.SubscribeOrder(st, s, std::move(cb));
  }
  // Registers with broker_, which PublishTicker bypasses; tickers published on this object reach
  // the relays, not these subscribers.
  U SubscribeTicker(const asset::Symbol& s, exchutil::TickerCallback cb) override {
    return broker_.SubscribeTicker(s, std::move(cb));
  }
  U SubscribeTrade(const asset::Symbol& s, exchutil::TradeCallback cb) override {
    return broker_.SubscribeTrade(s, std::move(cb));
  }
  // Keeps the relay here instead of passing it to broker_. The returned function removes nothing,
  // so a relay stays registered as long as this object lives.
  U RelayTicker(exchutil::TickerRelay relay) override {
    relays_.push_back(std::move(relay));
    return [] {};
  }
  void PublishAccountInfo(const exchutil::AccountInfo& a) override {
    broker_.PublishAccountInfo(a);
  }
  void PublishCandle(const asset::Symbol& s, const chartutil::Interval& i,
                     const chartutil::Candle& c) override {
    broker_.PublishCandle(s, i, c);
  }
  void PublishOrder(const exchutil::OrderStatus& st, const asset::Symbol& s,
                    const exchutil::Order& o) override {
    broker_.PublishOrder(st, s, o);
  }
  void PublishPositions(exchutil::Positions p) override { broker_.PublishPositions(std::move(p)); }
  void PublishTrade(const asset::Symbol& s, const exchutil::Trade& t) override {
    broker_.PublishTrade(s, t);
  }
  // The cache's own republished tickers come back inline too.
  void PublishTicker(const asset::Symbol& s, const chartutil::Ticker& t) override {
    // A relay that republishes enters this loop again from inside it, which works because
    // publishing leaves relays_ unchanged. Registering a relay during a publish could reallocate
    // the vector under the loop, and a relay that answered every ticker with another would never
    // return.
    for (const auto& relay : relays_) relay(ctx_, s, t);
  }

 private:
  // Separate from Setup::broker; the events that are not tickers pass through it when the cache
  // runs on this handler.
  exchutil::EventBroker broker_;
  std::vector<exchutil::TickerRelay> relays_;  // registered before any publish
  Context ctx_;
};

// A cache over a connector holding the last 1,000 minutes up to the one in
// progress; one live fetch fills the database and memory.
struct Setup {
  // Members are destroyed in reverse order, so the directory, declared first, goes after the
  // database object that has its file there.
  TempDir dir;
  std::shared_ptr<dbproxy::MarketDBProxy> market;
  std::shared_ptr<exchtest::FakeAdapter> inner = std::make_shared<exchtest::FakeAdapter>();
  std::shared_ptr<exchutil::EventBroker> broker = std::make_shared<exchutil::EventBroker>();
  std::shared_ptr<InlineTickers> inline_tickers = std::make_shared<InlineTickers>();
  // Declared before cache because the cache is given a factory that points at it; the registry
  // must outlive the counters' user.
  metricutil::Registry registry;
  exchutil::Identity identity = *exchutil::NewIdentity("binance");
  std::shared_ptr<cache::Exchange> cache;

  // Any step that fails aborts the process, so a benchmark body can rely on a filled cache. With
  // inline_events the cache listens to inline_tickers, and broker stays idle.
  explicit Setup(std::vector<asset::Symbol> symbols = {kBTC}, bool inline_events = false) {
    marketdb::Options o;
    o.LocalFile = dir.File("quorvane-market.db");
    o.DisableCron = true;
    auto db = marketdb::New(o);
    if (!db) abort();
    market = std::make_shared<dbproxy::MarketDBProxy>(logutil::Logger(), std::move(*db));
    inner->symbols = std::move(symbols);
    inner->intervals = {Min1()};
    // MaxCandles equals the window, so one connector answer can carry all 1,000 candles. The
    // candle and ticker lifetimes of a day are far longer than a run.
    inner->traits = {.MaxCandles = kWindow,
                     .CandleTTL = 24 * kHour,
                     .TickerTTL = 24 * kHour,
                     .PositionTTL = kMinute,
                     .AccountInfoTTL = kMinute};
    inner->candles = Minutes(kInProgress, kWindow);
    // Typed as the interface so that either handler can be passed to the cache below.
    std::shared_ptr<exchutil::EventHandler> events = broker;
    if (inline_events) events = inline_tickers;
    // The cache receives the address of fixed_now, a namespace-scope object that outlives every
    // Setup.
    cache = cache::NewExchange(market, inner, events, metricutil::Factory(&registry), identity,
                               logutil::Logger(), {.clock = &fixed_now});
    // A returned error converts to true, so this aborts when Init fails.
    if (cache->Init(Context())) abort();
    // Asks for kBTC whatever symbols were given. One candle is requested, yet the later reads of
    // up to 1,000 candles depend on this call having stored the whole window, since they may not
    // reach the connector.
    auto filled = cache->Candles(Context(), {.Symbol = kBTC, .Interval = Min1(), .Limit = 1});
    if (!filled) abort();
  }
  // Closes the cache first, while the broker and database it uses are still open, then those two.
  ~Setup() {
    (void)cache->Close();
    broker->Close();
    (void)market->Close();
  }
};

// Shared body of the candle benchmarks. An answer must hold exactly opts.Limit candles, so a short
// window stops the run instead of looking fast.
void Candles(benchmark::State& state, const exchutil::CandleOptions& opts) {
  Setup s;
  // Taken after Setup has made its own fetch, so the comparison below sees just the calls made by
  // the loop.
  const int before = s.inner->candles_calls;
  for (auto _ : state) {
    auto got = s.cache->Candles(Context(), opts);
    // The result is tested before its size is read. After SkipWithError the loop has to be left by
    // hand, hence the break.
    if (!got || got->size() != static_cast<size_t>(opts.Limit)) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(got->back());
  }
  // Checked once after the loop, outside the timed part; a single extra connector call spoils the
  // whole run.
  if (s.inner->candles_calls != before) state.SkipWithError("went to the exchange");
  // Items are candles, not calls: 10 iterations with a limit of 1,000 count as 10,000.
  state.SetItemsProcessed(state.iterations() * opts.Limit);
}

// The window ending now: 999 candles from the database, the one in
// progress from memory.
void BM_CandlesMemoryAndDatabase(benchmark::State& state) {
  Candles(state, {.Symbol = kBTC, .Interval = Min1(), .Limit = kWindow});
}
BENCHMARK(BM_CandlesMemoryAndDatabase)->Unit(benchmark::kMicrosecond);

// A past window of 1,000 completed candles: the database alone.
void BM_CandlesFromDatabase(benchmark::State& state) {
  // The bound is 11:59:59, so the newest match opens at 11:59. Of the 1,000 stored minutes 999 are
  // complete, 19:21 to 11:59, and the limit asks for exactly those; one more would fail the size
  // check.
  Candles(state, {.Symbol = kBTC,
                  .Interval = Min1(),
                  .EndTime = kInProgress.Add(-kSecond),
                  .Limit = kWindow - 1});
}
BENCHMARK(BM_CandlesFromDatabase)->Unit(benchmark::kMicrosecond);

// The candle in progress alone: memory.
void BM_CandleFromMemory(benchmark::State& state) {
  Candles(state, {.Symbol = kBTC, .Interval = Min1(), .Limit = 1});
}
BENCHMARK(BM_CandleFromMemory);

// Ticker events of 100 symbols, stats and book halves in turn, published
// to the broker and folded by the cache; an iteration ends when every event
// of it has been stored.
void BM_TickerEvents(benchmark::State& state) {
  constexpr int kSymbols = 100;
  constexpr int kEvents = 10000;
  std::vector<asset::Symbol> symbols;
  for (int i = 0; i < kSymbols; ++i) symbols.emplace_back("C" + std::to_string(i), "USDT");
  Setup s(symbols);
  // Has to name the family the cache counts into, with the same labels. With any other the sum
  // below would stay at zero and the wait would never end.
  auto family =
      s.registry.Register({.type = metricutil::MetricType::kCounter,
                           .name = "cache_ticker_memory_cache_insertions_total",
                           .help = "Tracks the number of tickers inserted into a cache.",
                           .label_names = {"identity_codename", "identity_type", "symbol", "event"},
                           .const_labels = {},
                           .buckets = {}});
  if (!family) abort();
  std::vector<chartutil::Ticker> halves = {
      {.Last = Decimal::MustParse("101.5"),
       .Change = Decimal::MustParse("1.5"),
       .PercentChange = Decimal::MustParse("1.2"),
       .Volume = Decimal::MustParse("12345.6"),
       .Status = chartutil::TickerStatusStats},
      {.Ask = Decimal::MustParse("101.6"),
       .Bid = Decimal::MustParse("101.4"),
       .Status = chartutil::TickerStatusBook},
  };
  // The insertion counters of the events, one series per symbol.
  std::vector<prometheus::Counter*> cells;
  for (const auto& symbol : symbols) {
    // Label values come from the identity given to the cache, so these are the series its event
    // insertions raise.
    cells.push_back((*family)->Counter({{"identity_codename", s.identity.Codename},
                                        {"identity_type", s.identity.Type},
                                        {"symbol", symbol.String()},
                                        {"event", "true"}}));
  }
  auto stored = [&] {
    double sum = 0;
    for (const auto& cell : cells) sum += cell->Value();
    return sum;
  };
  // A running total, because the counters are not reset between iterations: the second iteration
  // waits for 20,000. It is a double to compare directly with the counters' sum.
  double done = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      // Goes through all symbols with one half before switching: i = 0 to 99 sends stats, 100 to
      // 199 book, and i = 250 sends stats for symbol 50. Each symbol gets 50 of either half per
      // iteration.
      s.broker->PublishTicker(symbols[static_cast<size_t>(i % kSymbols)],
                              halves[static_cast<size_t>((i / kSymbols) % 2)]);
    }
    done += kEvents;
    while (stored() < done) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Real time is needed since the work runs on other threads while this one sleeps. The
// 200-microsecond poll can lengthen an iteration slightly, which 10,000 events spread thin.
BENCHMARK(BM_TickerEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events handed to the cache on the publishing thread: the cost
// of the merge, the store and, for every completed ticker, the republish.
void BM_TickerEventsInline(benchmark::State& state) {
  constexpr int kSymbols = 100;
  std::vector<asset::Symbol> symbols;
  for (int i = 0; i < kSymbols; ++i) symbols.emplace_back("C" + std::to_string(i), "USDT");
  Setup s(symbols, /*inline_events=*/true);
  const chartutil::Ticker halves[] = {
      {.Last = Decimal::MustParse("101.5"),
       .Change = Decimal::MustParse("1.5"),
       .PercentChange = Decimal::MustParse("1.2"),
       .Volume = Decimal::MustParse("12345.6"),
       .Status = chartutil::TickerStatusStats},
      {.Ask = Decimal::MustParse("101.6"),
       .Bid = Decimal::MustParse("101.4"),
       .Status = chartutil::TickerStatusBook},
  };
  // Runs on across iterations, one event each, so the two halves of C0 arrive at i = 0 and i =
  // 100.
  int64_t i = 0;
  for (auto _ : state) {
    // Returns after the relays have run on this thread, so there is no counter to wait for.
    s.inline_tickers->PublishTicker(symbols[static_cast<size_t>(i % kSymbols)],
                                    halves[(i / kSymbols) % 2]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickerEventsInline);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
