// The market database: the candle cache of the exchange layer in its own
// SQLite file, kept across runs.
//
// New refuses a negative maximum cache age, opens (creating with mode 0600)
// the file, applies the embedded migrations and, when a maximum age is set
// and the job is not disabled, starts the hourly expiry job. A row is valid
// while its access time (set by every write and every read that returns it)
// is less than the maximum age old; reads and counts ignore older rows and
// the job deletes them, in small batches so readers never wait long. A
// failed run logs "cannot delete old candles" and the next one comes an hour
// later; a fault inside a run is logged as "cannot execute cron job".
//
// Prices and volumes are stored as their canonical decimal text and read
// back with every digit (trailing fractional zeros are not kept); times are stored as fixed-width
// UTC text (opening times given in another zone are stored as the same instant in UTC).
//
// The candle operations belong to Agent, so they work the same on the
// database (DB) and inside a transaction (Tx). Errors come back as the SQL
// layer gives them; DetectError turns a missing row into 404 "not found".
//
// Thread safety: DB is safe for concurrent use; a Tx belongs to one task,
// which uses only that Tx until it ends (the file has one connection).
#ifndef QV_08_STORAGE_MARKETDB_MARKETDB_H_
#define QV_08_STORAGE_MARKETDB_MARKETDB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/dbutil/hooks.h"
#include "04_sql/dbutil/store.h"
#include "05_http/httpserver/query.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/interval.h"

namespace qv::marketdb {

struct Options {
  std::string LocalFile;  // path of the database file
  // How long a row that is neither written nor read stays valid; zero means
  // rows never expire. Negative is refused.
  Duration MaxCacheAge{};
  bool DisableCron = false;  // no hourly expiry job (management commands)

  // Collaborators; an empty one takes the production default.
  std::shared_ptr<dbutil::QueryObserver> observer;  // dbutil::NewQueryMetrics; none when null
  qv::Clock* clock = nullptr;                       // RealClock(); outlives the database
  // The expiry job's wait between runs: true once d has passed, false when
  // ctx ended first (Context::SleepFor).
  std::function<bool(const Context& ctx, Duration d)> expiry_wait;
};

// "invalid max cache age".
extern const Error ErrInvalidMaxCacheAge;

// One cached candle: the shared candle, when its row was last written or
// read, and its market. Exchange is the market-exchange key of the identity;
// the symbol is stored as its "_" text, the interval as its keyword.
struct Candle : chartutil::Candle {
  Time AccessedAt;
  std::string Exchange;
  asset::Symbol Symbol;
  chartutil::Interval Interval;

  friend bool operator==(const Candle&, const Candle&) = default;
};

struct CandlePage {
  std::vector<Candle> candles;
  uint64_t page_count = 0;  // pages of the query's limit that all valid matching rows fill
};

// The store core: the statement executor (the database or one transaction)
// and the options.
class Agent : public dbutil::AgentCore<Options> {
 public:
  // Stores every candle or none: a candle whose key (exchange, symbol,
  // interval, opening time) is stored replaces that row's prices, volume and
  // access time. The access time written is the candle's own. On a Tx it
  // runs inside that transaction.
  Error CreateCandles(const Context& ctx, std::span<const Candle> candles) const;

  // One page of valid candles. Filters: "exchange_eq" (any text),
  // "symbol_eq" (a symbol), "interval_eq" (an interval keyword),
  // "opened_at_le" (RFC 3339); sort key "opened_at" (default: newest first).
  // 400 "invalid limit", "invalid page", "invalid filter key", "invalid
  // filter value" or "invalid sort key" before anything is read. Every
  // candle returned gets one new access time, written back before the call
  // returns; a failed write-back fails the call.
  Result<CandlePage> FetchManyCandles(const Context& ctx, const httpserver::Query& query) const;

  // The number of valid rows.
  Result<uint64_t> CountCandles(const Context& ctx) const;

 protected:
  using AgentCore::AgentCore;

 private:
  Error RefreshAccessTimes(const Context& ctx, std::span<const Candle> candles,
                           std::span<const std::string> opened_at, const Time& at) const;
};

using Tx = dbutil::AgentTx<Agent>;

class DB final : public Agent {
 public:
  ~DB();  // closes when still open

  // Begins a (deferred) transaction; a Tx dropped while open rolls back.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx) {
    return handle_.BeginTx<Agent>(ctx, shared_opts());
  }
  // Stops the expiry job (waiting for a run in progress, which stops at its
  // next batch), then closes the file; errors joined. Later calls do nothing.
  Error Close();
  // Replaces the logger; the expiry job logs to the new one from now on.
  void SetLogger(logutil::Logger logger) { handle_.SetLogger(std::move(logger)); }
  Error DetectError(const Error& err) const;

 private:
  friend Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger);
  DB(std::shared_ptr<dbutil::Database> db, std::shared_ptr<const Options> opts,
     logutil::Logger logger);
  void StartExpiryJob();
  void RunExpiry(const Context& ctx);
  Error DeleteExpiredCandles(const Context& ctx);

  dbutil::Handle handle_;
  std::unique_ptr<supervisor::Supervisor> job_;  // null when the job is off
};

// logger: where the expiry job logs (the default discards everything).
Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger = {});

// A missing row becomes 404 "not found"; anything else is returned as it is.
Error DetectError(const Error& err);

}  // namespace qv::marketdb

#endif  // QV_08_STORAGE_MARKETDB_MARKETDB_H_
