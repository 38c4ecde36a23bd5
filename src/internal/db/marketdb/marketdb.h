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
#ifndef QV_INTERNAL_DB_MARKETDB_MARKETDB_H_
#define QV_INTERNAL_DB_MARKETDB_MARKETDB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/decimal.h"
#include "base/error.h"
#include "base/time.h"
#include "http/httpserver/query.h"
#include "internal/db/dbutil/database.h"
#include "internal/db/dbutil/hooks.h"
#include "supervisor/supervisor.h"

namespace qv::marketdb {

// Receives the database's error-level log lines; err may be empty.
using ErrorLogger = std::function<void(std::string_view message, const Error& err)>;

struct Options {
  std::string LocalFile;  // path of the database file
  // How long a row that is neither written nor read stays valid; zero means
  // rows never expire. Negative is refused.
  Duration MaxCacheAge{};
  bool DisableCron = false;  // no hourly expiry job (management commands)

  // Collaborators; an empty one takes the production default.
  std::shared_ptr<dbutil::QueryObserver> Observer;  // query metrics; none when null
  std::function<Time()> Clock;                      // Now
  // The expiry job's wait between runs: true once d has passed, false when
  // ctx ended first (Context::SleepFor).
  std::function<bool(const Context& ctx, Duration d)> ExpiryWait;
};

// "invalid max cache age".
extern const Error ErrInvalidMaxCacheAge;

// One cached candle. Symbol is the symbol's text with "_" (such as
// "BTC_USDT"), Interval the interval keyword, Exchange the market-exchange
// key of the identity.
struct Candle {
  Time OpenedAt;
  Decimal Open;
  Decimal High;
  Decimal Low;
  Decimal Close;
  Decimal Volume;
  Time AccessedAt;
  std::string Exchange;
  std::string Symbol;
  std::string Interval;

  friend bool operator==(const Candle&, const Candle&) = default;
};

struct CandlePage {
  std::vector<Candle> Candles;
  uint64_t PageCount = 0;  // pages of the query's limit that all valid matching rows fill
};

// The store core: the statement executor (the database or one transaction)
// and the options.
class Agent {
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

  dbutil::Executor& sql() const { return *sql_; }
  const Options& opts() const { return *opts_; }
  Time Now() const { return opts_->Clock ? opts_->Clock() : qv::Now(); }

 protected:
  Agent(dbutil::Executor* sql, std::shared_ptr<const Options> opts)
      : sql_(sql), opts_(std::move(opts)) {}
  ~Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  const std::shared_ptr<const Options>& shared_opts() const { return opts_; }

 private:
  Error RefreshAccessTimes(const Context& ctx, std::span<const Candle> candles,
                           std::span<const std::string> opened_at, const Time& at) const;

  dbutil::Executor* sql_;
  std::shared_ptr<const Options> opts_;
};

class Tx final : public Agent {
 public:
  Error Commit() { return tx_->Commit(); }
  // Does nothing after Commit or Rollback.
  Error Rollback() { return tx_->Rollback(); }

 private:
  friend class DB;
  Tx(std::unique_ptr<dbutil::Tx> tx, std::shared_ptr<const Options> opts)
      : Agent(tx.get(), std::move(opts)), tx_(std::move(tx)) {}

  std::unique_ptr<dbutil::Tx> tx_;
};

class DB final : public Agent {
 public:
  ~DB();  // closes when still open

  // Begins a (deferred) transaction; a Tx dropped while open rolls back.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx);
  // Stops the expiry job (waiting for a run in progress, which stops at its
  // next batch), then closes the file; errors joined. Later calls do nothing.
  Error Close();
  // Replaces the logger; the expiry job logs to the new one from now on.
  void SetLogger(ErrorLogger logger);
  Error DetectError(const Error& err) const;

 private:
  friend Result<std::unique_ptr<DB>> New(Options opts, ErrorLogger logger);
  DB(std::shared_ptr<dbutil::Database> db, std::shared_ptr<const Options> opts, ErrorLogger logger);
  void StartExpiryJob();
  void RunExpiry(const Context& ctx);
  Error DeleteExpiredCandles(const Context& ctx);
  void LogError(std::string_view message, const Error& err);

  std::shared_ptr<dbutil::Database> db_;
  std::unique_ptr<supervisor::Supervisor> job_;  // null when the job is off
  std::mutex mu_;                                // guards logger_ and closed_
  ErrorLogger logger_;
  bool closed_ = false;
};

Result<std::unique_ptr<DB>> New(Options opts, ErrorLogger logger = {});

// A missing row becomes 404 "not found"; anything else is returned as it is.
Error DetectError(const Error& err);

}  // namespace qv::marketdb

#endif  // QV_INTERNAL_DB_MARKETDB_MARKETDB_H_
