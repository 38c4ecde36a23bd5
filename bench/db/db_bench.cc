// System database: inserting log records one transaction each with the
// retention delete, and one filtered, sorted page over 100,000 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "01_vocab/base/ids.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/dbutil/retention.h"
#include "04_sql/dbutil/test_util.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "06_records/cycle/report.h"
#include "06_records/exchange/config.h"
#include "06_records/log/log.h"
#include "06_records/order/order.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv {
namespace {

using dbutil::testing::TempDir;

// Prints the error and aborts when the database cannot be opened, so callers use the handle
// unchecked. They declare their TempDir before it, so that the database is destroyed first.
std::unique_ptr<systemdb::DB> OpenDB(const TempDir& dir, uint64_t max_logs) {
  systemdb::Options o;
  o.LocalFile = dir.File("quorvane-system.db");
  o.MaxLogs = max_logs;
  // Returns a fixed string, so whatever calls it does no hashing work here.
  o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("x"); };
  auto db = systemdb::New(o);
  if (!db) {
    fprintf(stderr, "%s\n", db.error().Text().c_str());
    abort();
  }
  return std::move(*db);
}

const std::string kMetadata =
    R"({"component":"order tracking","symbol":"BTC_USDT","side":"buy","price":"64123.12",)"
    R"("quantity":"0.00125","exchange":"binance","identity":"cq0f1r0s4k8g00000000"})";

const char* const kMessages[] = {"order placed", "order filled", "cycle completed",
                                 "cannot fetch ticker", "strategy skipped"};

// What the log store does per record: insert, then keep the newest MaxLogs.
Error InsertLog(systemdb::Agent& a, int64_t i, Time t) {
  // The insert and the trimming share one callback, so a failed insert returns before anything is
  // deleted, and the cost of both lands in the same transaction.
  return dbutil::WrapTx(Context(), a.sql(), [&](dbutil::Executor& tx) -> Error {
    // There is no column list: the five values must follow the column order of the logs table. The
    // level runs through 0 to 3 and the text through five messages, so i = 7 gives level 3 and
    // "cycle completed".
    if (Error err =
            tx.Exec(Context(), "INSERT INTO logs VALUES ($1, $2, $3, $4, $5)",
                    {dbutil::Value(NewSortableID()), dbutil::Value::Time(t), dbutil::Value(i % 4),
                     dbutil::Value(kMessages[i % 5]), dbutil::Value::BlobRef(kMetadata)})) {
      return err;
    }
    // The bound comes from the options the database was opened with. BM_FilteredSortedPage opens
    // with 0 and relies on that not trimming its rows.
    return dbutil::KeepNewest(Context(), tx, "logs", "created_at", a.opts().MaxLogs);
  });
}

void BM_InsertLogWithRetention(benchmark::State& state) {
  TempDir dir;
  auto db = OpenDB(dir, 2000);
  Time t = Now();
  int64_t i = 0;
  for (auto _ : state) {
    // Each record is 1 ms later than the one before, so which rows are the newest is never in
    // question.
    if (Error err = InsertLog(*db, i, t.Add(i * kMillisecond))) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
// The count is fixed because the work changes on the way: the first 2,000 inserts fill the table
// to its bound, and only the 8,000 after them find an older row to delete. The mean covers both.
BENCHMARK(BM_InsertLogWithRetention)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// The query below asks for "message-includes", while this compares with an underscore, so the key
// has to arrive here already converted. An empty key adds no condition; an unknown one is an
// error.
Error LogFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "message_includes") return sqlutil::WhereContains(b, "message", value);
  return httpserver::ErrInvalidFilterKey;
}

Error LogSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"created_at", "created_at"},
                                                     {"message", "message"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

// Two of the five messages contain "order", so 40,000 of the 100,000 rows match. At 50 a page that
// makes 800 pages, and page 3 starts 100 matches in.
void BM_FilteredSortedPage(benchmark::State& state) {
  TempDir dir;
  auto db = OpenDB(dir, 0);
  Time t = Now();
  {
    // One transaction around the whole fill pays for one commit instead of 100,000. InsertLog
    // takes the open transaction as its Agent, just as it takes the database elsewhere.
    auto tx = db->BeginTx(Context());
    for (int64_t i = 0; i < 100000; i++) {
      if (Error err = InsertLog(**tx, i, t.Add(i * kMillisecond))) abort();
    }
    if ((*tx)->Commit()) abort();
  }
  httpserver::Query q;
  q.Limit = 50;
  q.Page = 3;
  q.Filters = {{"message-includes", "order"}};
  q.SortKeys = {{"created-at", false}};
  uint64_t pages = 0;
  for (auto _ : state) {
    auto b = sqlutil::Select(q, LogFilter, LogSort);
    if (!b) abort();
    b->Column("id").Column("created_at").Column("level").Column("message").Column("metadata");
    // The id comes after the sort that Select has already applied, so it only settles ties and
    // keeps the page order fixed.
    b->From("logs").OrderBy("id DESC");
    int rows = 0;
    auto p = dbutil::FetchPage(Context(), db->sql(), *b, [&](const dbutil::Row& r) -> Error {
      // Columns count from 0 in the order selected above, so 3 is the message.
      benchmark::DoNotOptimize(r.Text(3));
      rows++;
      return Error();
    });
    // A short or empty page would be cheaper to fetch and make the figure meaningless, so anything
    // but a full page stops the run.
    if (!p || rows != 50) abort();
    pages = *p;
  }
  state.counters["page_count"] = static_cast<double>(pages);
}
BENCHMARK(BM_FilteredSortedPage)->Unit(benchmark::kMillisecond);

// The store's own path: CreateLog with its retention, one transaction each.
void BM_StoreCreateLog(benchmark::State& state) {
  TempDir dir;
  auto db = OpenDB(dir, 2000);
  Time t = Now();
  // Parsed once, outside the timed loop; a round pays only for copying it into its record.
  auto meta = log::Metadata::FromJSON(kMetadata);
  if (!meta) abort();
  int64_t i = 0;
  for (auto _ : state) {
    // Levels, messages, spacing and bound match BM_InsertLogWithRetention, so the gap between the
    // two results is what CreateLog and building the record add to the bare statements.
    log::Log l;
    l.ID = NewSortableID();
    l.CreatedAt = t.Add(i * kMillisecond);
    l.Level = static_cast<int>(i % 4);
    l.Message = kMessages[i % 5];
    l.Metadata = *meta;
    if (Error err = db->CreateLog(Context(), l)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreCreateLog)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// Besides opening the database, this stores one exchange config and hands its identity back
// through the pointer, which must not be null. The orders made later carry that identity, so they
// have a config to belong to.
std::unique_ptr<systemdb::DB> OpenOrderDB(const TempDir& dir, uint64_t max_unarchived,
                                          exchutil::Identity* identity) {
  systemdb::Options o;
  o.LocalFile = dir.File("quorvane-system.db");
  o.MaxUnarchivedOrders = max_unarchived;
  o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("x"); };
  auto db = systemdb::New(o);
  if (!db) abort();
  *identity = exchutil::NewIdentity("binance").value();
  exchange_scheme::Config c;
  c.ID = NewSortableID();
  c.Name = "main";
  c.Scheme =
      std::make_shared<sqlutil::RawDocument>(exchange_scheme::ErrInvalidSchemeDataType, "{}");
  c.Identity = *identity;
  if ((*db)->CreateExchangeConfig(Context(), c)) abort();
  return std::move(*db);
}

// Everything but the ID follows from i and t, so each run stores the same mix. For example, i = 7
// is an accepted BTC buy with nothing filled, while i = 0 is an ETH sell, half filled and not yet
// accepted.
order::Order MakeOrder(const exchutil::Identity& id, int64_t i, Time t) {
  order::Order o;
  o.ID = NewSortableID();
  o.Identity = id;
  o.ExternalID = std::to_string(i);
  o.Symbol = asset::ParseSymbol(i % 2 ? "BTC_USDT" : "ETH_USDT").value();
  o.Side = i % 3 ? exchutil::Side::kBuy : exchutil::Side::kSell;
  o.Price = Decimal::MustParse("64123.12");
  o.TotalQuantity = Decimal::MustParse("0.5");
  o.FilledQuantity = Decimal::MustParse(i % 4 ? "0" : "0.25");
  o.PlacedAt = t.Add(i * kMillisecond);
  if (i % 5) o.AcceptedAt = o.PlacedAt;
  return o;
}

// The orders the order cases start from: 2,500 visible, 20,000 archived.
constexpr int64_t kFilledOrders = 22500;

// The first n orders through the store, with its archiving.
void PlaceOrders(systemdb::DB& db, const exchutil::Identity& id, Time t, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    if (db.CreateOrder(Context(), MakeOrder(id, i, t))) abort();
  }
}

// CreateOrder with archiving over a table that already holds 20,000
// archived orders (the bound is the engine's default of 2,500).
void BM_StoreCreateOrderWithArchiving(benchmark::State& state) {
  TempDir dir;
  exchutil::Identity id;
  auto db = OpenOrderDB(dir, 2500, &id);
  const Time t = Now();
  PlaceOrders(*db, id, t, kFilledOrders);
  // Numbering goes on where PlaceOrders stopped, so no ExternalID repeats and each new order is
  // placed later than all those stored.
  int64_t i = kFilledOrders;
  for (auto _ : state) {
    if (Error err = db->CreateOrder(Context(), MakeOrder(id, i++, t))) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Every round adds an order, so the time per round could drift with the table's size. A fixed
// count makes that growth the same in each run.
BENCHMARK(BM_StoreCreateOrderWithArchiving)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Order tracking's open-order page and the dashboard's default page over
// 2,500 visible and 20,000 archived orders.
void BM_StoreFetchManyOrders(benchmark::State& state) {
  TempDir dir;
  exchutil::Identity id;
  auto db = OpenOrderDB(dir, 2500, &id);
  PlaceOrders(*db, id, Now(), kFilledOrders);
  httpserver::Query q;
  q.Limit = 50;
  q.Page = 1;
  // MakeOrder sets nothing about closing or cancelling, so only acceptance and symbol narrow the
  // list: i must be odd and not a multiple of 5. That is 4 in 10, or 1,000 of the 2,500 visible
  // orders.
  if (state.range(0) == 1) {
    q.Filters = {{"closed_eq", "false"},
                 {"accepted_eq", "true"},
                 {"cancelled_eq", "false"},
                 {"symbol_eq", "BTC_USDT"}};
  }
  uint64_t pages = 0;
  for (auto _ : state) {
    auto page = db->FetchManyOrders(Context(), q);
    if (!page || page->orders.size() != 50) abort();
    pages = page->page_count;
  }
  state.counters["page_count"] = static_cast<double>(pages);
}
BENCHMARK(BM_StoreFetchManyOrders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The dashboard's default page far down the list (page 50 of 50 over the
// same orders: its start is 2,450 rows in), read again and again with
// nothing committed in between.
void BM_StoreFetchFarOrderPage(benchmark::State& state) {
  TempDir dir;
  exchutil::Identity id;
  auto db = OpenOrderDB(dir, 2500, &id);
  PlaceOrders(*db, id, Now(), kFilledOrders);
  httpserver::Query q;
  q.Limit = 50;
  // The last page is full only while exactly 2,500 orders are visible; with 2,499 it would hold 49
  // and the check below would abort.
  q.Page = 50;
  for (auto _ : state) {
    auto page = db->FetchManyOrders(Context(), q);
    if (!page || page->orders.size() != 50) abort();
  }
}
BENCHMARK(BM_StoreFetchFarOrderPage)->Unit(benchmark::kMicrosecond);

// Page 1 of the dashboard's default order list over range(0) visible
// orders, with range(1) = 1 a one-row commit every 50 ms on another thread
// (as a running engine commits cycles, logs and orders all the time): each
// commit makes every read connection read the file again.
void BM_StoreOrderPageWhileCommitting(benchmark::State& state) {
  TempDir dir;
  exchutil::Identity id;
  const int64_t visible = state.range(0);
  // The bound equals the number of orders inserted, so none of them is over it.
  auto db = OpenOrderDB(dir, static_cast<uint64_t>(visible), &id);
  const Time t = Now();
  // The orders go in by plain SQL in one transaction, without CreateOrder and its archiving, which
  // keeps the setup short even for 100,000 rows.
  if (dbutil::WrapTx(Context(), db->sql(), [&](dbutil::Executor& tx) -> Error {
        for (int64_t i = 0; i < visible; i++) {
          order::Order o = MakeOrder(id, i, t);
          // The values follow the table's column order. Only the bound fields are stored, so the
          // AcceptedAt that MakeOrder sets on most orders is dropped here.
          if (Error err = tx.Exec(
                  Context(),
                  "INSERT INTO orders VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULL, 0, $9, "
                  "NULL, NULL, NULL)",
                  {dbutil::Value(o.ID), dbutil::Value(o.Identity.ID), dbutil::Value(o.ExternalID),
                   dbutil::Value(o.Symbol.String()),
                   dbutil::Value(std::string(exchutil::SideWord(o.Side))),
                   dbutil::Value(o.Price.String()), dbutil::Value(o.TotalQuantity.String()),
                   dbutil::Value(o.FilledQuantity.String()), dbutil::Value::Time(o.PlacedAt)})) {
            return err;
          }
        }
        return Error();
      })) {
    abort();
  }
  std::atomic<bool> stop = false;
  std::thread writer;
  if (state.range(1) == 1) {
    writer = std::thread([&] {
      int64_t i = 0;
      while (!stop.load()) {
        // The writer commits to the logs table, so the orders being read stay the same and only
        // the effect of the commit shows.
        if (InsertLog(*db, i++, t)) abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  httpserver::Query q;
  q.Limit = 50;
  q.Page = 1;
  for (auto _ : state) {
    auto page = db->FetchManyOrders(Context(), q);
    if (!page || page->orders.size() != 50) abort();
  }
  // The writer uses db and stop by reference, so it must end before they go out of scope;
  // destroying a thread still joinable would also terminate the program. The join may wait out one
  // 50 ms sleep, after timing has ended.
  stop = true;
  if (writer.joinable()) writer.join();
  state.SetItemsProcessed(state.iterations());
}
// Both sizes run with and without the writer. Two seconds leave room for roughly 40 commits,
// enough for their effect to show in the mean.
BENCHMARK(BM_StoreOrderPageWhileCommitting)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->MinTime(2)
    ->Unit(benchmark::kMicrosecond);

// Storing one cycle's report of about 1.2 MB (100 symbols x 5 runs, as a
// live cycle over 100 symbols writes) into a table already at its bound of
// 100 cycles: every store also deletes the oldest cycle.
void BM_StoreCreateEngineCycle(benchmark::State& state) {
  TempDir dir;
  systemdb::Options o;
  o.LocalFile = dir.File("quorvane-system.db");
  o.MaxCycles = 100;
  o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("x"); };
  auto db = systemdb::New(o);
  if (!db) abort();
  cycle::Report report(nullptr);
  // Each text is 2,414 bytes: 2,400 of filler and 14 of JSON around it. Times 500 runs, that is
  // about 1.2 MB.
  const std::string text = R"({"candles":")" + std::string(2400, 'c') + R"("})";
  for (int s = 0; s < 100; s++) {
    const asset::Symbol symbol(fmt::format("S{:03}", s), "USDT");
    for (int k = 0; k < 5; k++) report.MarkCompletedText(symbol, fmt::format("s{}", k), text);
  }
  cycle::Cycle c;
  c.SessionID = NewSortableID();
  // The report is finished once, before timing, and every stored cycle carries it, so the loop
  // measures storing and not building.
  c.Report = report.Final();
  Time t = Now();
  uint64_t n = 0;
  // Each call renews the ID, number and times of the one shared cycle. Starts lie 1 s apart, so
  // the oldest cycle is always clear.
  auto store = [&] {
    c.ID = NewSortableID();
    c.Number = ++n;
    c.StartedAt = t.Add(static_cast<int64_t>(n) * kSecond);
    c.CompletedAt = c.StartedAt.Add(kMillisecond);
    return (*db)->CreateEngineCycle(Context(), c);
  };
  // 150 stores pass the bound of 100, so deleting is already under way when timing starts.
  for (int i = 0; i < 150; i++) {
    if (store()) abort();
  }
  for (auto _ : state) {
    if (Error err = store()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreCreateEngineCycle)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
