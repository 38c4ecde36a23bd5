/*
 * Checks how the candle store writes, filters, renews and expires rows, using a database file in a
 * temporary directory. The fixture hands the store a clock, a ticker and a query observer that the
 * tests hold, so time moves and expiry runs happen when a test says so. Tests write candles made
 * by a helper, read pages back and look at the raw rows with plain SQL. A fetch rewrites the
 * access time of the rows it returns, so the order of raw reads and fetches matters.
 */
#include "08_storage/marketdb/marketdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/logger.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "04_sql/sqlutil/value.h"
#include "05_http/httpserver/errors.h"

namespace qv::marketdb {
namespace {

using dbutil::Row;
using dbutil::Value;
using dbutil::testing::TempDir;

const Time kT0 = Time::FromCivil(2024, 6, 1, 12, 0, 0, 0);

// Values above 59 must carry into hours and days: minute 6999 is 4 days, 20 hours and 39 minutes
// after midnight, and the tests with thousands of rows need such minutes to stay distinct.
Time Minute(int m) { return Time::FromCivil(2024, 5, 1, 0, m, 0, 0); }

// High and Low lie one above and one below the price, so mixed-up columns show when whole candles
// are compared. The symbol and interval results are dereferenced unchecked, so callers must pass
// text that parses.
Candle Make(int minute, std::string_view price, Time accessed, std::string exchange = "binance",
            std::string_view symbol = "BTC_USDT", std::string_view interval = "1min") {
  Decimal p = Decimal::MustParse(price);
  Candle c;
  c.OpenedAt = Minute(minute);
  c.Open = p;
  c.High = p + Decimal::FromInt(1);
  c.Low = p - Decimal::FromInt(1);
  c.Close = p;
  c.Volume = Decimal::MustParse("0.00000001");
  c.AccessedAt = accessed;
  c.Exchange = std::move(exchange);
  c.Symbol = *asset::ParseSymbol(symbol);
  c.Interval = *chartutil::ParseInterval(interval);
  return c;
}

// Pages count from 1, and the store refuses a zero limit or page. With no sort keys it returns the
// latest opening time first.
httpserver::Query Q(uint64_t limit, uint64_t page, std::map<std::string, std::string> filters = {},
                    std::vector<httpserver::SortKey> sorts = {}) {
  httpserver::Query q;
  q.Limit = limit;
  q.Page = page;
  q.Filters = std::move(filters);
  q.SortKeys = std::move(sorts);
  return q;
}

std::vector<int> Minutes(const std::vector<Candle>& cs) {
  std::vector<int> out;
  for (const Candle& c : cs) out.push_back(static_cast<int>(c.OpenedAt.Sub(Minute(0)) / kMinute));
  return out;
}

// A clock the test moves; read from the expiry job's task too.
class FakeClock final : public ManualClock {
 public:
  FakeClock() : ManualClock(kT0) {}
  Time Now() const override {
    if (fail_) throw std::runtime_error("clock broke");
    return ManualClock::Now();
  }
  void Fail(bool fail) { fail_ = fail; }

 private:
  std::atomic<bool> fail_ = false;
};

// Stands for the hour between two expiry runs: the job waits in Wait until
// the test lets one run happen.
class FakeTicker {
 public:
  // Called on the job's task. It records the duration and announces itself before blocking, since
  // RunOnce watches both: waiting_ to know that the job is idle, the size of waits_ to know that a
  // run is over. Returns true after taking one tick, and false when the wait ended without one.
  bool Wait(const Context& ctx, Duration d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    waiting_++;
    cv_.notify_all();
    bool ticked = ctx.Wait(lock, cv_, [&] { return ticks_ > 0; });
    waiting_--;
    cv_.notify_all();
    if (!ticked) return false;
    ticks_--;
    return true;
  }
  // Lets the job run once and returns when that run has finished (the job
  // waits again).
  void RunOnce() {
    std::unique_lock lock(mu_);
    // The job may not have reached its first Wait yet. A size of waits_ taken before that would
    // make the first Wait look like a finished run.
    cv_.wait(lock, [&] { return waiting_ > 0; });
    size_t before = waits_.size();
    ticks_++;
    cv_.notify_all();
    // Waits for a new entry and not for waiting_ above zero, which still holds right after the
    // tick because the job hasn't woken yet. With one entry before the tick, the job wakes, runs,
    // calls Wait again and makes it two.
    cv_.wait(lock, [&] { return waits_.size() > before; });
  }
  std::vector<Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // Guards waits_, waiting_ and ticks_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Duration> waits_;
  int waiting_ = 0;
  int ticks_ = 0;
};

// The error records a logger received, as "message" or "message: error".
class Logs {
 public:
  logutil::Logger Logger() { return logutil::Logger(sink_); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      EXPECT_EQ(e.level, logutil::Level::kError) << e.record;
      auto rec = nlohmann::json::parse(e.record);
      std::string line = rec.value("message", "");
      if (rec.contains("error")) line += ": " + rec["error"].get<std::string>();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
};

// Tells tests how many statements reached the database. Refreshes are recognised by how their text
// begins, so a change to the opening words of that SQL would leave refreshes_ at zero.
class CountingObserver : public dbutil::QueryObserver {
 public:
  void OnQuery(std::string_view, std::string_view query, std::optional<double>) override {
    std::lock_guard lock(mu_);
    total_++;
    if (query.starts_with("UPDATE candles SET accessed_at")) refreshes_++;
  }
  int total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  // Guards total_ and refreshes_.
  std::mutex mu_;
  int total_ = 0;
  int refreshes_ = 0;
};

class MarketDBTest : public ::testing::Test {
 protected:
  // Sets no MaxCacheAge, so rows don't expire and no job starts unless a test adds one. The store
  // gets the address of clock_ and a callback bound to this fixture, so it must be gone before the
  // fixture is; a store held in the test body is.
  Options Opts() {
    Options o;
    o.LocalFile = dir_.File("quorvane-market.db");
    o.clock = &clock_;
    o.expiry_wait = [this](const Context& ctx, Duration d) { return ticker_.Wait(ctx, d); };
    o.observer = observer_;
    return o;
  }

  std::unique_ptr<DB> Open(Options o) {
    auto db = New(std::move(o), logs_.Logger());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  // Every stored row, expired or not, by opening minute: the access time text.
  std::map<int, std::string> Stored(DB& db) {
    // Goes around the store's own reads, so it neither hides expired rows nor renews access times.
    // The minute is the sole key: rows of several markets opened in the same minute share one
    // entry, and the last one read wins.
    std::map<int, std::string> out;
    Error err = db.sql().Query(Context(), "SELECT opened_at, accessed_at FROM candles", {},
                               [&](const Row& r) -> Error {
                                 Time t = *sqlutil::ParseTime(r.Text(0));
                                 out[static_cast<int>(t.Sub(Minute(0)) / kMinute)] = r.Text(1);
                                 return Error();
                               });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  FakeTicker ticker_;
  Logs logs_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

// A negative age, here one nanosecond, is refused before the file is created. A good open makes a
// file that its owner alone can read and write, and applies the initial migration. Closing twice
// gives no error.
TEST_F(MarketDBTest, NewRefusesNegativeAgeAndCreatesPrivateFile) {
  Options o = Opts();
  o.MaxCacheAge = -kNanosecond;
  auto refused = New(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrInvalidMaxCacheAge);
  EXPECT_EQ(refused.error().Text(), "invalid max cache age");
  EXPECT_FALSE(std::filesystem::exists(o.LocalFile));

  auto db = Open(Opts());
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(stat(Opts().LocalFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::vector<std::string> ids;
  ASSERT_FALSE(
      db->sql().Query(Context(), "SELECT id FROM migrations", {}, [&](const Row& r) -> Error {
        ids.emplace_back(r.Text(0));
        return Error();
      }));
  EXPECT_EQ(ids, std::vector<std::string>{"20231218200139_initial.sql"});
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
}

// Minutes 0 to 9 are written first, then 5 to 14 with another price and access time. The five
// shared minutes are overwritten, not added, so 15 rows remain: 0 to 4 with the first values, 5 to
// 14 with the second.
TEST_F(MarketDBTest, UpsertOfOverlappingRangesKeepsOneRowPerKey) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  int before = observer_->total();
  ASSERT_FALSE(db->CreateCandles(Context(), {}));
  EXPECT_EQ(observer_->total(), before);  // nothing sent

  // Digits a double would lose, and trailing zeros that carry no value.
  const std::string big = "123456789012345678901234567890.123456789012345678";
  std::vector<Candle> first, second;
  for (int m = 0; m < 10; m++) first.push_back(Make(m, big, kT0));
  Time later = kT0.Add(kMinute);
  for (int m = 5; m < 15; m++) second.push_back(Make(m, "0.000000000000000001", later));
  ASSERT_FALSE(db->CreateCandles(Context(), first));
  ASSERT_FALSE(db->CreateCandles(Context(), second));

  // Read before the fetch below, which sets the access time of all 15 rows to kT0, even where the
  // stored one was a minute later.
  std::map<int, std::string> stored = Stored(*db);
  ASSERT_EQ(stored.size(), 15u);
  for (int m = 0; m < 15; m++) {
    EXPECT_EQ(stored[m], sqlutil::FormatTime(m < 5 ? kT0 : later)) << m;
  }

  auto page = db->FetchManyCandles(
      Context(), Q(100, 1, {{"symbol_eq", "BTC_USDT"}}, {{.Key = "opened_at", .Asc = true}}));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->candles.size(), 15u);
  EXPECT_EQ(page->page_count, 1u);
  for (int m = 0; m < 15; m++) {
    Candle want = m < 5 ? first[m] : second[m - 5];
    want.AccessedAt = kT0;  // the read's refresh time
    EXPECT_EQ(page->candles[m], want) << m;
    EXPECT_EQ(page->candles[m].Open.String(), m < 5 ? big : "0.000000000000000001");
  }
}

// A trigger makes the third of four inserts fail. The two before it must then be undone: the
// stored row keeps its price of 1, and minute 1 isn't there.
TEST_F(MarketDBTest, CreateCandlesIsAllOrNothing) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->CreateCandles(Context(), std::vector<Candle>{Make(0, "1", kT0)}));
  ASSERT_FALSE(
      db->sql().Exec(Context(),
                     "CREATE TRIGGER refuse BEFORE INSERT ON candles "
                     "WHEN NEW.symbol = 'BAD_X' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The first candle would overwrite the stored row, the second is new.
  std::vector<Candle> list = {Make(0, "2", kT0), Make(1, "2", kT0),
                              Make(2, "2", kT0, "binance", "BAD_X"), Make(3, "2", kT0)};
  Error err = db->CreateCandles(Context(), list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "refused");
  auto page = db->FetchManyCandles(Context(), Q(10, 1));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->candles.size(), 1u);
  EXPECT_EQ(page->candles[0].Open.String(), "1");

  // On a transaction the caller decides.
  list.erase(list.begin() + 2);
  // Without the refused candle, minutes 0, 1 and 3 are left, and minute 0 replaces the stored row,
  // so the transaction counts 3. Rolling back comes first because it must find 1 row afterwards;
  // once the commit has run, the table holds 3 either way.
  for (bool commit : {false, true}) {
    auto tx = db->BeginTx(Context());
    ASSERT_TRUE(tx);
    ASSERT_FALSE((*tx)->CreateCandles(Context(), list));
    EXPECT_EQ(*(*tx)->CountCandles(Context()), 3u);
    ASSERT_FALSE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_EQ(*db->CountCandles(Context()), commit ? 3u : 1u);
  }
}

// Ten minutes of one market stand beside four rows at minute 3 that differ in exchange, symbol or
// interval, so a filter that isn't applied can let a foreign row in.
TEST_F(MarketDBTest, FetchFiltersSortsAndRefreshes) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  Time old = kT0.Add(-kMinute);
  std::vector<Candle> rows;
  for (int m = 0; m < 10; m++) rows.push_back(Make(m, "10", old));
  rows.push_back(Make(3, "20", old, "coinbase"));
  rows.push_back(Make(3, "30", old, "binance", "ETH_BTC"));
  rows.push_back(Make(3, "40", old, "binance", "BTC_USDT", "1hour"));
  rows.push_back(Make(3, "50", old, "binance", "BTC"));  // account-wide symbol
  ASSERT_FALSE(db->CreateCandles(Context(), rows));

  // These values still match: spaces around the symbol, a slash inside it and capitals in the
  // interval are accepted. Minutes 0 to 6 pass, so with 3 rows to a page there are 3 pages, and
  // the last holds minute 0 alone.
  const std::map<std::string, std::string> cache_filters = {
      {"exchange_eq", "binance"},
      {"symbol_eq", " BTC/USDT "},
      {"interval_eq", "1MIN"},
      {"opened_at_le", "2024-05-01T00:06:00Z"}};
  auto page = db->FetchManyCandles(Context(), Q(3, 1, cache_filters));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(Minutes(page->candles), (std::vector<int>{6, 5, 4}));
  EXPECT_EQ(page->page_count, 3u);  // 7 rows at or before minute 6
  std::map<int, std::string> stored = Stored(*db);
  // Just the three rows on the page are renewed. Minutes 0 to 3 match the filters too but keep
  // their old access time.
  for (int m = 0; m < 10; m++) {
    EXPECT_EQ(stored[m], sqlutil::FormatTime(m >= 4 && m <= 6 ? kT0 : old)) << m;
  }
  for (const Candle& c : page->candles) EXPECT_EQ(c.AccessedAt, kT0);

  // An offset of two hours turns 02:01 into 00:01 UTC, so minutes 1 and 0 match. BTC finds the
  // account-wide row and not BTC_USDT. A filter value that holds SQL text is compared as plain
  // text; it finds nothing, which gives 0 pages, and the final count still shows 14 rows.
  struct Case {
    httpserver::Query query;
    std::vector<int> minutes;
    uint64_t pages;
  } cases[] = {
      {Q(3, 3, cache_filters), {0}, 3},
      {Q(2, 1, {{"exchange_eq", "binance"}, {"symbol_eq", "BTC_USDT"}, {"interval_eq", "1min"}},
         {{.Key = "opened_at", .Asc = true}}),
       {0, 1},
       5},
      // Another offset is the same instant in UTC.
      {Q(10, 1, {{"symbol_eq", "BTC_USDT"}, {"opened_at_le", "2024-05-01T02:01:00+02:00"}}),
       {1, 0},
       1},
      {Q(10, 1, {{"exchange_eq", "coinbase"}}), {3}, 1},
      {Q(10, 1, {{"symbol_eq", "BTC"}}), {3}, 1},
      {Q(10, 1, {{"interval_eq", "1hour"}}), {3}, 1},
      {Q(10, 1, {{"exchange_eq", "binance'; DROP TABLE candles; --"}}), {}, 0},
      {Q(10, 1, {{"exchange_eq", "kraken"}}), {}, 0},
  };
  for (const Case& c : cases) {
    auto p = db->FetchManyCandles(Context(), c.query);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(Minutes(p->candles), c.minutes);
    EXPECT_EQ(p->page_count, c.pages);
  }
  EXPECT_EQ(*db->CountCandles(Context()), 14u);
}

// Bad input has to be caught while the query is being built. The observer's total stays the same
// across the loop, which shows that no statement was sent, and each error carries status 400.
TEST_F(MarketDBTest, FetchRefusesBadQueriesBeforeReading) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->CreateCandles(Context(), std::vector<Candle>{Make(0, "1", kT0)}));
  struct Case {
    httpserver::Query query;
    std::string message;
  } cases[] = {
      {Q(0, 1), "invalid limit"},
      {Q(1, 0), "invalid page"},
      {Q(1, 1, {{"volume_gt", "1"}}), "invalid filter key"},
      {Q(1, 1, {{"symbol_eq", "btc_usdt"}}), "invalid filter value"},
      {Q(1, 1, {{"interval_eq", "2h"}}), "invalid filter value"},
      {Q(1, 1, {{"opened_at_le", "yesterday"}}), "invalid filter value"},
      {Q(1, 1, {}, {{.Key = "volume", .Asc = true}}), "invalid sort key"},
  };
  int before = observer_->total();
  for (const Case& c : cases) {
    auto p = db->FetchManyCandles(Context(), c.query);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(errutil::Message(p.error()), c.message);
    EXPECT_EQ(errutil::Code(p.error()), 400) << c.message;
  }
  EXPECT_EQ(observer_->total(), before);
}

// The age limit has to hold at read time, since DisableCron takes away the job that would delete
// expired rows. Counts and page totals leave the expired row out as well.
TEST_F(MarketDBTest, ExpiredRowsAreHiddenUntilRewritten) {
  Options o = Opts();
  o.MaxCacheAge = kHour;
  o.DisableCron = true;
  auto db = Open(o);
  ASSERT_TRUE(db);
  // Exactly at the limit is expired; a nanosecond later is not.
  ASSERT_FALSE(db->CreateCandles(
      Context(),
      std::vector<Candle>{Make(0, "1", kT0.Add(-kHour)),
                          Make(1, "1", kT0.Add(-kHour + kNanosecond)), Make(2, "1", kT0)}));
  EXPECT_EQ(*db->CountCandles(Context()), 2u);
  auto page = db->FetchManyCandles(Context(), Q(10, 1));
  ASSERT_TRUE(page);
  EXPECT_EQ(Minutes(page->candles), (std::vector<int>{2, 1}));
  EXPECT_EQ(page->page_count, 1u);
  EXPECT_EQ(Stored(*db).size(), 3u);  // no job: the expired row stays in the file

  // The read renewed minute 1, which would have expired a nanosecond after kT0.
  clock_.Set(kT0.Add(30 * kMinute));
  EXPECT_EQ(*db->CountCandles(Context()), 2u);
  clock_.Set(kT0.Add(kHour));
  EXPECT_EQ(*db->CountCandles(Context()), 0u);

  ASSERT_FALSE(db->CreateCandles(Context(), std::vector<Candle>{Make(0, "7", kT0.Add(kHour))}));
  page = db->FetchManyCandles(Context(), Q(10, 1));
  ASSERT_TRUE(page);
  EXPECT_EQ(Minutes(page->candles), (std::vector<int>{0}));
  EXPECT_EQ(page->candles[0].Open.String(), "7");
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(ticker_.waits().empty());
}

TEST_F(MarketDBTest, ExpiryJobRunsHourlyAndStopsOnClose) {
  Options o = Opts();
  o.MaxCacheAge = kHour;
  auto db = Open(o);
  ASSERT_TRUE(db);
  const Time expired = kT0.Add(-kHour), valid = kT0.Add(-kHour + kSecond);
  // Fewer rows than one delete batch holds.
  ASSERT_FALSE(db->CreateCandles(
      Context(), std::vector<Candle>{Make(10000, "1", expired), Make(10001, "1", valid)}));
  ticker_.RunOnce();
  EXPECT_EQ(Stored(*db).size(), 1u);
  EXPECT_EQ(Stored(*db).count(10001), 1u);

  // Enough rows for several batches; every third row is expired.
  std::vector<Candle> rows;
  // Of minutes 0 to 6999, 2334 divide by 3 and are expired. With row 10001 left from the first
  // run, 7001 rows go down to 4667.
  for (int m = 0; m < 7000; m++) rows.push_back(Make(m, "1", m % 3 == 0 ? expired : valid));
  ASSERT_FALSE(db->CreateCandles(Context(), rows));
  ASSERT_EQ(Stored(*db).size(), 7001u);
  ticker_.RunOnce();
  std::map<int, std::string> stored = Stored(*db);
  EXPECT_EQ(stored.size(), 4667u);
  EXPECT_EQ(stored.count(0) + stored.count(3) + stored.count(6999), 0u);
  EXPECT_EQ(stored.count(1) + stored.count(6998), 2u);
  for (Duration d : ticker_.waits()) EXPECT_EQ(d, kHour);

  // The next run an hour later finds the rest expired; its failures go to
  // the logger set meanwhile.
  clock_.Set(kT0.Add(kSecond));
  // Rows written as valid were accessed one second less than an hour before kT0, so a clock one
  // second later puts them exactly on the limit.
  ticker_.RunOnce();
  EXPECT_TRUE(Stored(*db).empty());
  Logs replaced;
  db->SetLogger(replaced.Logger());
  // Without the table the next delete fails. The job must log that and go back to waiting; if it
  // ended instead, RunOnce would never return.
  ASSERT_FALSE(db->sql().Exec(Context(), "DROP TABLE candles"));
  ticker_.RunOnce();
  // Fault records carry the fault's own text in development builds only.
  const bool development = logutil::IsDevelopment();
  // This setting lives outside the fixture, so its former value is put back below for whatever
  // runs next.
  logutil::SetDevelopment(true);
  clock_.Fail(true);
  ticker_.RunOnce();
  clock_.Fail(false);
  logutil::SetDevelopment(development);
  EXPECT_EQ(replaced.lines(), (std::vector<std::string>{"cannot delete old candles",
                                                        "cannot execute cron job: clock broke"}));
  EXPECT_TRUE(logs_.lines().empty());

  ASSERT_FALSE(db->Close());
  EXPECT_EQ(ticker_.waiting(), 0);  // the job has ended
  // One wait at the start and one after each of the five runs.
  EXPECT_EQ(ticker_.waits().size(), 6u);
}

TEST_F(MarketDBTest, NoJobWithoutMaxAge) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->CreateCandles(Context(), std::vector<Candle>{Make(0, "1", Time())}));
  clock_.Set(kT0.Add(100000 * kHour));
  EXPECT_EQ(*db->CountCandles(Context()), 1u);
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(ticker_.waits().empty());
}

// Splitting the refresh into statements must lose no row. The whole table takes 5: 3000 BTC_USDT
// rows need 3 and 1500 ETH_BTC rows need 2. A page of seven rows takes 2 because it holds both
// markets.
TEST_F(MarketDBTest, LargePagesRefreshEveryRow) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  // Two markets whose rows interleave in the default order.
  std::vector<Candle> rows;
  for (int m = 0; m < 3000; m++) rows.push_back(Make(m, "1", kT0));
  for (int m = 0; m < 1500; m++) rows.push_back(Make(m, "1", kT0, "binance", "ETH_BTC"));
  ASSERT_FALSE(db->CreateCandles(Context(), rows));
  const std::map<std::string, std::string> btc = {{"symbol_eq", "BTC_USDT"}};
  struct Case {
    httpserver::Query query;
    size_t rows;
    int statements;  // refresh statements of at most 1024 rows, one market each
  } cases[] = {
      {Q(1000, 1, btc), 1000, 1},
      {Q(1024, 1, btc), 1024, 1},
      {Q(1025, 1, btc), 1025, 2},
      {Q(2500, 2, btc), 500, 1},
      {Q(3000, 1, btc), 3000, 3},
      {Q(4500, 1), 4500, 5},
      {Q(7, 1, {}, {{.Key = "opened_at", .Asc = true}}), 7, 2},
  };
  for (int i = 0; const Case& c : cases) {
    // Each case gets its own second, so the rows with exactly this access time are those renewed
    // by this fetch and not by an earlier one.
    Time at = kT0.Add(++i * kSecond);
    clock_.Set(at);
    int before = observer_->refreshes();
    auto page = db->FetchManyCandles(Context(), c.query);
    ASSERT_TRUE(page) << c.query.Limit << ": " << page.error().Text();
    ASSERT_EQ(page->candles.size(), c.rows) << c.query.Limit;
    EXPECT_EQ(observer_->refreshes() - before, c.statements) << c.query.Limit;
    uint64_t refreshed = 0;
    ASSERT_FALSE(db->sql().QueryRow(Context(),
                                    "SELECT COUNT(*) FROM candles WHERE accessed_at = $1",
                                    {Value::Time(at)}, [&](const Row& r) -> Error {
                                      refreshed = static_cast<uint64_t>(r.Int64(0));
                                      return Error();
                                    }));
    EXPECT_EQ(refreshed, c.rows) << c.query.Limit;
    for (const Candle& candle : page->candles) ASSERT_EQ(candle.AccessedAt, at);
  }
}

// The five number columns get different values, so each must be read from its own column. The
// insert names no columns and depends on their order in the table. Integers, reals and text become
// exact decimals, and 7.000 comes back as 7.
TEST_F(MarketDBTest, ReadsNumbersOfOlderFiles) {
  auto db = Open(Opts());
  ASSERT_TRUE(db);
  // Files whose price columns had numeric affinity hold integers and reals.
  ASSERT_FALSE(db->sql().Exec(
      Context(), "INSERT INTO candles VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {Value::Time(Minute(0)), Value(int64_t{42}), Value(0.5), Value(int64_t{-3}), Value(1.25),
       Value("7.000"), Value::Time(kT0), Value("binance"), Value("BTC_USDT"), Value("1min")}));
  auto page = db->FetchManyCandles(Context(), Q(1, 1));
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->candles.size(), 1u);
  const Candle& c = page->candles[0];
  EXPECT_EQ(c.Open.String(), "42");
  EXPECT_EQ(c.High.String(), "0.5");
  EXPECT_EQ(c.Low.String(), "-3");
  EXPECT_EQ(c.Close.String(), "1.25");
  EXPECT_EQ(c.Volume.String(), "7");

  // Text that isn't a number must fail the fetch and not turn into some price.
  ASSERT_FALSE(db->sql().Exec(Context(), "UPDATE candles SET open = 'abc'"));
  EXPECT_FALSE(db->FetchManyCandles(Context(), Q(1, 1)));
}

// A missing row becomes ErrNotFound even when the error is wrapped. Other errors pass through, and
// an empty error stays empty, so a result can go to DetectError without being checked first.
TEST(MarketDBDetectErrorTest, OnlyMissingRowsChange) {
  EXPECT_EQ(DetectError(errutil::ErrNoRows), errutil::ErrNotFound);
  EXPECT_EQ(DetectError(WrapError(errutil::ErrNoRows, "fetch")), errutil::ErrNotFound);
  Error other = NewError("disk I/O error");
  EXPECT_EQ(DetectError(other), other);
  EXPECT_FALSE(DetectError(Error()));
}

}  // namespace
}  // namespace qv::marketdb
