/*
 * Opens and migrates the system database and runs a background sweep of old sessions beside it.
 * New fills in option defaults, opens the file, migrates, creates the session store and only then
 * starts the sweep; a failure after opening closes the file again. Close takes the parts down in
 * the opposite order. The sweep task and callers share the logger, which mu_ guards.
 */
#include "internal/db/systemdb/systemdb.h"

#include "internal/db/dbutil/detect.h"
#include "internal/db/dbutil/migrate.h"
#include "internal/db/systemdb/migrations.h"
#include "internal/db/systemdb/root_user.h"
#include "util/errutil/status_error.h"

namespace qv::systemdb {

const Error ErrNameInUse = errutil::NewStatus(400, "name is already in use");
const Error ErrDefaultUserCannotBeDeleted =
    errutil::NewStatus(400, "default user cannot be deleted");

namespace {
// Called by the initial migration to seed the root user.
constexpr char kRootHashFunction[] = "qv_initial_root_password_hash";
}  // namespace

Error DetectError(const Error& err) {
  if (!err) return err;
  if (err.Is(errutil::ErrNoRows)) return errutil::ErrNotFound;
  // Only these three name columns map to ErrNameInUse; another unique violation is returned
  // unchanged.
  if (dbutil::IsUniqueViolation(err,
                                {"engine_configs.name", "exchange_configs.name", "users.name"})) {
    return ErrNameInUse;
  }
  return err;
}

Result<std::unique_ptr<DB>> New(Options opts, ErrorLogger logger) {
  // Defaults must be set here, before the options become const and shared.
  if (!opts.HashPassword) opts.HashPassword = BcryptHash;
  if (opts.SessionSweepInterval <= Duration::zero()) opts.SessionSweepInterval = kHour;
  if (opts.SessionSweepRetry <= Duration::zero()) opts.SessionSweepRetry = 5 * kSecond;
  auto shared = std::make_shared<const Options>(std::move(opts));

  auto db =
      dbutil::Open({.path = shared->LocalFile, .label = "systemdb", .observer = shared->Observer});
  if (!db) return Fail(db.error());
  auto fail = [&](Error err) {
    Error close = (*db)->Close();
    return Fail(close ? AppendErrors(err, {close}) : err);
  };

  // The migration calls this function by name, so it must be registered first. The password is
  // read and hashed only when the function is called.
  Error err = (*db)->SetTextFunction(
      kRootHashFunction, [hash = shared->HashPassword] { return hash(InitialRootPassword()); });
  if (!err) err = dbutil::Migrate(Context(), **db, EmbeddedMigrations(), shared->Clock);
  // Removed whether or not the migration succeeded; a migration error takes precedence over a
  // removal error.
  if (Error rm = (*db)->SetTextFunction(kRootHashFunction, nullptr); rm && !err) err = rm;
  if (err) return fail(err);

  auto sessions = sessionstore::SQLiteStore::New(*db, "sessions", shared->Clock);
  if (!sessions) return fail(sessions.error());

  std::unique_ptr<DB> out(new DB(*db, std::move(*sessions), shared, std::move(logger)));
  out->StartSessionSweep();
  return out;
}

DB::DB(std::shared_ptr<dbutil::Database> db, std::unique_ptr<sessionstore::SQLiteStore> sessions,
       std::shared_ptr<const Options> opts, ErrorLogger logger)
    : Agent(db.get(), std::move(opts)),
      db_(std::move(db)),
      sessions_(std::move(sessions)),
      logger_(std::move(logger)) {}

DB::~DB() { Close(); }

void DB::StartSessionSweep() {
  sweep_.Go([this](const Context& ctx) {
    while (true) {
      Error err = sessions_->Cleanup(ctx, opts().SessionSweepInterval);
      // Checked before logging, so a sweep ended by Close is not reported as a failure.
      if (ctx.Done()) return;
      LogError("cannot delete old sessions", err);
      // The next Cleanup waits a full interval again.
      if (!ctx.SleepFor(opts().SessionSweepRetry)) return;
    }
  });
}

void DB::LogError(std::string_view message, const Error& err) {
  // The logger is copied under the lock and called outside it, so a slow logger does not block
  // SetLogger or Close.
  ErrorLogger logger;
  {
    std::lock_guard lock(mu_);
    logger = logger_;
  }
  if (logger) logger(message, err);
}

void DB::SetLogger(ErrorLogger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

Error DB::DetectError(const Error& err) const { return systemdb::DetectError(err); }

Result<std::unique_ptr<Tx>> DB::BeginTx(const Context& ctx) {
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The transaction shares the database's options, retention limits included.
  return std::unique_ptr<Tx>(new Tx(std::move(*tx), shared_opts()));
}

Error DB::Close() {
  {
    // The lock is released before the waits below, because the sweep may still call LogError,
    // which takes mu_; holding it would deadlock.
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // The sweep uses sessions_ and the database, so it must end first.
  sweep_.CloseAndWait();
  // Deletion callbacks may still use the database.
  sessions_->WaitCallbacks();
  return db_->Close();
}

}  // namespace qv::systemdb
