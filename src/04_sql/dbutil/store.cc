/*
 * Opens a database, prepares and migrates it in that order, closing it again if a step fails, and
 * runs the logger access and the once-only close of a Handle.
 */
#include "04_sql/dbutil/store.h"

namespace qv::dbutil {

Error CloseAfter(Database& db, Error err) {
  Error close = db.Close();
  return close ? AppendErrors(err, {close}) : err;
}

Result<std::shared_ptr<Database>> OpenMigrated(const OpenOptions& opts,
                                               std::span<const MigrationFile> files, Clock* clock,
                                               const std::function<Error(Database&)>& prepare) {
  auto db = Open(opts);
  if (!db) return Fail(db.error());
  Error err = prepare ? prepare(**db) : Error();
  if (!err) err = Migrate(Context(), **db, files, clock);
  if (err) return Fail(CloseAfter(**db, err));
  return db;
}

void Handle::SetLogger(logutil::Logger logger) {
  MutexLock lock(mu_);
  logger_ = std::move(logger);
}

logutil::Logger Handle::logger() const {
  MutexLock lock(mu_);
  return logger_;
}

Error Handle::Close(FunctionRef<void()> stop) {
  {
    MutexLock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // Runs without mu_ held: stop waits for tasks that may call logger(), which takes mu_, so
  // holding it here could deadlock.
  stop();
  return db_->Close();
}

}  // namespace qv::dbutil
