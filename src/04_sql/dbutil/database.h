// SQLite access shared by the system and the market database.
//
// A Database is one open SQLite file with exactly one connection. Statements
// take the connection one at a time (a context-aware lock serialises them);
// a transaction (Tx) holds the connection from its begin until its commit or
// rollback, so statements of other tasks wait meanwhile. A task that holds a
// Tx must run everything on that database through the Tx until it ends:
// using the Database itself would wait for the connection the task holds.
//
// Open creates a missing file with mode 0600 (the directory must exist),
// treats the path as a plain file path (never as a URI with parameters),
// turns on extended result codes, enforces foreign keys, waits up to 15 s
// on a file locked by another process and keeps a write-ahead log (synced
// at checkpoints, which a pool task makes on a connection of its own once
// a commit has grown the log past 1000 pages: no commit waits for one).
// Beside the connection that writes, BeginRead hands out read-only
// transactions on a few connections of their own (opened when first
// needed): they read the last committed state and never wait for the
// writer or its transactions; each remembers the counts and first rows it
// answered (QueryCount, QueryFirstValues) until the next commit to the
// file. Statement texts are prepared once and cached; "$1", "$2", ... are
// bound in order. Every statement is reported to the QueryObserver
// (hooks.h). A statement stops early with the context's error when its
// context ends.
//
// Errors: SQLite failures are SQLiteError records (result code, extended
// code, SQLite's message); a fetch of one row that finds none is
// errutil::ErrNoRows.
//
// Thread safety: Database is safe for concurrent use. A Tx belongs to one
// task at a time.
#ifndef QV_04_SQL_DBUTIL_DATABASE_H_
#define QV_04_SQL_DBUTIL_DATABASE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/function_ref.h"
#include "01_vocab/base/time.h"
#include "04_sql/dbutil/hooks.h"
#include "04_sql/sqlutil/builder.h"
#include "04_sql/sqlutil/value.h"

struct sqlite3_stmt;

namespace qv::dbutil {

using sqlutil::Value;

// An SQLite failure. Text() is SQLite's message, such as
// "UNIQUE constraint failed: users.name".
class SQLiteError final : public ErrorRecord {
 public:
  SQLiteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

// The extended result code of the SQLite failure err holds; 0 when none.
int ExtendedCode(const Error& err);

// "database file cannot be accessed (missing directory or incorrect
// permissions)".
extern const Error ErrFileInaccessible;
// "sql: database is closed".
extern const Error ErrClosed;
// "sql: transaction has already been committed or rolled back".
extern const Error ErrTxDone;

// One result row, valid during the row callback only. Column indexes count
// from 0; reading a column of the wrong type converts as SQLite does.
class Row {
 public:
  enum class Type { kInt = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Count() const;
  std::string_view Name(int i) const;
  // The index of the column named name; -1 when there is none.
  int Index(std::string_view name) const;

  Type ColumnType(int i) const;
  bool IsNull(int i) const { return ColumnType(i) == Type::kNull; }
  int64_t Int64(int i) const;
  double Real(int i) const;
  bool Bool(int i) const { return Int64(i) != 0; }
  // Text or bytes of the column (a BLOB's bytes, a number's text).
  std::string_view Text(int i) const;

  // A stored time (sqlutil::ParseTime); NULL or unreadable text fails.
  Result<Time> TimeAt(int i) const;
  // As TimeAt, NULL giving no time.
  Result<std::optional<Time>> OptionalTimeAt(int i) const;
  // A decimal column as decimal text: TEXT as stored, INTEGER as its digits,
  // REAL (older files) as the shortest fixed-point text of the double.
  Result<std::string> DecimalTextAt(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

// Called for each row; an error stops the statement and is returned.
using RowFunc = FunctionRef<Error(const Row&)>;

class Database;
class Tx;

// What statements run on: the database handle or one open transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement. A text holding more than one statement is refused.
  virtual Error Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) = 0;
  // Runs one statement and calls fn for each result row.
  virtual Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                      RowFunc fn) = 0;
  // Runs a script of statements without parameters (migrations).
  virtual Error ExecScript(const Context& ctx, std::string_view sql) = 0;

  // The open transaction this is, or null.
  virtual Tx* AsTx() { return nullptr; }
  // The database handle this is, or null.
  virtual Database* AsDatabase() { return nullptr; }

  Error Exec(const Context& ctx, std::string_view sql, std::initializer_list<Value> args = {}) {
    return Exec(ctx, sql, std::span<const Value>(args.begin(), args.size()));
  }
  Error Exec(const Context& ctx, const sqlutil::Statement& st) {
    return Exec(ctx, st.sql, st.args);
  }
  Error Query(const Context& ctx, std::string_view sql, std::initializer_list<Value> args,
              RowFunc fn) {
    return Query(ctx, sql, std::span<const Value>(args.begin(), args.size()), fn);
  }
  Error Query(const Context& ctx, const sqlutil::Statement& st, RowFunc fn) {
    return Query(ctx, st.sql, st.args, fn);
  }
  // Calls fn with the first row only; errutil::ErrNoRows when there is none.
  Error QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args, RowFunc fn);
  // The integer in the first column of the statement's first row, such as
  // a COUNT(*); errutil::ErrNoRows when there is no row. Only for statements
  // whose answer depends on nothing but the file's content: a read
  // transaction answers a statement its connection has answered before
  // from memory as long as nothing was committed to the file since (by any
  // connection, of this process or another).
  virtual Result<int64_t> QueryCount(const Context& ctx, const sqlutil::Statement& st);
  // The values of the statement's first row (as they would be bound again);
  // none when there is no row. Remembered by a read transaction as
  // QueryCount remembers counts, under the same condition.
  virtual Result<std::optional<std::vector<Value>>> QueryFirstValues(const Context& ctx,
                                                                     const sqlutil::Statement& st);
  Error QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Value> args,
                 RowFunc fn) {
    return QueryRow(ctx, sql, std::span<const Value>(args.begin(), args.size()), fn);
  }
};

namespace internal {
struct Conn;
struct ReadPool;
struct PendingWrite;
}  // namespace internal

enum class TxMode {
  kDeferred,   // BEGIN: locks are taken by the first read or write
  kImmediate,  // BEGIN IMMEDIATE: the write lock is taken at once
};

class Tx final : public Executor {
 public:
  ~Tx() override;  // rolls back a transaction that is still open
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Ends the transaction; after a failed COMMIT it is rolled back. ErrTxDone
  // when it has already ended.
  Error Commit();
  // Ends the transaction; does nothing when it has already ended.
  Error Rollback();
  bool done() const { return done_; }

  using Executor::Exec;
  using Executor::Query;
  Error Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override;
  Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
              RowFunc fn) override;
  Error ExecScript(const Context& ctx, std::string_view sql) override;
  Result<int64_t> QueryCount(const Context& ctx, const sqlutil::Statement& st) override;
  Result<std::optional<std::vector<Value>>> QueryFirstValues(const Context& ctx,
                                                             const sqlutil::Statement& st) override;
  Tx* AsTx() override { return this; }

 private:
  friend class Database;
  // A part is the view of one Write on its batch's transaction: it neither
  // ends the transaction nor gives the connection back.
  explicit Tx(std::shared_ptr<internal::Conn> conn, bool part = false)
      : conn_(std::move(conn)), part_(part) {}
  Error End(const char* sql);
  void Release();  // gives the connection back

  std::shared_ptr<internal::Conn> conn_;
  bool part_ = false;
  bool done_ = false;
};

class Database final : public Executor {
 public:
  ~Database() override;  // closes the file
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The metrics label ("systemdb", "marketdb").
  const std::string& label() const;

  // Waits for the connection (or the end of ctx) and begins a transaction.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxMode mode = TxMode::kDeferred);
  // Runs fn in a write transaction it may share with the other Write calls
  // waiting meanwhile (group commit): whoever gets the connection runs the
  // writes waiting by then one after another, each inside a savepoint of its
  // own (a failing fn undoes its own statements only, as does one that
  // leaves a deferred foreign key unresolved), and commits them together.
  // Every caller returns after that commit, with its fn's error or the
  // commit's: nothing is reported stored before it is. fn may run on another
  // caller's thread: it must only run statements on the transaction it is
  // given, never wait for other tasks, and not end the transaction. A
  // write whose ctx ends before its turn is not run.
  Error Write(const Context& ctx, FunctionRef<Error(Executor&)> fn);
  // The Write calls waiting for their turn now (tests wait on it).
  std::size_t WritesWaiting() const;

  // Begins a read-only transaction on a read connection: its statements see
  // one snapshot of what was committed and never wait for the writer. Waits
  // (or the end of ctx) only while every read connection is in use; a write
  // through it fails with SQLite's read-only error.
  Result<std::unique_ptr<Tx>> BeginRead(const Context& ctx);

  using Executor::Exec;
  using Executor::Query;
  Error Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override;
  Error Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
              RowFunc fn) override;
  Error ExecScript(const Context& ctx, std::string_view sql) override;
  Database* AsDatabase() override { return this; }

  // Registers (or, with an empty fn, removes) an SQL function without
  // arguments whose value is the text fn returns; its error fails the
  // statement with the error's text. Only direct SQL may call it.
  Error SetTextFunction(const std::string& name, std::function<Result<std::string>()> fn);

  // Waits until no statement or transaction runs, then closes the file. Later
  // calls do nothing; later statements fail with ErrClosed.
  Error Close();

 private:
  friend struct OpenAccess;
  // Runs one batch of writes; the caller holds the writer's lock.
  void RunBatch(std::span<internal::PendingWrite* const> batch);
  Database(std::shared_ptr<internal::Conn> conn, std::shared_ptr<internal::ReadPool> readers)
      : conn_(std::move(conn)), readers_(std::move(readers)) {}

  std::shared_ptr<internal::Conn> conn_;
  std::shared_ptr<internal::ReadPool> readers_;  // the read connections
};

struct OpenOptions {
  std::string path;
  std::string label;                        // metrics label
  std::shared_ptr<QueryObserver> observer;  // null: no metrics
};

// Opens (creating when missing) the database file. ErrFileInaccessible when
// the file cannot be opened or created; "foreign keys cannot be enabled: %w"
// when the connection set-up fails.
Result<std::shared_ptr<Database>> Open(const OpenOptions& opts);

// Runs fn in a transaction: inside exec when exec is an open transaction
// (its owner ends it), else in a new one that commits when fn succeeds and
// rolls back when it fails (or throws).
Error WrapTx(const Context& ctx, Executor& exec, FunctionRef<Error(Executor&)> fn);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_DATABASE_H_
