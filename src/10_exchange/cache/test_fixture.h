// The fixture of the exchange cache tests: a caching exchange over a
// scripted connector, a real market database file, a real event broker, a
// metrics registry, a log that keeps its records and a clock the test sets.
#ifndef QV_10_EXCHANGE_CACHE_TEST_FIXTURE_H_
#define QV_10_EXCHANGE_CACHE_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/metricutil/registry.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "06_records/exchutil/broker.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/marketdb/marketdb.h"
#include "10_exchange/cache/exchange.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::cache::testing {

using ::qv::Eventually;

// Decimals are given as text so that an amount such as 0.1 is exact, which a double literal would
// not be.
inline Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// The clock of every cache a test makes.
inline ManualClock g_clock{Time::FromUnix(0)};
inline Time TestNow() { return g_clock.Now(); }
// All tests of the process share the one clock, so a time set here stays until the next call; the
// Fixture constructor sets it back to 12:00:30.
inline void SetNow(const Time& t) { g_clock.Set(t); }

// The day is fixed, so tests reason in times of day alone: with the fixture's start at 12:00:30
// and a ticker lifetime of ten seconds, At(12, 0, 39) is still inside it and At(12, 0, 41) is past
// it.
inline Time At(int hour, int minute, int second = 0) {
  return Time::FromCivil(2024, 3, 1, hour, minute, second, 0);
}

// Open and low are fixed at 1 and the high follows the close, so close must be at least 1 for a
// consistent candle: "3" gives low 1 and high 3.
inline chartutil::Candle Bar(const Time& opened, const char* close = "1",
                             const char* volume = "1") {
  return {.OpenedAt = opened,
          .Open = D("1"),
          .High = D(close),
          .Low = D("1"),
          .Close = D(close),
          .Volume = D(volume)};
}

// count one-minute candles, the newest opening at newest.
inline std::vector<chartutil::Candle> Minutes(const Time& newest, int count) {
  std::vector<chartutil::Candle> out;
  // Counts down to give oldest first, the order the cache answers in: newest 12:00 and count 3
  // give 11:58, 11:59, 12:00.
  for (int i = count - 1; i >= 0; --i) out.push_back(Bar(newest.Add(-i * kMinute)));
  return out;
}

// A connector whose candle and ticker answers the test scripts, recording
// what it was asked.
class ScriptedAdapter : public exchtest::FakeAdapter {
 public:
  // Left empty, the request falls through to FakeAdapter. It is read without the lock, so set it
  // before requests can run on other threads.
  std::function<Result<std::vector<chartutil::Candle>>(const exchutil::CandleOptions&)> answer;
  std::function<Result<exchutil::TickerMap>(std::span<const asset::Symbol>)> ticker_answer;

  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override {
    {
      // The lock ends with this block, before the script runs, so a script may itself call
      // CandleRequests without deadlock. Requests are recorded whether or not they then succeed.
      std::lock_guard lock(mu_);
      candle_requests_.push_back(opts);
    }
    if (answer) return answer(opts);
    return FakeAdapter::Candles(ctx, opts);
  }
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override {
    {
      std::lock_guard lock(mu_);
      // Copies the symbols, since a span does not own them and the record outlives the call.
      ticker_requests_.emplace_back(symbols.begin(), symbols.end());
    }
    if (ticker_answer) return ticker_answer(symbols);
    return FakeAdapter::Tickers(ctx, symbols);
  }

  std::vector<exchutil::CandleOptions> CandleRequests() {
    std::lock_guard lock(mu_);
    return candle_requests_;
  }
  std::vector<std::vector<asset::Symbol>> TickerRequests() {
    std::lock_guard lock(mu_);
    return ticker_requests_;
  }

 private:
  // Guards candle_requests_ and ticker_requests_.
  std::mutex mu_;
  std::vector<exchutil::CandleOptions> candle_requests_;
  std::vector<std::vector<asset::Symbol>> ticker_requests_;
};

// The real market database with a switch that makes writes fail and a
// count of the reads.
class MarketDB : public DB {
 public:
  explicit MarketDB(std::shared_ptr<dbproxy::MarketDBProxy> real) : real_(std::move(real)) {}

  std::atomic<bool> fail_writes{false};
  std::atomic<int> fetches{0};
  // The stored rows' lifetime the cache is told; none: the real one.
  std::optional<Duration> max_age;
  // Runs once, after the next read, before its rows reach the cache.
  std::function<void()> after_next_fetch;

  Result<uint64_t> CountCandles(const Context& ctx) override { return real_->CountCandles(ctx); }
  Error CreateCandles(const Context& ctx, std::span<const Candle> candles) override {
    // Returns before the real store is touched, so a failed write leaves the row count as it was.
    if (fail_writes) return NewError("disk I/O error");
    return real_->CreateCandles(ctx, candles);
  }
  Result<CandlePage> FetchManyCandles(const Context& ctx, const httpserver::Query& q) override {
    ++fetches;
    last_query_ = q;
    auto page = real_->FetchManyCandles(ctx, q);
    // The hook is taken out before it is called, so a read it causes does not run it again. The
    // page is already fetched by then, so a write made in the hook is missing from it: this plays
    // a write racing a read, whose answer the cache must not keep as a window.
    if (auto then = std::exchange(after_next_fetch, nullptr)) then();
    return page;
  }
  // Set max_age before Make: the cache's window life is a constant fixed at construction.
  Duration MaxCacheAge() const override { return max_age ? *max_age : real_->MaxCacheAge(); }
  httpserver::Query last_query() const { return last_query_; }

 private:
  std::shared_ptr<dbproxy::MarketDBProxy> real_;
  httpserver::Query last_query_;
};

// Members are destroyed in reverse order, so the cache goes before the broker and the store, and
// the directory holding the database file goes last.
struct Fixture {
  dbutil::testing::TempDir dir;
  std::shared_ptr<dbproxy::MarketDBProxy> store;
  std::shared_ptr<MarketDB> db;
  std::shared_ptr<ScriptedAdapter> inner = std::make_shared<ScriptedAdapter>();
  std::shared_ptr<exchutil::EventBroker> broker = std::make_shared<exchutil::EventBroker>();
  metricutil::Registry registry;
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  exchutil::Identity identity;
  std::shared_ptr<Exchange> cache;

  const asset::Symbol btc{"BTC", "USDT"};
  const asset::Symbol eth{"ETH", "USDT"};
  const chartutil::Interval min1{"1min"};
  const chartutil::Interval min5{"5mins"};

  Fixture() {
    // Half a minute into the period, so the candles opened at 12:00 are still in progress for both
    // intervals.
    SetNow(At(12, 0, 30));
    marketdb::Options o;
    o.LocalFile = dir.File("quorvane-market.db");
    o.DisableCron = true;
    auto opened = marketdb::New(o);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(opened) << opened.error().Text();
    store = std::make_shared<dbproxy::MarketDBProxy>(logutil::Logger(), std::move(*opened));
    db = std::make_shared<MarketDB>(store);
    identity = *exchutil::NewIdentity("binance");
    inner->symbols = {btc, eth};
    inner->intervals = {min1, min5};
    inner->traits = {.MaxCandles = 1000,
                     .CandleTTL = kMinute,
                     .TickerTTL = 10 * kSecond,
                     .PositionTTL = kMinute,
                     .AccountInfoTTL = kMinute};
  }
  // The cache closes first to end its subscriptions, then the broker, whose pending deliveries may
  // still use the store, and the store last. The cache is null when the test never called Make.
  ~Fixture() {
    if (cache) (void)cache->Close();
    broker->Close();
    (void)store->Close();
  }

  // Makes the cache and initialises it (as the lazy initialiser does).
  void Make(bool init = true) {
    // Traits are read here for the first time; with init false, lifetimes that are zero cache
    // nothing until the test calls Init itself.
    cache = NewExchange(db, inner, broker, metricutil::Factory(&registry), identity,
                        logutil::Logger(sink), {.clock = &g_clock});
    if (init) {
      ASSERT_FALSE(cache->Init(Context()));
    }
  }

  // A counter's value; 0 when the series does not exist.
  double Count(std::string_view name, std::map<std::string, std::string> labels = {}) const {
    // emplace keeps a label the caller already gave, so a test can ask for another identity.
    labels.emplace("identity_codename", identity.Codename);
    labels.emplace("identity_type", identity.Type);
    std::istringstream lines(registry.Expose());
    std::string line;
    while (std::getline(lines, line)) {
      // The brace ends the name, so a longer name with the same beginning does not match, nor do
      // comment lines, which start with a hash sign.
      if (!line.starts_with(std::string(name) + "{")) continue;
      bool all = true;
      for (const auto& [k, v] : labels) {
        all = all && line.find(k + "=\"" + v + "\"") != std::string::npos;
      }
      // The value follows the last space of the line. The first series holding all the labels wins
      // and nothing is summed, so give enough labels to single one out.
      if (all) return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return 0;
  }

  bool Logged(std::string_view text) const {
    for (const std::string& r : sink->Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Asks the store directly, past the MarketDB wrapper, so neither its failure switch nor its read
  // count plays a part.
  uint64_t Stored() { return *store->CountCandles(Context()); }

  void StoreMinutes(const Time& newest, int count) {
    std::vector<Candle> rows;
    for (const chartutil::Candle& c : Minutes(newest, count)) {
      Candle row;
      // Assigning through the base reference fills only the candle part of the row; the key and
      // access time are set below.
      static_cast<chartutil::Candle&>(row) = c;
      row.AccessedAt = TestNow();
      // Must be the same key the cache uses for its market, or its queries would not find these
      // rows.
      row.Exchange = identity.MarketExchange();
      row.Symbol = btc;
      row.Interval = min1;
      rows.push_back(row);
    }
    ASSERT_FALSE(store->CreateCandles(Context(), rows));
  }
};

}  // namespace qv::cache::testing

#endif  // QV_10_EXCHANGE_CACHE_TEST_FIXTURE_H_
