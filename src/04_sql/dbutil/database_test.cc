#include "04_sql/dbutil/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "02_util/errutil/status_error.h"
#include "04_sql/dbutil/checkpoints.h"
#include "04_sql/dbutil/detect.h"
#include "04_sql/dbutil/hooks.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::dbutil {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

struct Recorded {
  std::string query;
  bool timed;
};

class RecordingObserver : public QueryObserver {
 public:
  void OnQuery(std::string_view database, std::string_view query,
               std::optional<double> seconds) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(database, "testdb");
    calls_.push_back({std::string(query), seconds.has_value()});
  }
  std::vector<Recorded> Take() {
    std::lock_guard lock(mu_);
    return std::move(calls_);
  }

 private:
  // Guards calls_.
  std::mutex mu_;
  std::vector<Recorded> calls_;
};

std::shared_ptr<Database> MustOpen(const std::string& path,
                                   std::shared_ptr<QueryObserver> observer = nullptr) {
  auto db = Open({.path = path, .label = "testdb", .observer = std::move(observer)});
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : nullptr;
}

int64_t CountRows(Database& db, std::string_view table) {
  int64_t n = -1;
  Error err = db.QueryRow(Context(), "SELECT COUNT(*) FROM " + std::string(table), {},
                          [&](const Row& r) -> Error {
                            n = r.Int64(0);
                            return Error();
                          });
  EXPECT_FALSE(err) << err.Text();
  return n;
}

TEST(OpenTest, FileModeAndInaccessiblePaths) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
  // The write-ahead log files take the database file's mode.
  for (const char* name : {"a.db", "a.db-wal", "a.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  for (std::string bad : {dir.File("missing/a.db"), dir.path(), std::string()}) {
    auto r = Open({.path = bad, .label = "testdb", .observer = nullptr});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ErrFileInaccessible);
    EXPECT_EQ(r.error().Text(),
              "database file cannot be accessed (missing directory or incorrect permissions)");
  }
  EXPECT_FALSE(fs::exists(dir.File("missing")));
}

// A path is a path: URI syntax and parameters must not change what opens.
TEST(OpenTest, PathIsNeverAURI) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  for (const char* name : {"file:x.db?mode=memory", ":memory:"}) {
    auto db = MustOpen(name);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
    ASSERT_FALSE(db->Close());
    EXPECT_TRUE(fs::exists(dir.File(name))) << name;
  }
  fs::current_path(old);
}

TEST(OpenTest, ConnectionSetUp) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  int64_t fk = -1, busy = -1, sync = -1;
  std::string journal;
  ASSERT_FALSE(db->QueryRow(Context(), "PRAGMA foreign_keys", {}, [&](const Row& r) -> Error {
    fk = r.Int64(0);
    return Error();
  }));
  ASSERT_FALSE(db->QueryRow(Context(), "PRAGMA busy_timeout", {}, [&](const Row& r) -> Error {
    busy = r.Int64(0);
    return Error();
  }));
  ASSERT_FALSE(db->QueryRow(Context(), "PRAGMA journal_mode", {}, [&](const Row& r) -> Error {
    journal = r.Text(0);
    return Error();
  }));
  ASSERT_FALSE(db->QueryRow(Context(), "PRAGMA synchronous", {}, [&](const Row& r) -> Error {
    sync = r.Int64(0);
    return Error();
  }));
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 15000);
  EXPECT_EQ(journal, "wal");
  EXPECT_EQ(sync, 1);  // NORMAL
}

TEST(StatementTest, ValuesRoundTrip) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (a, b, c, d, e, f, g)"));
  Time t = Time::FromCivil(2024, 2, 19, 11, 41, 0, 123456789);
  std::string blob("\0\x01{}", 4);
  ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)",
                        {Value(), Value(int64_t{-9007199254740993}), Value(0.5), Value(""),
                         Value::BlobRef(blob), Value::Time(t), Value::Blob("")}));
  ASSERT_FALSE(db->QueryRow(Context(), "SELECT * FROM t", {}, [&](const Row& r) -> Error {
    EXPECT_EQ(r.Count(), 7);
    EXPECT_EQ(r.Index("e"), 4);
    EXPECT_EQ(r.Index("zz"), -1);
    EXPECT_TRUE(r.IsNull(0));
    EXPECT_EQ(r.Int64(1), -9007199254740993);
    EXPECT_EQ(r.Real(2), 0.5);
    EXPECT_EQ(r.ColumnType(3), Row::Type::kText);
    EXPECT_EQ(r.Text(3), "");
    EXPECT_EQ(r.ColumnType(4), Row::Type::kBlob);
    EXPECT_EQ(r.Text(4), blob);
    EXPECT_EQ(*r.TimeAt(5), t);
    EXPECT_EQ(r.ColumnType(6), Row::Type::kBlob);
    EXPECT_FALSE(r.TimeAt(0));
    EXPECT_EQ(*r.OptionalTimeAt(0), std::nullopt);
    EXPECT_EQ(*r.DecimalTextAt(1), "-9007199254740993");
    EXPECT_EQ(*r.DecimalTextAt(2), "0.5");
    EXPECT_FALSE(r.DecimalTextAt(0));
    return Error();
  }));

  // Wrong argument counts, several statements and missing rows are errors.
  EXPECT_EQ(db->Exec(Context(), "INSERT INTO t (a) VALUES ($1)").Text(),
            "sql: expected 1 arguments, got 0");
  EXPECT_TRUE(db->Exec(Context(), "DELETE FROM t; DROP TABLE t"));
  EXPECT_EQ(CountRows(*db, "t"), 1);
  Error none = db->QueryRow(Context(), "SELECT a FROM t WHERE b = $1", {Value(1)},
                            [](const Row&) { return Error(); });
  EXPECT_EQ(none, errutil::ErrNoRows);
  EXPECT_EQ(DetectNoRows(none), errutil::ErrNotFound);
}

TEST(StatementTest, ConstraintErrors) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->ExecScript(Context(),
                              "CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT UNIQUE);"
                              "CREATE TABLE c (p TEXT REFERENCES p NOT NULL);"
                              "INSERT INTO p VALUES ('1', 'a');"));
  struct Case {
    const char* sql;
    int code;
    bool name_in_use;
  } cases[] = {
      {"INSERT INTO p VALUES ('1', 'b')", 1555, false},
      {"INSERT INTO p VALUES ('2', 'a')", 2067, true},
      {"INSERT INTO c VALUES ('9')", 787, false},
      {"INSERT INTO c VALUES (NULL)", 1299, false},
  };
  for (const Case& c : cases) {
    Error err = db->Exec(Context(), c.sql);
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(ExtendedCode(err), c.code) << err.Text();
    EXPECT_EQ(IsUniqueViolation(err, {"p.name"}), c.name_in_use) << err.Text();
  }
  // Names are unique by exact bytes.
  EXPECT_FALSE(db->Exec(Context(), "INSERT INTO p VALUES ('3', 'A')"));
}

TEST(StatementTest, ContextEndsStatement) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  auto [ctx, cancel] = WithCancel(Context());
  int rows = 0;
  Error err = db->Query(ctx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                        "SELECT i FROM n",
                        {}, [&, &cancel = cancel](const Row&) -> Error {
                          if (++rows == 1) cancel();
                          return Error();
                        });
  EXPECT_EQ(err, ErrCanceled);
  EXPECT_EQ(db->Exec(ctx, "SELECT 1"), ErrCanceled);
  // The connection is usable afterwards.
  EXPECT_FALSE(db->Exec(Context(), "SELECT 1"));
}

TEST(TxTest, CommitRollbackAndDone) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));

  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(Context(), "INSERT INTO t VALUES (1)"));
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_FALSE((*tx)->Rollback());  // after a commit: nothing happens
  EXPECT_EQ((*tx)->Commit(), ErrTxDone);
  EXPECT_EQ((*tx)->Exec(Context(), "INSERT INTO t VALUES (2)"), ErrTxDone);
  EXPECT_EQ(CountRows(*db, "t"), 1);

  tx = db->Begin(Context(), TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(Context(), "INSERT INTO t VALUES (3)"));
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_EQ(CountRows(*db, "t"), 1);

  {
    auto dropped = db->Begin(Context());
    ASSERT_TRUE(dropped);
    ASSERT_FALSE((*dropped)->Exec(Context(), "INSERT INTO t VALUES (4)"));
  }  // destroyed while open: rolled back, connection released
  EXPECT_EQ(CountRows(*db, "t"), 1);
}

// While a transaction holds the connection, statements of other tasks wait;
// their context ending ends the wait.
TEST(TxTest, OtherStatementsWaitForTheConnection) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  auto [ctx, cancel] = WithCancel(Context());
  Error waited;
  std::thread other([&, ctx = ctx] { waited = db->Exec(ctx, "INSERT INTO t VALUES (1)"); });
  cancel();
  other.join();
  EXPECT_EQ(waited, ErrCanceled);
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ(CountRows(*db, "t"), 0);
}

int64_t CountIn(Executor& exec) {
  int64_t n = -1;
  Error err = exec.QueryRow(Context(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) -> Error {
    n = r.Int64(0);
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return n;
}

// Read transactions run beside a writer that holds its transaction: they see
// what was committed when they began, one snapshot to their end, and cannot
// write. More of them than there are read connections wait for one.
TEST(TxTest, ReadTransactionsDoNotWaitForTheWriter) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
  ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES (1)"));

  auto write = db->Begin(Context(), TxMode::kImmediate);
  ASSERT_TRUE(write);
  ASSERT_FALSE((*write)->Exec(Context(), "INSERT INTO t VALUES (2)"));
  // Bounded, so that a read that waited for the writer fails instead of
  // hanging the test.
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kSecond);
  auto read = db->BeginRead(ctx);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(CountIn(**read), 1);  // not the uncommitted row
  ASSERT_FALSE((*write)->Commit());
  EXPECT_EQ(CountIn(**read), 1);  // its snapshot
  Error refused = (*read)->Exec(Context(), "INSERT INTO t VALUES (3)");
  EXPECT_NE(refused.Text().find("readonly"), std::string::npos) << refused.Text();
  ASSERT_FALSE((*read)->Commit());
  auto next = db->BeginRead(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(CountIn(**next), 2);
  (*next).reset();  // an open read transaction dropped gives its connection back

  // Every read connection taken: the next read waits until its context ends.
  std::vector<std::unique_ptr<Tx>> held;
  for (;;) {
    auto [quick, stop] = WithCancel(Context());
    std::thread canceller([stop = stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop();
    });
    auto tx = db->BeginRead(quick);
    canceller.join();
    if (!tx) {
      EXPECT_EQ(tx.error(), ErrCanceled);
      break;
    }
    held.push_back(*std::move(tx));
    ASSERT_LE(held.size(), 64u) << "read connections without bound";
  }
  EXPECT_GE(held.size(), 2u);
  held.pop_back();
  EXPECT_TRUE(db->BeginRead(ctx));
  held.clear();
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(db->BeginRead(ctx).error(), ErrClosed);
}

// A read transaction's counts come from memory while the file is unchanged,
// and are right after every kind of commit: the writer's, a transaction's
// (and not a rolled-back one's), another connection's to the same file (as
// another process would), on each read connection; statements that differ
// only in their arguments are counted apart.
TEST(TxTest, ReadCountsFollowEveryCommit) {
  TempDir dir;
  auto observer = std::make_shared<RecordingObserver>();
  auto db = MustOpen(dir.File("a.db"), observer);
  ASSERT_TRUE(db);
  auto other = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(other);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));

  const sqlutil::Statement all{"SELECT COUNT(*) FROM t", {}};
  auto above = [](Value v) {
    return sqlutil::Statement{"SELECT COUNT(*) FROM t WHERE x > ?", {v}};
  };
  // Counts of all rows, rows above 1 and rows above the text '1' (which
  // every number is below) on a fresh read transaction.
  auto counts = [&]() -> std::vector<int64_t> {
    auto tx = db->BeginRead(Context());
    EXPECT_TRUE(tx) << tx.error().Text();
    if (!tx) return {};
    std::vector<int64_t> out;
    for (const sqlutil::Statement& st : {all, above(Value(1)), above(Value("1"))}) {
      auto n = (*tx)->QueryCount(Context(), st);
      EXPECT_TRUE(n) << n.error().Text();
      out.push_back(n ? *n : -1);
    }
    EXPECT_FALSE((*tx)->Commit());
    return out;
  };
  using Want = std::vector<int64_t>;
  EXPECT_EQ(counts(), (Want{0, 0, 0}));

  struct Step {
    const char* what;
    std::function<void()> write;
    Want want;
  };
  const Step steps[] = {
      {"writer",
       [&] { ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES (1), (2)")); },
       {2, 1, 0}},
      {"transaction",
       [&] {
         auto tx = db->Begin(Context());
         ASSERT_TRUE(tx);
         ASSERT_FALSE((*tx)->Exec(Context(), "INSERT INTO t VALUES (3)"));
         ASSERT_FALSE((*tx)->Commit());
       },
       {3, 2, 0}},
      {"rolled back",
       [&] {
         auto tx = db->Begin(Context());
         ASSERT_TRUE(tx);
         ASSERT_FALSE((*tx)->Exec(Context(), "DELETE FROM t"));
         ASSERT_FALSE((*tx)->Rollback());
       },
       {3, 2, 0}},
      {"other connection",
       [&] { ASSERT_FALSE(other->Exec(Context(), "DELETE FROM t WHERE x = 2")); },
       {2, 1, 0}},
      {"text row",
       [&] { ASSERT_FALSE(other->Exec(Context(), "INSERT INTO t VALUES ('2')")); },
       {3, 2, 1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(counts(), step.want);
    // Unchanged file: the same answers, none of them counted again.
    observer->Take();
    EXPECT_EQ(counts(), step.want);
    EXPECT_TRUE(observer->Take().empty());
  }

  // Two read connections at once keep their own answers: one counted before
  // a commit, the other after it, each sees its snapshot and, in its next
  // transaction, the commit.
  auto first = db->BeginRead(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(*(*first)->QueryCount(Context(), all), 3);
  ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES (5)"));
  auto second = db->BeginRead(Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(*(*second)->QueryCount(Context(), all), 4);
  EXPECT_EQ(*(*first)->QueryCount(Context(), all), 3);
  ASSERT_FALSE((*first)->Commit());
  ASSERT_FALSE((*second)->Commit());
  first = db->BeginRead(Context());
  second = db->BeginRead(Context());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*(*first)->QueryCount(Context(), all), 4);
  EXPECT_EQ(*(*second)->QueryCount(Context(), all), 4);
  ASSERT_FALSE((*first)->Commit());
  ASSERT_FALSE((*second)->Commit());
  EXPECT_EQ(counts(), (Want{4, 3, 1}));

  // No row is ErrNoRows, on the writer as on a read connection.
  const sqlutil::Statement none{"SELECT x FROM t WHERE x > 99 AND typeof(x) = 'integer'", {}};
  auto missing = db->QueryCount(Context(), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errutil::ErrNoRows);
  auto read = db->BeginRead(Context());
  ASSERT_TRUE(read);
  missing = (*read)->QueryCount(Context(), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errutil::ErrNoRows);
  EXPECT_EQ(*(*read)->QueryCount(Context(), all), 4);
  ASSERT_FALSE((*read)->Commit());
  EXPECT_EQ((*read)->QueryCount(Context(), all).error(), ErrTxDone);
}

// First rows are remembered as counts are: each commit, whoever makes it,
// gives the next read transaction fresh answers; an unchanged file gives
// the remembered ones without a statement. Values come back as stored
// (an integer, a text, NULL), and no row is none.
TEST(TxTest, ReadFirstValuesFollowEveryCommit) {
  TempDir dir;
  auto observer = std::make_shared<RecordingObserver>();
  auto db = MustOpen(dir.File("a.db"), observer);
  ASSERT_TRUE(db);
  auto other = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(other);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x, y)"));

  // The second row from the top, and the first below a bound.
  const sqlutil::Statement second{"SELECT x, y FROM t ORDER BY x DESC LIMIT 1 OFFSET 1", {}};
  auto below = [](Value v) {
    return sqlutil::Statement{"SELECT x, y FROM t WHERE x < ? ORDER BY x DESC LIMIT 1", {v}};
  };
  using Row2 = std::optional<std::vector<Value>>;
  auto firsts = [&]() -> std::vector<Row2> {
    auto tx = db->BeginRead(Context());
    EXPECT_TRUE(tx) << tx.error().Text();
    if (!tx) return {};
    std::vector<Row2> out;
    for (const sqlutil::Statement& st : {second, below(Value(3)), below(Value(10))}) {
      auto r = (*tx)->QueryFirstValues(Context(), st);
      EXPECT_TRUE(r) << r.error().Text();
      out.push_back(r ? *r : Row2());
    }
    EXPECT_FALSE((*tx)->Commit());
    return out;
  };
  auto row = [](Value x, Value y) { return Row2(std::vector<Value>{x, y}); };
  using Want = std::vector<Row2>;
  EXPECT_EQ(firsts(), (Want{Row2(), Row2(), Row2()}));

  struct Step {
    const char* what;
    std::function<void()> write;
    Want want;
  };
  const Step steps[] = {
      {"writer",
       [&] { ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES (1, 'a'), (2, NULL)")); },
       {row(1, "a"), row(2, Value()), row(2, Value())}},
      {"transaction",
       [&] {
         auto tx = db->Begin(Context());
         ASSERT_TRUE(tx);
         ASSERT_FALSE((*tx)->Exec(Context(), "INSERT INTO t VALUES (5, 'e')"));
         ASSERT_FALSE((*tx)->Commit());
       },
       {row(2, Value()), row(2, Value()), row(5, "e")}},
      {"rolled back",
       [&] {
         auto tx = db->Begin(Context());
         ASSERT_TRUE(tx);
         ASSERT_FALSE((*tx)->Exec(Context(), "DELETE FROM t"));
         ASSERT_FALSE((*tx)->Rollback());
       },
       {row(2, Value()), row(2, Value()), row(5, "e")}},
      {"other connection",
       [&] { ASSERT_FALSE(other->Exec(Context(), "UPDATE t SET y = 'b' WHERE x = 2")); },
       {row(2, "b"), row(2, "b"), row(5, "e")}},
      {"deleted",
       [&] { ASSERT_FALSE(other->Exec(Context(), "DELETE FROM t WHERE x < 5")); },
       {Row2(), Row2(), row(5, "e")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(firsts(), step.want);
    observer->Take();
    EXPECT_EQ(firsts(), step.want);
    EXPECT_TRUE(observer->Take().empty());
  }

  // The writer and an ended transaction answer as before.
  auto on_writer = db->QueryFirstValues(Context(), below(Value(10)));
  ASSERT_TRUE(on_writer);
  EXPECT_EQ(*on_writer, row(5, "e"));
  auto read = db->BeginRead(Context());
  ASSERT_TRUE(read);
  ASSERT_FALSE((*read)->Commit());
  EXPECT_EQ((*read)->QueryFirstValues(Context(), second).error(), ErrTxDone);
}

// Writes that wait for the connection together go into one transaction,
// run one after another on one thread; each fails alone, and every caller
// returns once its write is committed.
TEST(WriteTest, WritesWaitingTogetherShareOneCommitAndFailAlone) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->ExecScript(Context(),
                              "CREATE TABLE t (x);"
                              "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                              "CREATE TABLE c (pid INTEGER REFERENCES p(id) "
                              "DEFERRABLE INITIALLY DEFERRED);"));
  struct Case {
    const char* name;
    const char* sql;
    bool refuse;       // the fn fails after its statement
    const char* want;  // the caller's error text; empty: stored
  };
  const Case cases[] = {
      {"stored", "INSERT INTO t VALUES (1)", false, ""},
      {"refused by its fn", "INSERT INTO t VALUES (2)", true, "refused"},
      {"a deferred key left open", "INSERT INTO c VALUES (99)", false,
       "FOREIGN KEY constraint failed"},
      {"a failing statement", "INSERT INTO nowhere VALUES (1)", false, "no such table: nowhere"},
      {"stored after the failures", "INSERT INTO t VALUES (5)", false, ""},
  };
  constexpr std::size_t n = std::size(cases);
  // Held, so every write waits for the connection.
  auto held = db->Begin(Context());
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::thread::id> ran;
  Error errs[n];
  int64_t seen[n] = {};
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      const Case& c = cases[i];
      errs[i] = db->Write(Context(), [&](Executor& tx) -> Error {
        {
          std::lock_guard lock(mu);
          ran.push_back(std::this_thread::get_id());
        }
        if (Error err = tx.Exec(Context(), c.sql)) return err;
        return c.refuse ? NewError("refused") : Error();
      });
      // Told after the commit: a reader sees what it stored.
      if (!errs[i]) {
        auto rd = db->BeginRead(Context());
        ASSERT_TRUE(rd);
        seen[i] = CountIn(**rd);
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return db->WritesWaiting() == n; }));
  ASSERT_FALSE((*held)->Commit());
  for (std::thread& t : callers) t.join();

  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errs[i] ? errs[i].Text() : "", cases[i].want);
    if (!errs[i]) {
      EXPECT_EQ(seen[i], 2);
    }
  }
  ASSERT_EQ(ran.size(), n);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), ran.front()), static_cast<long>(n));
  EXPECT_EQ(CountRows(*db, "t"), 2);
  EXPECT_EQ(CountRows(*db, "c"), 0);
}

// A write whose context ends while it waits is not run; the others are.
TEST(WriteTest, AWriteWhoseContextEndsBeforeItsTurnIsNotRun) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
  auto insert = [](int64_t x) {
    return [x](Executor& tx) { return tx.Exec(Context(), "INSERT INTO t VALUES ($1)", {x}); };
  };
  auto held = db->Begin(Context());
  ASSERT_TRUE(held);
  Error first, second, late;
  std::thread leader([&] { first = db->Write(Context(), insert(1)); });
  ASSERT_TRUE(Eventually([&] { return db->WritesWaiting() == 1; }));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread waiting([&, ctx = ctx] { second = db->Write(ctx, insert(2)); });
  ASSERT_TRUE(Eventually([&] { return db->WritesWaiting() == 2; }));
  cancel();
  waiting.join();
  EXPECT_EQ(second, ErrCanceled);
  EXPECT_EQ(db->WritesWaiting(), 1u);
  // Ended before the batch takes it: not run either.
  auto [ended, end] = WithCancel(Context());
  end();
  std::thread gone([&, ended = ended] { late = db->Write(ended, insert(3)); });
  gone.join();
  EXPECT_EQ(late, ErrCanceled);
  ASSERT_FALSE((*held)->Commit());
  leader.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(CountRows(*db, "t"), 1);
}

TEST(TxTest, WrapTx) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x UNIQUE)"));
  auto insert_two = [](Executor& ex, int64_t a, int64_t b) -> Error {
    if (Error e = ex.Exec(Context(), "INSERT INTO t VALUES ($1)", {Value(a)})) return e;
    return ex.Exec(Context(), "INSERT INTO t VALUES ($1)", {Value(b)});
  };

  EXPECT_FALSE(WrapTx(Context(), *db, [&](Executor& ex) { return insert_two(ex, 1, 2); }));
  EXPECT_EQ(CountRows(*db, "t"), 2);
  // Failing half-way leaves nothing of the group.
  EXPECT_EQ(
      ExtendedCode(WrapTx(Context(), *db, [&](Executor& ex) { return insert_two(ex, 3, 1); })),
      2067);
  EXPECT_EQ(CountRows(*db, "t"), 2);
  // A fault rolls back and goes on.
  EXPECT_THROW((void)WrapTx(Context(), *db,
                            [&](Executor& ex) -> Error {
                              EXPECT_FALSE(insert_two(ex, 5, 6));
                              throw std::runtime_error("fault");
                            }),
               std::runtime_error);
  EXPECT_EQ(CountRows(*db, "t"), 2);

  // Inside a caller's transaction the caller decides.
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  EXPECT_FALSE(WrapTx(Context(), **tx, [&](Executor& ex) { return insert_two(ex, 7, 8); }));
  EXPECT_FALSE((*tx)->done());
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_EQ(CountRows(*db, "t"), 2);
}

TEST(HooksTest, StatementLabels) {
  struct Case {
    const char* sql;
    const char* label;
  } cases[] = {
      {"SELECT * FROM t LIMIT 15 OFFSET 30", "SELECT * FROM t LIMIT ? OFFSET ?"},
      {"DELETE FROM logs WHERE id NOT IN (SELECT id FROM logs ORDER BY created_at DESC LIMIT 2000)",
       "DELETE FROM logs WHERE id NOT IN (SELECT id FROM logs ORDER BY created_at DESC LIMIT ?)"},
      {"SELECT x1, $12, 'a 1', \"c2\" FROM t2 WHERE y = 0.49999",
       "SELECT x1, $12, 'a 1', \"c2\" FROM t2 WHERE y = ?"},
      {"  INSERT INTO t\n\tVALUES ($1,\n $2)  ", "INSERT INTO t VALUES ($1, $2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatementLabel(c.sql), c.label) << c.sql;
}

TEST(HooksTest, ObserverSeesStatementsNotTransactionControl) {
  TempDir dir;
  auto observer = std::make_shared<RecordingObserver>();
  auto db = MustOpen(dir.File("a.db"), observer);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x UNIQUE)"));
  auto tx = db->Begin(Context());
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(Context(), "INSERT INTO t VALUES (1)"));
  EXPECT_TRUE((*tx)->Exec(Context(), "INSERT INTO t VALUES (1)"));
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_TRUE(db->Exec(Context(), "SELECT nothing FROM nowhere"));
  ASSERT_FALSE(db->ExecScript(Context(), "CREATE TABLE u (y); -- done\n DROP TABLE u;"));

  std::vector<Recorded> calls = observer->Take();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].query, "CREATE TABLE t (x UNIQUE)");
  EXPECT_EQ(calls[1].query, "INSERT INTO t VALUES (?)");
  EXPECT_TRUE(calls[1].timed);
  EXPECT_EQ(calls[2].query, "INSERT INTO t VALUES (?)");
  EXPECT_FALSE(calls[2].timed);  // failed: counted, not timed
  EXPECT_FALSE(calls[3].timed);  // failed to prepare
  EXPECT_EQ(calls[4].query, "CREATE TABLE u (y);");
  EXPECT_EQ(calls[5].query, "-- done DROP TABLE u;");
}

// Many more readers than read connections: each transaction gets a
// connection of its own (the counts it reads are those of its snapshot,
// while a writer commits beside them), none waits for ever, and Close in the
// middle of it lets the transactions in progress end, refuses later ones and
// returns.
TEST(TxTest, ManyReadersShareTheConnections) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (x)"));
  const sqlutil::Statement all{"SELECT COUNT(*) FROM t", {}};
  std::atomic<int> reads{0};
  std::atomic<int> closed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 24; ++i) {
    readers.emplace_back([&] {
      // Each reader goes on until the database refuses it, so every one of
      // them meets the closed database.
      for (;;) {
        auto tx = db->BeginRead(Context());
        if (!tx) {
          if (tx.error() == ErrClosed) {
            closed++;
            return;
          }
          wrong++;
          return;
        }
        // Rows come in pairs, so a snapshot's count is even, and the same
        // on a second look.
        auto a = (*tx)->QueryCount(Context(), all);
        auto b = CountIn(**tx);
        if (!a || *a % 2 != 0 || *a != b) wrong++;
        if ((*tx)->Commit()) wrong++;
        reads++;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES (1), (2)"));
  }
  while (reads.load() < 500) std::this_thread::yield();
  ASSERT_FALSE(db->Close());
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(closed.load(), 24);
  EXPECT_EQ(db->BeginRead(Context()).error(), ErrClosed);
}

// 80 commits of a 64 KB row each: about 1,300 pages of log, past the size
// at which a commit asks for a checkpoint.
constexpr int kLogRows = 80;
constexpr size_t kRowBytes = 64 * 1024;

void GrowLog(Database& db) {
  ASSERT_FALSE(db.Exec(Context(), "CREATE TABLE IF NOT EXISTS t (b BLOB)"));
  const std::string row(kRowBytes, 'x');
  for (int i = 0; i < kLogRows; ++i) {
    ASSERT_FALSE(db.Exec(Context(), "INSERT INTO t VALUES ($1)", {Value::BlobRef(row)}));
  }
}

// The log size at which a commit asks for a checkpoint, in pages (as the
// database's commit hook counts them).
constexpr int kCheckpointPages = 1000;

TEST(CheckpointTest, CommitsPastTheLogSizeGetTheLogCopiedToTheFile) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (b BLOB)"));
  int64_t page = 0;
  ASSERT_FALSE(db->QueryRow(Context(), "PRAGMA page_size", {}, [&](const Row& r) -> Error {
    page = r.Int64(0);
    return Error();
  }));
  ASSERT_GT(page, 0);
  // A log of kCheckpointPages frames: its header, then each page with a
  // frame header of its own.
  const auto log_at_size = static_cast<uintmax_t>(32 + kCheckpointPages * (24 + page));
  // Commits until the log reaches the size, and stops there: the last
  // commit asked, none before it did. Once the log is all copied the writer
  // starts it over, and a new log below the size stays a log (as SQLite's
  // own checkpoint leaves it), so commits after a copy that caught up would
  // leave their rows in the log however long one waits.
  const std::string wal = dir.File("a.db-wal");
  const std::string row(kRowBytes, 'x');
  int rows = 0;
  while (fs::file_size(wal) < log_at_size) {
    ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES ($1)", {Value::BlobRef(row)}));
    ASSERT_LT(++rows, 2 * kLogRows);
  }
  // Nobody calls for a checkpoint: the commit asked for one, made apart
  // from it. Waits for the file to hold the rows (bounded, not timed).
  const std::string file = dir.File("a.db");
  const auto want = static_cast<uintmax_t>(rows) * kRowBytes;
  for (int i = 0; i < 6000 && fs::file_size(file) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(fs::file_size(file), want) << rows << " rows";
  EXPECT_EQ(CountRows(*db, "t"), rows);
}

// Commits back to back outrun any checkpoint made apart from them; the
// log must not grow for as long as they go on.
TEST(CheckpointTest, BackToBackCommitsKeepTheLogBounded) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec(Context(), "CREATE TABLE t (b BLOB)"));
  // About 48 MB of log in 16 KB commits.
  const std::string row(16 * 1024, 'x');
  for (int i = 0; i < 3000; ++i) {
    ASSERT_FALSE(db->Exec(Context(), "INSERT INTO t VALUES ($1)", {Value::BlobRef(row)}));
  }
  EXPECT_LT(fs::file_size(dir.File("a.db-wal")), 24u * 1024 * 1024);
}

// A commit copies the log itself only when the log was past four times the
// request size before it: one big commit (a report of megabytes) leaves its
// pages to the checkpoint task and does not wait for it.
TEST(CheckpointTest, OnlyALogTheTaskFellBehindOnIsCopiedByTheCommit) {
  constexpr int kBound = 4 * kCheckpointPages;
  const struct {
    int last, frames;
    bool inline_copy;
  } cases[] = {
      {0, 3000, false},                 // below the size
      {0, 6000, false},                 // one commit past it, on a new log
      {3000, 6100, false},              // past it by the second commit only
      {2990, 3010, false},              // a new log of about the same size
      {6100, 3050, false},              // started over: this commit alone
      {kBound - 1, kBound + 4, false},  // reached by this commit
      {kBound, kBound + 4, true},       // small commits outrunning the task
      {kBound + 4, kBound + 8, true},   // and on
      {6100, 9200, true},               // big ones the task fell behind on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::CommitCheckpoints(c.last, c.frames), c.inline_copy)
        << c.last << " -> " << c.frames;
  }
}

TEST(CheckpointTest, CloseRightAfterTheRequestLeavesNoLog) {
  // Close meets the checkpoint at different points: asked, running, done.
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    {
      auto db = MustOpen(dir.File("a.db"));
      ASSERT_TRUE(db);
      GrowLog(*db);
      ASSERT_FALSE(db->Close());
      // Commits after Close fail; they ask for nothing.
      EXPECT_EQ(db->Exec(Context(), "INSERT INTO t VALUES (1)"), ErrClosed);
    }
    // The writer closed last and made the final checkpoint.
    EXPECT_FALSE(fs::exists(dir.File("a.db-wal"))) << round;
    auto again = MustOpen(dir.File("a.db"));
    ASSERT_TRUE(again);
    EXPECT_EQ(CountRows(*again, "t"), kLogRows) << round;
  }
}

TEST(DatabaseTest, CloseEndsUse) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(db->Exec(Context(), "SELECT 1"), ErrClosed);
  EXPECT_FALSE(db->Begin(Context()));
}

}  // namespace
}  // namespace qv::dbutil
