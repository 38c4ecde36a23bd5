#include "04_sql/dbutil/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "01_vocab/base/task.h"
#include "02_util/errutil/status_error.h"
#include "02_util/syncutil/mutex.h"
#include "04_sql/dbutil/checkpoints.h"

namespace qv::dbutil {

const Error ErrFileInaccessible =
    NewError("database file cannot be accessed (missing directory or incorrect permissions)");
const Error ErrClosed = NewError("sql: database is closed");
const Error ErrTxDone = NewError("sql: transaction has already been committed or rolled back");

namespace {

// Stops a row loop without an error (QueryRow).
const Error kStopRows = NewError("stop rows");

// Enough for every fixed statement of both databases; list queries with
// rarely used filter combinations may push others out.
constexpr size_t kMaxCachedStatements = 256;

// Read connections per file. The server runs dozens of request tasks at
// once, each reading its session and its page: with fewer connections than
// cores they queue for a connection while cores idle (4 gave a third of
// the order pages per second that 8 give).
constexpr size_t kReadConns = 8;

// The log size (in pages) from which a commit asks for a checkpoint:
// SQLite's own automatic checkpoint starts there too.
constexpr int kCheckpointPages = 1000;
// The log size from which a commit checkpoints itself: writes that keep
// outrunning the checkpoints would let the log grow for as long as they
// last (it starts over only once all of it is copied).
constexpr int kInlineCheckpointPages = 4 * kCheckpointPages;

Error LastError(sqlite3* db) {
  int ext = sqlite3_extended_errcode(db);
  return Error(std::make_shared<SQLiteError>(ext & 0xff, ext, sqlite3_errmsg(db)));
}

bool OnlySpace(const char* p, const char* end) {
  for (; p < end; p++) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

int Interrupted(void* arg) {
  return static_cast<const std::stop_token*>(arg)->stop_requested() ? 1 : 0;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The values of a row's columns, to bind them again.
std::vector<Value> ValuesOf(const Row& row) {
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(row.Count()));
  for (int i = 0; i < row.Count(); ++i) {
    switch (row.ColumnType(i)) {
      case Row::Type::kInt:
        out.emplace_back(row.Int64(i));
        break;
      case Row::Type::kReal:
        out.emplace_back(row.Real(i));
        break;
      case Row::Type::kText:
        out.push_back(Value::Text(row.Text(i)));
        break;
      case Row::Type::kBlob:
        out.push_back(Value::Blob(row.Text(i)));
        break;
      case Row::Type::kNull:
        out.emplace_back();
        break;
    }
  }
  return out;
}

}  // namespace

namespace internal {
struct Conn;
}  // namespace internal

namespace {
Result<std::shared_ptr<internal::Conn>> OpenConn(const std::string& path, const std::string& label,
                                                 const std::shared_ptr<QueryObserver>& observer,
                                                 bool read_only);
}  // namespace

int ExtendedCode(const Error& err) {
  const SQLiteError* e = err.As<SQLiteError>();
  return e ? e->extended_code() : 0;
}

namespace internal {

struct CachedStmt {
  sqlite3_stmt* stmt;
  std::string label;
};

// The one connection of a file and what guards it. Everything but lock and
// the constants is used only by the holder of lock.
struct ReadPool;
struct Checkpointer;

// One Database::Write waiting for, or running in, a batch.
struct PendingWrite {
  FunctionRef<Error(Executor&)> fn;
  const Context& ctx;
  Error err;
  bool taken = false;  // a batch runs it: the caller waits for done
  bool done = false;
};

struct Conn {
  std::string label;
  std::shared_ptr<QueryObserver> observer;
  syncutil::Mutex lock;
  // Of a read connection: where it goes back to, and in which slot. The
  // pool outlives its transactions (Close waits for them).
  ReadPool* pool = nullptr;
  int slot = -1;

  std::unique_ptr<SQLite::Database> db;  // null once closed
  sqlite3* handle = nullptr;
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache;
  std::stop_token interrupt;  // of the statement running now

  // A read connection's answers to QueryCount, by statement and arguments,
  // for the file as it was at counts_version (PRAGMA data_version, which
  // moves on with every commit of another connection; a read connection
  // commits nothing itself).
  bool read_only = false;
  sqlite3_stmt* data_version = nullptr;
  int64_t counts_version = -1;
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> counts;
  // Its answers to QueryFirstValues, for the same version.
  std::unordered_map<std::string, std::optional<std::vector<Value>>, StringHash, std::equal_to<>>
      firsts;

  // Of the writer: who checkpoints its log (the commit hook's argument, so
  // it lives as long as the connection).
  std::shared_ptr<Checkpointer> checkpoints;

  // Of the writer: the Write calls no batch has taken yet, and whether a
  // caller leads a batch (waits for the connection or runs one). Guarded by
  // writes_mu, not by lock.
  std::mutex writes_mu;
  std::condition_variable_any writes_cv;
  std::vector<PendingWrite*> writes;
  bool writing = false;

  ~Conn() { CloseLocked(); }

  void CloseLocked() {
    for (auto& [sql, cs] : cache) sqlite3_finalize(cs.stmt);
    cache.clear();
    sqlite3_finalize(data_version);
    data_version = nullptr;
    counts.clear();
    firsts.clear();
    db.reset();
    handle = nullptr;
  }

  // Unobserved statements (BEGIN, COMMIT, ROLLBACK, set-up).
  Error Raw(const char* sql) {
    if (!handle) return ErrClosed;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return LastError(handle);
    return Error();
  }

  void Observe(std::string_view label_text, std::chrono::steady_clock::time_point start, bool ok) {
    if (!observer) return;
    std::optional<double> seconds;
    if (ok) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    observer->OnQuery(label, label_text, seconds);
  }

  Error Prepare(std::string_view sql, CachedStmt** out) {
    if (auto it = cache.find(sql); it != cache.end()) {
      *out = &it->second;
      return Error();
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, &tail) != SQLITE_OK) {
      return LastError(handle);
    }
    if (stmt == nullptr || !OnlySpace(tail, sql.data() + sql.size())) {
      sqlite3_finalize(stmt);
      return NewError("sql: the text must hold exactly one statement");
    }
    if (cache.size() >= kMaxCachedStatements) {
      for (auto& [text, cs] : cache) sqlite3_finalize(cs.stmt);
      cache.clear();
    }
    auto [it, inserted] = cache.emplace(std::string(sql), CachedStmt{stmt, StatementLabel(sql)});
    *out = &it->second;
    return Error();
  }

  static Error Bind(sqlite3_stmt* stmt, std::span<const Value> args) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Errorf("sql: expected {} arguments, got {}", want, args.size());
    }
    for (size_t i = 0; i < args.size(); i++) {
      const Value& v = args[i];
      int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = sqlite3_bind_null(stmt, idx);
          break;
        case Value::Kind::kInt:
          rc = sqlite3_bind_int64(stmt, idx, v.int_value());
          break;
        case Value::Kind::kReal:
          rc = sqlite3_bind_double(stmt, idx, v.real_value());
          break;
        case Value::Kind::kText: {
          std::string_view b = v.bytes();
          // A null pointer would bind NULL; empty text stays text.
          rc = sqlite3_bind_text64(stmt, idx, b.empty() ? "" : b.data(), b.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        }
        case Value::Kind::kBlob: {
          std::string_view b = v.bytes();
          rc = b.empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                         : sqlite3_bind_blob64(stmt, idx, b.data(), b.size(), SQLITE_STATIC);
          break;
        }
      }
      if (rc != SQLITE_OK)
        return Errorf("sql: cannot bind argument {}: {}", idx, sqlite3_errstr(rc));
    }
    return Error();
  }

  // Steps stmt to its end, calling fn for each row. ok tells whether SQLite
  // itself succeeded (a row callback's error is not a failed statement).
  Error Step(const Context& ctx, sqlite3_stmt* stmt, RowFunc* fn, bool* ok) {
    *ok = false;
    interrupt = ctx.Token();
    Error err;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (!fn) continue;
        err = (*fn)(Row(stmt));
        if (err) {
          *ok = true;
          if (err == kStopRows) err = Error();
          break;
        }
        continue;
      }
      if (rc == SQLITE_DONE) {
        *ok = true;
        break;
      }
      err = (rc == SQLITE_INTERRUPT && ctx.Done()) ? ctx.Err() : LastError(handle);
      break;
    }
    interrupt = std::stop_token();
    return err;
  }

  Error Run(const Context& ctx, std::string_view sql, std::span<const Value> args, RowFunc* fn) {
    if (!handle) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    auto start = std::chrono::steady_clock::now();
    CachedStmt* cs = nullptr;
    if (Error err = Prepare(sql, &cs)) {
      Observe(StatementLabel(sql), start, false);
      return err;
    }
    sqlite3_stmt* stmt = cs->stmt;
    Error err = Bind(stmt, args);
    bool ok = false;
    if (!err) err = Step(ctx, stmt, fn, &ok);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    Observe(cs->label, start, ok);
    return err;
  }

  // The version of the file this connection's open transaction reads
  // (which the statement fixes when it is the first of the transaction).
  // Not observed: it is bookkeeping, not a query of the caller's.
  Result<int64_t> DataVersion() {
    if (!handle) return Fail(ErrClosed);
    if (!data_version &&
        sqlite3_prepare_v3(handle, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                           &data_version, nullptr) != SQLITE_OK) {
      return Fail(LastError(handle));
    }
    int rc = sqlite3_step(data_version);
    int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(data_version, 0) : -1;
    if (rc != SQLITE_ROW) {
      Error err = LastError(handle);
      sqlite3_reset(data_version);
      return Fail(err);
    }
    sqlite3_reset(data_version);
    return v;
  }

  // Counts repeat with the same few statements and arguments (a list's
  // pages, its filters); far more distinct ones only ever come from
  // clients trying, so the memory is bounded by forgetting them all.
  static constexpr size_t kMaxCounts = 64;

  static std::string CountKey(std::string_view sql, std::span<const Value> args) {
    std::string key(sql);
    for (const Value& v : args) {
      key.push_back('\0');
      key.push_back(static_cast<char>('0' + static_cast<int>(v.kind())));
      switch (v.kind()) {
        case Value::Kind::kNull:
          break;
        case Value::Kind::kInt:
          key += std::to_string(v.int_value());
          break;
        case Value::Kind::kReal: {
          double d = v.real_value();
          key.append(reinterpret_cast<const char*>(&d), sizeof d);
          break;
        }
        case Value::Kind::kText:
        case Value::Kind::kBlob: {
          std::string_view b = v.bytes();
          key += std::to_string(b.size());
          key.push_back(':');
          key.append(b);
          break;
        }
      }
    }
    return key;
  }

  Result<int64_t> Count(const Context& ctx, std::string_view sql, std::span<const Value> args) {
    int64_t n = 0;
    bool found = false;
    auto first = [&](const Row& row) -> Error {
      found = true;
      n = row.Int64(0);
      return kStopRows;
    };
    RowFunc fn = first;
    if (Error err = Run(ctx, sql, args, &fn)) return Fail(err);
    if (!found) return Fail(errutil::ErrNoRows);
    return n;
  }

  // Forgets the remembered answers when the file has changed since.
  Error FollowVersion() {
    auto version = DataVersion();
    if (!version) return version.error();
    if (*version != counts_version) {
      counts.clear();
      firsts.clear();
      counts_version = *version;
    }
    return Error();
  }

  Result<std::optional<std::vector<Value>>> FirstValues(const Context& ctx, std::string_view sql,
                                                        std::span<const Value> args) {
    std::optional<std::vector<Value>> out;
    auto first = [&](const Row& row) -> Error {
      out = ValuesOf(row);
      return kStopRows;
    };
    RowFunc fn = first;
    if (Error err = Run(ctx, sql, args, &fn)) return Fail(err);
    return out;
  }

  // The answer remembered in memo for this statement and arguments while
  // the file is unchanged, else the one answer() gives (then remembered).
  template <typename T, typename Answer>
  Result<T> Remembered(std::unordered_map<std::string, T, StringHash, std::equal_to<>>& memo,
                       std::string_view sql, std::span<const Value> args, Answer answer) {
    if (Error err = FollowVersion()) return Fail(err);
    std::string key = CountKey(sql, args);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    Result<T> got = answer();
    if (!got) return got;
    if (memo.size() >= kMaxCounts) memo.clear();
    memo.emplace(std::move(key), *got);
    return got;
  }

  Result<std::optional<std::vector<Value>>> CachedFirstValues(const Context& ctx,
                                                              std::string_view sql,
                                                              std::span<const Value> args) {
    if (!read_only) return FirstValues(ctx, sql, args);
    return Remembered(firsts, sql, args, [&] { return FirstValues(ctx, sql, args); });
  }

  Result<int64_t> CachedCount(const Context& ctx, std::string_view sql,
                              std::span<const Value> args) {
    if (!read_only) return Count(ctx, sql, args);
    return Remembered(counts, sql, args, [&] { return Count(ctx, sql, args); });
  }

  Error RunScript(const Context& ctx, std::string_view sql) {
    if (!handle) return ErrClosed;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      if (ctx.Done()) return ctx.Err();
      auto start = std::chrono::steady_clock::now();
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(handle, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
        Observe(StatementLabel(std::string_view(p, static_cast<size_t>(end - p))), start, false);
        return LastError(handle);
      }
      std::string_view text(p, static_cast<size_t>(tail - p));
      p = tail;
      if (!stmt) continue;  // white space or a comment
      bool ok = false;
      Error err = Step(ctx, stmt, nullptr, &ok);
      sqlite3_finalize(stmt);
      Observe(StatementLabel(text), start, ok);
      if (err) return err;
    }
    return Error();
  }
};

// The read connections of a file, opened on demand up to kReadConns; each
// serves one read transaction at a time. Under load dozens of request
// tasks take and give back connections: a free one is claimed by a
// compare-and-swap on its slot, so that they do not queue on one mutex
// (where a holder the scheduler preempts stalls them all). Only a reader
// that finds every slot taken waits, on mu and cv.
struct ReadPool {
  enum : uint8_t { kUnopened, kIdle, kBusy };
  struct Slot {
    std::atomic<uint8_t> state{kUnopened};
    std::shared_ptr<Conn> conn;  // used by the one who set state to kBusy
  };

  std::string path;
  std::string label;
  std::shared_ptr<QueryObserver> observer;
  std::array<Slot, kReadConns> slots;
  std::atomic<bool> closed{false};
  std::atomic<int> waiters{0};  // readers (and Close) in cv's wait
  std::mutex mu;
  std::condition_variable_any cv;

  // The index of a slot now kBusy for the caller: an idle connection
  // before a new one; -1 when every slot is taken.
  int TryTake() {
    for (uint8_t from : {kIdle, kUnopened}) {
      for (size_t i = 0; i < slots.size(); ++i) {
        uint8_t want = from;
        if (slots[i].state.load(std::memory_order_relaxed) == from &&
            slots[i].state.compare_exchange_strong(want, kBusy)) {
          return static_cast<int>(i);
        }
      }
    }
    return -1;
  }

  // Gives slot i back as state (kIdle, or kUnopened when opening failed).
  void Put(int i, uint8_t state) {
    slots[static_cast<size_t>(i)].state.store(state);
    bool closing = closed.load();
    if (waiters.load() == 0 && !closing) return;
    // A waiter checks the slots and starts waiting under mu: once mu has
    // been free after the store, each waiter has seen the slot or waits.
    { std::lock_guard lock(mu); }
    // One connection back serves one reader; Close waits for every one.
    if (closing) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }
};

bool CommitCheckpoints(int last_frames, int frames) {
  // A log smaller than after the last commit was started over: it holds
  // this commit alone. A log past the size only by this commit's own pages
  // (a cycle's report of megabytes) is the task's to copy: waiting for the
  // task and copying here held the writer, and whoever queued behind it,
  // for as long as the copy took. Only a log the task did not catch up with
  // since the last commit is copied here.
  const int before = frames > last_frames ? last_frames : 0;
  return before >= kInlineCheckpointPages;
}

// Checkpoints of the write-ahead log, off the writer. SQLite's automatic
// checkpoint runs inside the commit that finds the log past its size, with
// the connection held, and syncs the log and the file: on a busy disk that
// kept every writer waiting for up to seconds, and the requests behind
// them piled up. Here the commit only asks (the writer's commit hook); a
// pool task checkpoints on a connection of its own, which waits for
// neither the writer nor the readers (PASSIVE: it copies what no reader
// still needs), and the writer starts the log over once it is all copied,
// as before. Only writes that outrun it for a log four times that size
// (bulk inserts) make a commit checkpoint itself. The syncs are the same ones, so a commit is as
// durable as it was; the last connection to close still checkpoints and removes the log.
struct Checkpointer : std::enable_shared_from_this<Checkpointer> {
  std::string path;
  std::string label;

  Mutex mu;
  CondVar cv;
  bool wanted GUARDED_BY(mu) = false;   // a commit asked since the last checkpoint began
  bool running GUARDED_BY(mu) = false;  // a task is checkpointing (or about to)
  bool closed GUARDED_BY(mu) = false;
  // Used only by the running task, and by Close once none runs.
  std::shared_ptr<Conn> conn;

  // The log's size after the writer's last commit; only its commit hook
  // uses it.
  int last_frames = 0;

  // The writer's commit hook: frames is the log's size in pages.
  static int OnCommit(void* arg, sqlite3* db, const char*, int frames) {
    auto* self = static_cast<Checkpointer*>(arg);
    const bool inline_checkpoint = CommitCheckpoints(self->last_frames, frames);
    self->last_frames = frames;
    if (inline_checkpoint) {
      // As SQLite's own would; after the task's checkpoint, which would
      // make this one give up at once.
      self->WaitIdle();
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (frames >= kCheckpointPages) {
      self->Want();
    }
    return SQLITE_OK;
  }

  void Want() {
    {
      MutexLock lock(mu);
      if (closed) return;
      wanted = true;
      if (running) return;
      running = true;
    }
    Spawn([self = shared_from_this()] { self->Run(); });
  }

  // Waits until no task checkpoints.
  void WaitIdle() {
    MutexLock lock(mu);
    cv.Wait(mu, [&]() REQUIRES(mu) { return !running; });
  }

  // Checkpoints until no commit has asked since the last one began. A
  // failed checkpoint (another process checkpointing, a full disk) is left
  // to the next commit's request, as SQLite leaves its own.
  void Run() {
    for (;;) {
      {
        MutexLock lock(mu);
        if (closed || !wanted) {
          running = false;
          cv.NotifyAll();
          return;
        }
        wanted = false;
      }
      if (!conn) {
        auto opened = OpenConn(path, label, nullptr, /*read_only=*/false);
        if (!opened) continue;  // asks again at the next request
        conn = *std::move(opened);
        // Checkpoints copy log frames to the file without the page cache.
        (void)conn->Raw("PRAGMA cache_size = -64;");
      }
      (void)sqlite3_wal_checkpoint_v2(conn->handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
    }
  }

  // Waits for a running checkpoint, then closes the connection; later
  // requests are ignored.
  void Close() {
    MutexLock lock(mu);
    closed = true;
    cv.Wait(mu, [&]() REQUIRES(mu) { return !running; });
    if (conn) {
      conn->CloseLocked();
      conn.reset();
    }
  }
};

}  // namespace internal

using internal::Checkpointer;
using internal::Conn;
using internal::ReadPool;

namespace {

// Holds the connection lock for one call.
class ConnLock {
 public:
  ConnLock(Conn& conn, const Context& ctx) : conn_(conn), held_(!conn.lock.Lock(ctx)) {}
  ~ConnLock() {
    if (held_) conn_.lock.Unlock();
  }
  bool held() const { return held_; }

 private:
  Conn& conn_;
  bool held_;
};

}  // namespace

// ---- Row ----

int Row::Count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::Name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view();
}

int Row::Index(std::string_view name) const {
  int n = Count();
  for (int i = 0; i < n; i++) {
    if (Name(i) == name) return i;
  }
  return -1;
}

Row::Type Row::ColumnType(int i) const { return static_cast<Type>(sqlite3_column_type(stmt_, i)); }

int64_t Row::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Row::Real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Row::Text(int i) const {
  // For a BLOB, column_blob keeps the bytes as they are; text conversion
  // would not, so ask by type.
  const void* p =
      ColumnType(i) == Type::kBlob ? sqlite3_column_blob(stmt_, i) : sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

Result<Time> Row::TimeAt(int i) const {
  if (IsNull(i)) return Fail(Errorf("column {} holds no time", Name(i)));
  return sqlutil::ParseTime(Text(i));
}

Result<std::optional<Time>> Row::OptionalTimeAt(int i) const {
  if (IsNull(i)) return std::optional<Time>();
  auto t = sqlutil::ParseTime(Text(i));
  if (!t) return Fail(t.error());
  return std::optional<Time>(*t);
}

Result<std::string> Row::DecimalTextAt(int i) const {
  switch (ColumnType(i)) {
    case Type::kInt:
      return std::to_string(Int64(i));
    case Type::kReal: {
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), Real(i), std::chars_format::fixed);
      if (ec != std::errc()) return Fail(Errorf("column {} holds no decimal", Name(i)));
      return std::string(buf, end);
    }
    case Type::kText:
    case Type::kBlob:
      return std::string(Text(i));
    case Type::kNull:
      break;
  }
  return Fail(Errorf("column {} holds no decimal", Name(i)));
}

// ---- Executor ----

Error Executor::QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args,
                         RowFunc fn) {
  bool found = false;
  Error err = Query(ctx, sql, args, [&](const Row& row) -> Error {
    found = true;
    if (Error e = fn(row)) return e;
    return kStopRows;
  });
  if (err) return err;
  return found ? Error() : errutil::ErrNoRows;
}

Result<int64_t> Executor::QueryCount(const Context& ctx, const sqlutil::Statement& st) {
  int64_t n = 0;
  Error err = QueryRow(ctx, st.sql, st.args, [&](const Row& row) -> Error {
    n = row.Int64(0);
    return Error();
  });
  if (err) return Fail(err);
  return n;
}

Result<std::optional<std::vector<Value>>> Executor::QueryFirstValues(const Context& ctx,
                                                                     const sqlutil::Statement& st) {
  std::optional<std::vector<Value>> out;
  Error err = QueryRow(ctx, st.sql, st.args, [&](const Row& row) -> Error {
    out = ValuesOf(row);
    return Error();
  });
  if (err == errutil::ErrNoRows) return out;
  if (err) return Fail(err);
  return out;
}

// ---- Tx ----

// A transaction left open ends here; its callers commit or roll back
// themselves when they need the outcome.
Tx::~Tx() { (void)Rollback(); }

Error Tx::End(const char* sql) {
  done_ = true;
  if (part_) return NewError("sql: a write of a batch ends with its batch");
  Error err = conn_->Raw(sql);
  // A failed COMMIT leaves the transaction open: roll it back so the
  // connection is clean for the next holder.
  if (conn_->handle && !sqlite3_get_autocommit(conn_->handle)) {
    if (Error rb = conn_->Raw("ROLLBACK"); rb && !err) err = rb;
  }
  Release();
  return err;
}

void Tx::Release() {
  conn_->lock.Unlock();
  if (conn_->pool) conn_->pool->Put(conn_->slot, ReadPool::kIdle);
}

Error Tx::Commit() {
  if (done_) return ErrTxDone;
  return End("COMMIT");
}

Error Tx::Rollback() {
  if (done_ || part_) return Error();
  // SQLite may have rolled back already (after some failures); ROLLBACK
  // without a transaction would fail, so only send it when one is open.
  if (conn_->handle && sqlite3_get_autocommit(conn_->handle)) {
    done_ = true;
    Release();
    return Error();
  }
  return End("ROLLBACK");
}

Error Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (done_) return ErrTxDone;
  return conn_->Run(ctx, sql, args, nullptr);
}

Error Tx::Query(const Context& ctx, std::string_view sql, std::span<const Value> args, RowFunc fn) {
  if (done_) return ErrTxDone;
  return conn_->Run(ctx, sql, args, &fn);
}

Error Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (done_) return ErrTxDone;
  return conn_->RunScript(ctx, sql);
}

Result<int64_t> Tx::QueryCount(const Context& ctx, const sqlutil::Statement& st) {
  if (done_) return Fail(ErrTxDone);
  return conn_->CachedCount(ctx, st.sql, st.args);
}

Result<std::optional<std::vector<Value>>> Tx::QueryFirstValues(const Context& ctx,
                                                               const sqlutil::Statement& st) {
  if (done_) return Fail(ErrTxDone);
  return conn_->CachedFirstValues(ctx, st.sql, st.args);
}

// ---- Database ----

// Callers that need the outcome of closing call Close themselves.
Database::~Database() { (void)Close(); }

const std::string& Database::label() const { return conn_->label; }

Result<std::unique_ptr<Tx>> Database::Begin(const Context& ctx, TxMode mode) {
  if (conn_->lock.Lock(ctx)) return Fail(ctx.Err());
  Error err = conn_->Raw(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (err) {
    conn_->lock.Unlock();
    return Fail(err);
  }
  return std::unique_ptr<Tx>(new Tx(conn_));
}

void Database::RunBatch(std::span<internal::PendingWrite* const> batch) {
  using internal::PendingWrite;
  Conn& c = *conn_;
  std::vector<PendingWrite*> stored;  // run without error, waiting for the commit
  bool open = false;
  for (PendingWrite* w : batch) {
    if (Error err = w->ctx.Err()) {
      w->err = err;
      continue;
    }
    if (!open) {
      if (Error err = c.Raw("BEGIN")) {
        w->err = err;
        continue;
      }
      open = true;
    }
    if (Error err = c.Raw("SAVEPOINT qv_write")) {
      w->err = err;
      continue;
    }
    Tx part(conn_, /*part=*/true);
    Error err = w->fn(part);
    if (!c.handle || sqlite3_get_autocommit(c.handle)) {
      // SQLite ended the whole transaction (a full disk, an I/O error): the
      // writes before went with it.
      if (!err) err = c.handle ? NewError("sql: the transaction was rolled back") : ErrClosed;
      for (PendingWrite* s : stored) s->err = err;
      stored.clear();
      w->err = err;
      open = false;
      continue;
    }
    // A deferred foreign key left open would fail the COMMIT of every
    // write: the write that left it fails alone.
    int deferred = 0, high = 0;
    if (!err &&
        sqlite3_db_status(c.handle, SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &high, 0) ==
            SQLITE_OK &&
        deferred > 0) {
      err = NewError("FOREIGN KEY constraint failed");
    }
    if (!err) err = c.Raw("RELEASE qv_write");
    if (err) {
      (void)c.Raw("ROLLBACK TO qv_write");
      (void)c.Raw("RELEASE qv_write");
      w->err = err;
      continue;
    }
    stored.push_back(w);
  }
  if (!open) return;
  if (Error err = c.Raw("COMMIT")) {
    if (c.handle && !sqlite3_get_autocommit(c.handle)) (void)c.Raw("ROLLBACK");
    for (PendingWrite* s : stored) s->err = err;
  }
}

Error Database::Write(const Context& ctx, FunctionRef<Error(Executor&)> fn) {
  using internal::PendingWrite;
  Conn& c = *conn_;
  PendingWrite w{.fn = fn, .ctx = ctx, .err = Error(), .taken = false, .done = false};
  std::unique_lock lock(c.writes_mu);
  c.writes.push_back(&w);
  // A batch takes w, or its caller leads the next batch.
  const bool ready = c.writes_cv.wait(lock, ctx.Token(), [&] { return w.taken || !c.writing; });
  if (!ready) {
    std::erase(c.writes, &w);
    return ctx.Err();
  }
  if (w.taken) {
    // Its batch runs already and ends by itself.
    c.writes_cv.wait(lock, [&] { return w.done; });
    return w.err;
  }
  c.writing = true;
  lock.unlock();
  // What waits by the time the connection is free goes into the batch.
  c.lock.Lock();
  lock.lock();
  std::vector<PendingWrite*> batch = std::exchange(c.writes, {});
  for (PendingWrite* p : batch) p->taken = true;
  lock.unlock();
  RunBatch(batch);
  c.lock.Unlock();
  lock.lock();
  for (PendingWrite* p : batch) p->done = true;
  c.writing = false;
  c.writes_cv.notify_all();
  return w.err;
}

std::size_t Database::WritesWaiting() const {
  std::lock_guard lock(conn_->writes_mu);
  return conn_->writes.size();
}

Result<std::unique_ptr<Tx>> Database::BeginRead(const Context& ctx) {
  ReadPool& p = *readers_;
  if (p.closed.load()) return Fail(ErrClosed);
  int slot = p.TryTake();
  if (slot < 0) {
    std::unique_lock lock(p.mu);
    p.waiters.fetch_add(1);
    bool got = ctx.Wait(lock, p.cv, [&] { return p.closed.load() || (slot = p.TryTake()) >= 0; });
    p.waiters.fetch_sub(1);
    if (!got) return Fail(ctx.Err());
  }
  // Close takes every slot once it has set closed: a slot taken after that
  // goes back to it.
  if (p.closed.load()) {
    if (slot >= 0)
      p.Put(slot, p.slots[static_cast<size_t>(slot)].conn ? ReadPool::kIdle : ReadPool::kUnopened);
    return Fail(ErrClosed);
  }
  std::shared_ptr<Conn>& conn = p.slots[static_cast<size_t>(slot)].conn;
  if (!conn) {
    auto opened = OpenConn(p.path, p.label, p.observer, /*read_only=*/true);
    if (!opened) {
      p.Put(slot, ReadPool::kUnopened);
      return Fail(opened.error());
    }
    conn = *std::move(opened);
    conn->pool = &p;
    conn->slot = slot;
    conn->read_only = true;
  }
  conn->lock.Lock();  // nobody else holds a connection of a taken slot
  if (Error err = conn->Raw("BEGIN")) {
    conn->lock.Unlock();
    p.Put(slot, ReadPool::kIdle);
    return Fail(err);
  }
  return std::unique_ptr<Tx>(new Tx(conn));
}

Error Database::Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  ConnLock lock(*conn_, ctx);
  if (!lock.held()) return ctx.Err();
  return conn_->Run(ctx, sql, args, nullptr);
}

Error Database::Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                      RowFunc fn) {
  ConnLock lock(*conn_, ctx);
  if (!lock.held()) return ctx.Err();
  return conn_->Run(ctx, sql, args, &fn);
}

Error Database::ExecScript(const Context& ctx, std::string_view sql) {
  ConnLock lock(*conn_, ctx);
  if (!lock.held()) return ctx.Err();
  return conn_->RunScript(ctx, sql);
}

namespace {

using TextFunc = std::function<Result<std::string>()>;

void CallTextFunc(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* fn = static_cast<TextFunc*>(sqlite3_user_data(ctx));
  try {
    Result<std::string> r = (*fn)();
    if (!r) {
      std::string text = r.error().Text();
      sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
      return;
    }
    sqlite3_result_text64(ctx, r->data(), r->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    // No exception may unwind through SQLite's C frames.
    sqlite3_result_error(ctx, "internal error", -1);
  }
}

}  // namespace

Error Database::SetTextFunction(const std::string& name, TextFunc fn) {
  ConnLock lock(*conn_, Context());
  if (!conn_->handle) return ErrClosed;
  int rc;
  if (fn) {
    rc = sqlite3_create_function_v2(conn_->handle, name.c_str(), 0, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                    new TextFunc(std::move(fn)), CallTextFunc, nullptr, nullptr,
                                    [](void* p) { delete static_cast<TextFunc*>(p); });
  } else {
    rc = sqlite3_create_function_v2(conn_->handle, name.c_str(), 0, SQLITE_UTF8, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
  }
  return rc == SQLITE_OK ? Error() : LastError(conn_->handle);
}

Error Database::Close() {
  // A checkpoint under way ends first; the writer, closing last, makes the
  // final one.
  if (conn_->checkpoints) conn_->checkpoints->Close();
  {
    // Read transactions in progress end first, as the writer's do below:
    // Close takes every slot (for good) as its transaction gives it back.
    ReadPool& p = *readers_;
    std::unique_lock lock(p.mu);
    if (!p.closed.exchange(true)) {
      p.cv.notify_all();  // waiting readers give up
      p.waiters.fetch_add(1);
      for (ReadPool::Slot& slot : p.slots) {
        p.cv.wait(lock, [&] {
          for (uint8_t from : {ReadPool::kIdle, ReadPool::kUnopened}) {
            uint8_t want = from;
            if (slot.state.compare_exchange_strong(want, ReadPool::kBusy)) return true;
          }
          return false;
        });
        if (slot.conn) slot.conn->CloseLocked();
      }
      p.waiters.fetch_sub(1);
    }
  }
  ConnLock lock(*conn_, Context());
  conn_->CloseLocked();
  return Error();
}

struct OpenAccess {
  static std::shared_ptr<Database> Make(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<ReadPool> readers) {
    return std::shared_ptr<Database>(new Database(std::move(conn), std::move(readers)));
  }
};

namespace {

// Serialises connection set-up across the process.
Mutex open_mu;

// SQLite reads "file:..." (this build enables URI names by default) and
// ":memory:" specially; a relative path gets "./" so it is only ever a path.
std::string PlainPath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  if (path.starts_with("./") || path.starts_with("../")) return path;
  return "./" + path;
}

}  // namespace

namespace {

Result<std::shared_ptr<Conn>> OpenConn(const std::string& path, const std::string& label,
                                       const std::shared_ptr<QueryObserver>& observer,
                                       bool read_only) {
  auto conn = std::make_shared<Conn>();
  conn->label = label;
  conn->observer = observer;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  try {
    conn->db = std::make_unique<SQLite::Database>(path, flags | SQLITE_OPEN_NOMUTEX);
  } catch (const SQLite::Exception& e) {
    if (e.getErrorCode() == SQLITE_CANTOPEN) return Fail(ErrFileInaccessible);
    return Fail(
        Error(std::make_shared<SQLiteError>(e.getErrorCode(), e.getExtendedErrorCode(), e.what())));
  } catch (const std::exception& e) {
    return Fail(Errorf("cannot open database: {}", e.what()));
  }
  conn->handle = conn->db->getHandle();
  sqlite3_extended_result_codes(conn->handle, 1);
  // Lets a statement stop when its context ends.
  sqlite3_progress_handler(conn->handle, 1000, Interrupted, &conn->interrupt);
  if (Error err = conn->Raw("PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 15000;")) {
    conn->CloseLocked();
    return Fail(Wrapf(err, "foreign keys cannot be enabled"));
  }
  if (read_only) {
    // The journal mode belongs to the file; the writer sets it. The read
    // connections together keep at most the page cache four of SQLite's
    // default size kept (2 MB each): pages are a list's, and every commit
    // of the writer empties their caches anyway.
    if (Error err = conn->Raw("PRAGMA cache_size = -1024;")) {
      conn->CloseLocked();
      return Fail(Wrapf(err, "the page cache cannot be set up"));
    }
    return conn;
  }
  // Write-ahead logging: a commit appends to the log instead of rewriting
  // and syncing the file (about 25 times faster per small transaction here),
  // and readers (other processes, the read connections) no longer block the
  // writer. NORMAL syncs at checkpoints: a crash of the process loses
  // nothing, a power cut may lose the last commits but never corrupts the
  // file.
  if (Error err = conn->Raw("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;")) {
    conn->CloseLocked();
    return Fail(Wrapf(err, "journal cannot be set up"));
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<Database>> Open(const OpenOptions& opts) {
  MutexLock guard(open_mu);
  // SQLite's allocation statistics (which nothing here reads) take one
  // process-wide mutex around every allocation of every connection, which
  // makes connections on different threads queue for each other. Only
  // possible before SQLite's first use; later it changes nothing.
  static const bool kNoMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)kNoMemStatus;
  std::string path = PlainPath(opts.path);
  // SQLite would create the file with mode 0644; the databases hold secrets.
  // Journal files take the database file's mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrFileInaccessible);
  ::close(fd);

  auto conn = OpenConn(path, opts.label, opts.observer, /*read_only=*/false);
  if (!conn) return Fail(conn.error());
  auto checkpoints = std::make_shared<Checkpointer>();
  checkpoints->path = path;
  checkpoints->label = opts.label;
  (*conn)->checkpoints = checkpoints;
  // Replaces SQLite's automatic checkpoint, which is a commit hook too.
  sqlite3_wal_hook((*conn)->handle, Checkpointer::OnCommit, checkpoints.get());
  auto readers = std::make_shared<ReadPool>();
  readers->path = path;
  readers->label = opts.label;
  readers->observer = opts.observer;
  return OpenAccess::Make(*std::move(conn), std::move(readers));
}

Error WrapTx(const Context& ctx, Executor& exec, FunctionRef<Error(Executor&)> fn) {
  if (Tx* tx = exec.AsTx()) return fn(*tx);
  Database* db = exec.AsDatabase();
  if (!db) return NewError("invalid agent type");
  auto tx = db->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = fn(**tx)) {
    // The body's error is the one to report, whatever the rollback gives.
    (void)(*tx)->Rollback();
    return err;
  }
  return (*tx)->Commit();
}

}  // namespace qv::dbutil
