#include "08_storage/systemdb/systemdb.h"

#include "02_util/errutil/status_error.h"
#include "04_sql/dbutil/detect.h"
#include "04_sql/dbutil/migrate.h"
#include "06_records/user/password.h"
#include "08_storage/systemdb/migrations.h"
#include "08_storage/systemdb/root_user.h"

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
  if (dbutil::IsUniqueViolation(err,
                                {"engine_configs.name", "exchange_configs.name", "users.name"})) {
    return ErrNameInUse;
  }
  return err;
}

Result<uint64_t> Agent::CountRows(const Context& ctx, std::string_view sql) const {
  uint64_t count = 0;
  Error err = this->sql().QueryRow(ctx, sql, {}, [&](const dbutil::Row& r) -> Error {
    count = static_cast<uint64_t>(r.Int64(0));
    return Error();
  });
  if (err) return Fail(err);
  return count;
}

Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger) {
  if (!opts.hash_password) opts.hash_password = user::HashPassword;
  if (!opts.engine_scheme) opts.engine_scheme = config::NewRawScheme;
  if (!opts.exchange_scheme) opts.exchange_scheme = exchange_scheme::NewRawScheme;
  if (!opts.cycle_report) opts.cycle_report = cycle::NewRawReport;
  if (opts.session_sweep_interval <= Duration::zero()) opts.session_sweep_interval = kHour;
  if (opts.session_sweep_retry <= Duration::zero()) opts.session_sweep_retry = 5 * kSecond;
  auto shared = std::make_shared<const Options>(std::move(opts));

  // The initial migration seeds the root user through an SQL function; it
  // exists only while the migrations run.
  auto db = dbutil::OpenMigrated(
      {.path = shared->LocalFile, .label = "systemdb", .observer = shared->observer},
      EmbeddedMigrations(), shared->clock, [&](dbutil::Database& fresh) {
        return fresh.SetTextFunction(kRootHashFunction, [hash = shared->hash_password] {
          return hash(InitialRootPassword());
        });
      });
  if (!db) return Fail(db.error());
  if (Error err = (*db)->SetTextFunction(kRootHashFunction, nullptr)) {
    return Fail(dbutil::CloseAfter(**db, err));
  }
  // An insert into orders runs the counting trigger, so SQLite keeps a
  // statement journal of every page the insert touches (all the orders
  // indexes): in memory, instead of a temporary file once it passes 64 KiB.
  if (Error err = (*db)->Exec(Context(), "PRAGMA temp_store = MEMORY")) {
    return Fail(dbutil::CloseAfter(**db, err));
  }

  auto sessions = sessionstore::SQLiteStore::New(*db, "sessions", shared->clock);
  if (!sessions) return Fail(dbutil::CloseAfter(**db, sessions.error()));

  std::unique_ptr<DB> out(new DB(*db, std::move(*sessions), shared, std::move(logger)));
  out->StartSessionSweep();
  return out;
}

DB::DB(std::shared_ptr<dbutil::Database> db, std::unique_ptr<sessionstore::SQLiteStore> sessions,
       std::shared_ptr<const Options> opts, logutil::Logger logger)
    : Agent(db.get(), std::move(opts)),
      handle_(std::move(db), std::move(logger)),
      sessions_(std::move(sessions)) {}

// Callers that need the outcome of closing call Close themselves.
DB::~DB() { (void)Close(); }

void DB::StartSessionSweep() {
  sweep_.Go([this](const Context& ctx) {
    while (true) {
      Error err = sessions_->Cleanup(ctx, opts().session_sweep_interval);
      if (ctx.Done()) return;
      handle_.logger().Error(err, "cannot delete old sessions");
      // The next Cleanup waits a full interval again.
      if (!ctx.SleepFor(opts().session_sweep_retry)) return;
    }
  });
}

Error DB::DetectError(const Error& err) const { return systemdb::DetectError(err); }

Error DB::Close() {
  return handle_.Close([this] {
    sweep_.CloseAndWait();
    // Deletion callbacks may still use the database.
    sessions_->WaitCallbacks();
  });
}

}  // namespace qv::systemdb
