// What the system and the market database build their handles from.
//
// OpenMigrated opens a database file and brings its schema up to date;
// whatever fails, nothing stays open. AgentCore is the store core of a
// database: the statement executor (the database itself or one open
// transaction) and the database's options, so that every store operation
// exists in the same form on the handle and on a transaction (AgentTx).
// Handle holds the rest of an open database handle: the SQL handle, the
// logger its background tasks write to (replaceable while they run), and
// the once-only close.
//
// Thread safety: Handle is safe for concurrent use; an AgentTx belongs to
// one task, which uses only that transaction until it ends (each file has
// one connection).
#ifndef QV_04_SQL_DBUTIL_STORE_H_
#define QV_04_SQL_DBUTIL_STORE_H_

#include <functional>
#include <memory>
#include <span>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/function_ref.h"
#include "01_vocab/base/mutex.h"
#include "01_vocab/base/time.h"
#include "03_log/logutil/logger.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/dbutil/migrate.h"

namespace qv::dbutil {

// Opens the file (Open), runs prepare when given (what the migrations need
// on the connection, such as SQL functions), then Migrate with files and
// clock. On a failure the file is closed again and the error is returned
// joined with any error of closing.
Result<std::shared_ptr<Database>> OpenMigrated(
    const OpenOptions& opts, std::span<const MigrationFile> files, Clock* clock,
    const std::function<Error(Database&)>& prepare = nullptr);

// Closes db after a failed step of opening: err, joined with the error of
// closing when there is one.
Error CloseAfter(Database& db, Error err);

// The store core over Options, which has a `Clock* clock` (the real clock
// when null). A database derives its own agent from it and adds the
// store operations.
template <class Options>
class AgentCore {
 public:
  using OptionsType = Options;

  Executor& sql() const { return *sql_; }
  const Options& opts() const { return *opts_; }
  Time Now() const { return ClockOr(opts_->clock)->Now(); }

 protected:
  AgentCore(Executor* sql, std::shared_ptr<const Options> opts)
      : sql_(sql), opts_(std::move(opts)) {}
  ~AgentCore() = default;
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;
  const std::shared_ptr<const Options>& shared_opts() const { return opts_; }

 private:
  Executor* sql_;
  std::shared_ptr<const Options> opts_;
};

// One open transaction with the store operations of Agent (an AgentCore).
// A transaction dropped while open rolls back.
template <class Agent>
class AgentTx final : public Agent {
 public:
  AgentTx(std::unique_ptr<Tx> tx, std::shared_ptr<const typename Agent::OptionsType> opts)
      : Agent(tx.get(), std::move(opts)), tx_(std::move(tx)) {}

  Error Commit() { return tx_->Commit(); }
  // Does nothing after Commit or Rollback.
  Error Rollback() { return tx_->Rollback(); }

 private:
  std::unique_ptr<Tx> tx_;
};

class Handle {
 public:
  Handle(std::shared_ptr<Database> db, logutil::Logger logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}
  ~Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Database& db() const { return *db_; }

  // Begins a (deferred) transaction whose store operations use opts.
  template <class Agent>
  Result<std::unique_ptr<AgentTx<Agent>>> BeginTx(
      const Context& ctx, std::shared_ptr<const typename Agent::OptionsType> opts) const {
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    return std::make_unique<AgentTx<Agent>>(std::move(*tx), std::move(opts));
  }

  void SetLogger(logutil::Logger logger);
  // The logger in use now.
  logutil::Logger logger() const;

  // The first call runs stop (ending the database's own tasks and waiting
  // for them), then closes the file. Later calls do nothing.
  Error Close(FunctionRef<void()> stop);

 private:
  std::shared_ptr<Database> db_;
  mutable Mutex mu_;
  logutil::Logger logger_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_STORE_H_
