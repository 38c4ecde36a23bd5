#include "08_storage/marketdb/marketdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <tuple>

#include "03_log/logutil/recover.h"
#include "04_sql/dbutil/detect.h"
#include "04_sql/dbutil/migrate.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/sqlutil/select.h"
#include "04_sql/sqlutil/value.h"
#include "05_http/httpserver/errors.h"
#include "08_storage/marketdb/migrations.h"

namespace qv::marketdb {

const Error ErrInvalidMaxCacheAge = NewError("invalid max cache age");

namespace {

using dbutil::Row;
using dbutil::Value;

constexpr Duration kExpiryInterval = kHour;

// The expiry job walks the table in key order, deleting among 2048 rows
// per statement: each batch holds the connection for a few milliseconds at
// most, so readers get their turn in between. Row values compare keys in
// the primary key's order, so every statement is a range of that key.
constexpr char kFirstBatchEnd[] =
    "SELECT exchange, symbol, interval, opened_at FROM candles "
    "ORDER BY exchange, symbol, interval, opened_at LIMIT 1 OFFSET 2047";
constexpr char kNextBatchEnd[] =
    "SELECT exchange, symbol, interval, opened_at FROM candles "
    "WHERE (exchange, symbol, interval, opened_at) > ($1, $2, $3, $4) "
    "ORDER BY exchange, symbol, interval, opened_at LIMIT 1 OFFSET 2047";
constexpr char kDeleteFirstBatch[] =
    "DELETE FROM candles WHERE accessed_at <= $1 "
    "AND (exchange, symbol, interval, opened_at) <= ($2, $3, $4, $5)";
constexpr char kDeleteNextBatch[] =
    "DELETE FROM candles WHERE accessed_at <= $1 "
    "AND (exchange, symbol, interval, opened_at) > ($2, $3, $4, $5) "
    "AND (exchange, symbol, interval, opened_at) <= ($6, $7, $8, $9)";
constexpr char kDeleteOnlyBatch[] = "DELETE FROM candles WHERE accessed_at <= $1";
constexpr char kDeleteLastBatch[] =
    "DELETE FROM candles WHERE accessed_at <= $1 "
    "AND (exchange, symbol, interval, opened_at) > ($2, $3, $4, $5)";

constexpr char kInsertCandle[] =
    "INSERT INTO candles VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)\n"
    "ON CONFLICT (exchange,symbol,interval,opened_at) DO UPDATE SET\n"
    "open = $2,\n"
    "high = $3,\n"
    "low = $4,\n"
    "close = $5,\n"
    "volume = $6,\n"
    "accessed_at = $7";

// The columns of a candle read, in table order (the row mapper reads them by
// position).
constexpr char kCandleColumns[] =
    "candles.opened_at, candles.open, candles.high, candles.low, candles.close, "
    "candles.volume, candles.accessed_at, candles.exchange, candles.symbol, candles.interval";

// The access refresh updates the rows read market by market, each
// statement naming one market and a list of opening times: one primary-key
// lookup per row, and no expression grows with the page (an OR of row
// conditions would hit SQLite's expression-depth limit of 1000 at 996 rows).
// Lists come in a few fixed lengths of at most 1024 (far below the limit of
// bound variables), the last one padded by repeating its last time, so that
// the statement cache and the query metrics see a handful of texts instead
// of one per page length.
constexpr size_t kMaxRefreshRows = 1024;
constexpr size_t kRefreshSizeCount = 11;  // 1, 2, 4, ..., 1024

const std::string& RefreshStatement(size_t size_index) {
  static const std::array<std::string, kRefreshSizeCount> kTexts = [] {
    std::array<std::string, kRefreshSizeCount> texts;
    for (size_t k = 0; k < kRefreshSizeCount; k++) {
      std::string& s = texts[k];
      s = "UPDATE candles SET accessed_at = $1 "
          "WHERE exchange = $2 AND symbol = $3 AND interval = $4 AND opened_at IN (";
      for (size_t i = 0; i < (size_t{1} << k); i++) {
        fmt::format_to(std::back_inserter(s), "{}${}", i == 0 ? "" : ", ", 5 + i);
      }
      s.push_back(')');
    }
    return texts;
  }();
  return kTexts[size_index];
}

bool SameMarket(const Candle& a, const Candle& b) {
  return a.Exchange == b.Exchange && a.Symbol == b.Symbol && a.Interval == b.Interval;
}

Error ApplyCandleFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "exchange_eq") {
    b.Where("candles.exchange = ?", Value::Text(value));
    return Error();
  }
  if (key == "symbol_eq") {
    auto symbol = asset::ParseSymbol(value);
    if (!symbol) return httpserver::ErrInvalidFilterValue;
    b.Where("candles.symbol = ?", symbol->String());
    return Error();
  }
  if (key == "interval_eq") {
    auto interval = chartutil::ParseInterval(value);
    if (!interval) return httpserver::ErrInvalidFilterValue;
    b.Where("candles.interval = ?", Value::Text(interval->String()));
    return Error();
  }
  if (key == "opened_at_le") {
    auto t = sqlutil::FilterTime(value);
    if (!t) return t.error();
    b.Where("candles.opened_at <= ?", std::move(*t));
    return Error();
  }
  return httpserver::ErrInvalidFilterKey;
}

Error ApplyCandleSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"opened_at", "candles.opened_at"}};
  return sqlutil::ApplySort(b, kColumns, "candles.opened_at", key, asc);
}

Result<Decimal> DecimalAt(const Row& r, int i) {
  // Text is what this program writes; integers and reals come from files
  // whose columns had numeric affinity.
  if (r.ColumnType(i) == Row::Type::kText) return Decimal::Parse(r.Text(i));
  auto text = r.DecimalTextAt(i);
  if (!text) return Fail(text.error());
  return Decimal::Parse(*text);
}

asset::SQLKind SQLKindOf(Row::Type t) {
  switch (t) {
    case Row::Type::kInt:
      return asset::SQLKind::kInteger;
    case Row::Type::kReal:
      return asset::SQLKind::kFloat;
    case Row::Type::kText:
      return asset::SQLKind::kText;
    case Row::Type::kBlob:
      return asset::SQLKind::kBlob;
    case Row::Type::kNull:
      break;
  }
  return asset::SQLKind::kNull;
}

Error ReadCandle(const Row& r, Candle* c) {
  auto opened = r.TimeAt(0);
  if (!opened) return opened.error();
  c->OpenedAt = *opened;
  Decimal* prices[] = {&c->Open, &c->High, &c->Low, &c->Close, &c->Volume};
  for (int i = 0; i < 5; i++) {
    auto d = DecimalAt(r, i + 1);
    if (!d) return d.error();
    *prices[i] = std::move(*d);
  }
  auto accessed = r.TimeAt(6);
  if (!accessed) return accessed.error();
  c->AccessedAt = *accessed;
  c->Exchange.assign(r.Text(7));
  auto symbol = asset::ScanSymbol(SQLKindOf(r.ColumnType(8)), r.Text(8));
  if (!symbol) return symbol.error();
  c->Symbol = *std::move(symbol);
  // Any stored text is kept, as an interval may hold any text.
  c->Interval = chartutil::Interval(r.Text(9));
  return Error();
}

// The text of the oldest access time that is still valid ("accessed_at >
// cut" holds for valid rows); empty when rows never expire.
std::string ValidSince(const Agent& a) {
  if (a.opts().MaxCacheAge <= Duration::zero()) return std::string();
  return sqlutil::FormatTime(a.Now().Add(-a.opts().MaxCacheAge));
}

}  // namespace

Error DetectError(const Error& err) { return dbutil::DetectNoRows(err); }

// ---- Agent ----

Error Agent::CreateCandles(const Context& ctx, std::span<const Candle> candles) const {
  if (candles.empty()) return Error();
  return dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    // Buffers reused for every candle; the values only borrow them.
    std::string texts[8];
    std::array<Value, 10> args;
    for (const Candle& c : candles) {
      texts[0].clear();
      sqlutil::AppendTime(&texts[0], c.OpenedAt);
      texts[1] = c.Open.String();
      texts[2] = c.High.String();
      texts[3] = c.Low.String();
      texts[4] = c.Close.String();
      texts[5] = c.Volume.String();
      texts[6].clear();
      sqlutil::AppendTime(&texts[6], c.AccessedAt);
      texts[7] = c.Symbol.String();
      for (int i = 0; i < 7; i++) args[i] = Value::TextRef(texts[i]);
      args[7] = Value::TextRef(c.Exchange);
      args[8] = Value::TextRef(texts[7]);
      args[9] = Value::TextRef(c.Interval.String());
      if (Error err = tx.Exec(ctx, kInsertCandle, args)) return err;
    }
    return Error();
  });
}

Result<CandlePage> Agent::FetchManyCandles(const Context& ctx,
                                           const httpserver::Query& query) const {
  auto b = sqlutil::Select(query, ApplyCandleFilter, ApplyCandleSort);
  if (!b) return Fail(b.error());
  if (std::string since = ValidSince(*this); !since.empty()) {
    b->Where("candles.accessed_at > ?", std::move(since));
  }
  b->Column(kCandleColumns).From("candles");

  CandlePage out;
  // The stored opening-time texts: the refresh matches rows by them, and a
  // file written elsewhere may hold a form that reads as the same instant
  // but differs as text.
  std::vector<std::string> opened_at;
  size_t expect = static_cast<size_t>(std::min<uint64_t>(query.Limit, 4096));
  out.candles.reserve(expect);
  opened_at.reserve(expect);
  auto pages = dbutil::FetchPage(ctx, sql(), *b, [&](const Row& r) -> Error {
    Candle& c = out.candles.emplace_back();
    if (Error err = ReadCandle(r, &c)) return err;
    opened_at.emplace_back(r.Text(0));
    return Error();
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  if (out.candles.empty()) return out;

  Time at = Now();
  if (Error err = RefreshAccessTimes(ctx, out.candles, opened_at, at)) return Fail(err);
  for (Candle& c : out.candles) c.AccessedAt = at;
  return out;
}

Error Agent::RefreshAccessTimes(const Context& ctx, std::span<const Candle> candles,
                                std::span<const std::string> opened_at, const Time& at) const {
  // The rows by market, page order kept inside each; a page of one market
  // (what the exchange cache reads) needs no sorting.
  std::vector<uint32_t> order(candles.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  bool one_market = std::all_of(candles.begin(), candles.end(),
                                [&](const Candle& c) { return SameMarket(c, candles[0]); });
  if (!one_market) {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const Candle& x = candles[a];
      const Candle& y = candles[b];
      return std::tie(x.Exchange, x.Symbol, x.Interval) <
             std::tie(y.Exchange, y.Symbol, y.Interval);
    });
  }

  std::string at_text = sqlutil::FormatTime(at);
  std::string symbol_text;
  std::vector<Value> args;
  args.reserve(4 + std::min(candles.size(), kMaxRefreshRows));
  size_t start = 0;
  while (start < order.size()) {
    const Candle& market = candles[order[start]];
    size_t end = start + 1;
    while (end < order.size() && end - start < kMaxRefreshRows &&
           SameMarket(candles[order[end]], market)) {
      end++;
    }
    size_t rows = end - start;
    size_t k = 0;
    while ((size_t{1} << k) < rows) k++;
    args.clear();
    args.push_back(Value::TextRef(at_text));
    args.push_back(Value::TextRef(market.Exchange));
    symbol_text = market.Symbol.String();
    args.push_back(Value::TextRef(symbol_text));
    args.push_back(Value::TextRef(market.Interval.String()));
    for (size_t i = 0; i < (size_t{1} << k); i++) {
      // Padding repeats the last time; IN ignores the repetition.
      args.push_back(Value::TextRef(opened_at[order[start + std::min(i, rows - 1)]]));
    }
    if (Error err = sql().Exec(ctx, RefreshStatement(k), args)) return err;
    start = end;
  }
  return Error();
}

Result<uint64_t> Agent::CountCandles(const Context& ctx) const {
  std::string since = ValidSince(*this);
  uint64_t count = 0;
  auto read = [&](const Row& r) -> Error {
    count = static_cast<uint64_t>(r.Int64(0));
    return Error();
  };
  Error err = since.empty()
                  ? sql().QueryRow(ctx, "SELECT COUNT(*) FROM candles", {}, read)
                  : sql().QueryRow(ctx, "SELECT COUNT(*) FROM candles WHERE accessed_at > $1",
                                   {Value::TextRef(since)}, read);
  if (err) return Fail(err);
  return count;
}

// ---- DB ----

Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger) {
  if (opts.MaxCacheAge < Duration::zero()) return Fail(ErrInvalidMaxCacheAge);
  auto shared = std::make_shared<const Options>(std::move(opts));

  auto db = dbutil::OpenMigrated(
      {.path = shared->LocalFile, .label = "marketdb", .observer = shared->observer},
      EmbeddedMigrations(), shared->clock);
  if (!db) return Fail(db.error());

  std::unique_ptr<DB> out(new DB(*db, shared, std::move(logger)));
  if (!shared->DisableCron && shared->MaxCacheAge > Duration::zero()) out->StartExpiryJob();
  return out;
}

DB::DB(std::shared_ptr<dbutil::Database> db, std::shared_ptr<const Options> opts,
       logutil::Logger logger)
    : Agent(db.get(), std::move(opts)), handle_(std::move(db), std::move(logger)) {}

// Callers that need the outcome of closing call Close themselves.
DB::~DB() { (void)Close(); }

void DB::StartExpiryJob() {
  job_ = std::make_unique<supervisor::Supervisor>();
  job_->Go([this](const Context& ctx) {
    // The first run comes one interval after the start.
    while (opts().expiry_wait ? opts().expiry_wait(ctx, kExpiryInterval)
                              : ctx.SleepFor(kExpiryInterval)) {
      RunExpiry(ctx);
    }
  });
}

void DB::RunExpiry(const Context& ctx) {
  static const logutil::RecoveryPlan kPlan = logutil::NewRecoveryPlan("cannot execute cron job");
  const logutil::Logger logger = handle_.logger();
  // The job's task boundary: a fault in one run must not end the job.
  logutil::Recover(kPlan, logger, [&] {
    Error err = DeleteExpiredCandles(ctx);
    // A run stopped by Close is no failure; the error itself is not logged.
    if (err && !ctx.Done()) logger.Error("cannot delete old candles");
  });
}

Error DB::DeleteExpiredCandles(const Context& ctx) {
  std::string since = ValidSince(*this);
  if (since.empty()) return Error();
  dbutil::Database& db = handle_.db();
  // A window's end key: the texts of its four key columns.
  std::array<std::string, 4> lo, hi;
  bool first = true;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    bool found = false;
    auto read_end = [&](const Row& r) -> Error {
      for (int i = 0; i < 4; i++) hi[i].assign(r.Text(i));
      found = true;
      return Error();
    };
    Error err = first ? db.Query(ctx, kFirstBatchEnd, {}, read_end)
                      : db.Query(ctx, kNextBatchEnd,
                                 {Value::TextRef(lo[0]), Value::TextRef(lo[1]),
                                  Value::TextRef(lo[2]), Value::TextRef(lo[3])},
                                 read_end);
    if (err) return err;
    Value cut = Value::TextRef(since);
    Value l[4] = {Value::TextRef(lo[0]), Value::TextRef(lo[1]), Value::TextRef(lo[2]),
                  Value::TextRef(lo[3])};
    Value h[4] = {Value::TextRef(hi[0]), Value::TextRef(hi[1]), Value::TextRef(hi[2]),
                  Value::TextRef(hi[3])};
    if (!found) {
      // Fewer than a window's rows are left.
      return first ? db.Exec(ctx, kDeleteOnlyBatch, {cut})
                   : db.Exec(ctx, kDeleteLastBatch, {cut, l[0], l[1], l[2], l[3]});
    }
    err = first ? db.Exec(ctx, kDeleteFirstBatch, {cut, h[0], h[1], h[2], h[3]})
                : db.Exec(ctx, kDeleteNextBatch,
                          {cut, l[0], l[1], l[2], l[3], h[0], h[1], h[2], h[3]});
    if (err) return err;
    lo.swap(hi);
    first = false;
  }
}

Error DB::DetectError(const Error& err) const { return marketdb::DetectError(err); }

Error DB::Close() {
  return handle_.Close([this] {
    if (job_) job_->CloseAndWait();
  });
}

}  // namespace qv::marketdb
