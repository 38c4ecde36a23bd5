// The system database: configurations, exchange identities, cycles, orders,
// logs, users and login sessions in one SQLite file.
//
// New opens (creating when missing) the file, applies the embedded
// migrations (a new file gets every table and the root user "admin"), makes
// the login-session store over the same connection and starts the hourly
// session sweep; after a failed sweep it logs "cannot delete old sessions"
// and starts over 5 s later. Close stops the sweep, waits for it and the
// session store's callback tasks, and closes the file.
//
// Every store operation belongs to Agent, so it exists in the same form on
// the database (DB) and on an open transaction (Tx). Operations on DB are
// normalised by DetectError in the logging facade; operations on a Tx return
// the SQL layer's errors as they are. A task that holds a Tx uses only that
// Tx until it commits or rolls back (the file has one connection).
//
// Thread safety: DB is safe for concurrent use; a Tx belongs to one task.
#ifndef QV_INTERNAL_DB_SYSTEMDB_SYSTEMDB_H_
#define QV_INTERNAL_DB_SYSTEMDB_SYSTEMDB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/db/dbutil/database.h"
#include "internal/db/dbutil/hooks.h"
#include "internal/db/dbutil/store.h"
#include "sessionstore/login_session.h"
#include "sessionstore/sqlite_store.h"
#include "supervisor/supervisor.h"
#include "util/logutil/logger.h"

namespace qv::systemdb {

using PasswordHasher = std::function<Result<std::string>(std::string_view password)>;

struct Options {
  std::string LocalFile;  // path of the database file
  // Retention bounds of the stores; 0 means no bound.
  uint64_t MaxCycles = 0;
  uint64_t MaxUnarchivedOrders = 0;
  uint64_t MaxLogs = 0;

  // Collaborators; an empty one takes the production default.
  std::shared_ptr<dbutil::QueryObserver> Observer;  // dbutil::NewQueryMetrics; none when null
  std::function<Time()> Clock;                      // Now
  PasswordHasher HashPassword;                      // user::HashPassword
  Duration SessionSweepInterval = kHour;
  Duration SessionSweepRetry = 5 * kSecond;
};

// 400 "name is already in use".
extern const Error ErrNameInUse;
// 400 "default user cannot be deleted" (the user store refuses to delete the
// root user).
extern const Error ErrDefaultUserCannotBeDeleted;

// The store core: the statement executor (the database or one transaction)
// and the options. The stores' operations are its members.
class Agent : public dbutil::AgentCore<Options> {
 protected:
  using AgentCore::AgentCore;
};

using Tx = dbutil::AgentTx<Agent>;

class DB final : public Agent {
 public:
  ~DB();  // closes when still open

  // Begins a (deferred) transaction; its store operations use the same
  // options. A Tx that is dropped while open rolls back.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx) {
    return handle_.BeginTx<Agent>(ctx, shared_opts());
  }
  Error Close();
  // Replaces the logger (the session sweep's failures go to it).
  void SetLogger(logutil::Logger logger) { handle_.SetLogger(std::move(logger)); }
  // The login-session store, shared with the remote access server.
  sessionstore::SessionStore& SessionStore() { return *sessions_; }
  Error DetectError(const Error& err) const;

 private:
  friend Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger);
  DB(std::shared_ptr<dbutil::Database> db, std::unique_ptr<sessionstore::SQLiteStore> sessions,
     std::shared_ptr<const Options> opts, logutil::Logger logger);
  void StartSessionSweep();

  dbutil::Handle handle_;
  std::unique_ptr<sessionstore::SQLiteStore> sessions_;
  supervisor::Supervisor sweep_;
};

// logger: where the session sweep logs (the default discards everything).
Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger = {});

// A missing row becomes 404 "not found"; a taken engine configuration,
// exchange configuration or user name 400 "name is already in use"; anything
// else is returned as it is.
Error DetectError(const Error& err);

}  // namespace qv::systemdb

#endif  // QV_INTERNAL_DB_SYSTEMDB_SYSTEMDB_H_
