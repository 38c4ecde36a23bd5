/*
 * Opens real SQLite files in temporary directories and checks what the system database does with
 * them, using raw SQL beside the store methods. The tests pin down the schema and its migrations,
 * the seeding of the root user, error mapping, decimal text, transactions and the background sweep
 * of expired sessions. A shared fixture supplies options with a fake password hash and a fixed
 * file name, so a test can close a database and open the same file again. For the sweep, which
 * works on its own thread, small collecting classes block the test until the expected deletions or
 * log lines have arrived.
 */
#include "08_storage/systemdb/systemdb.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/ids.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/buildinfo/settings.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/logger.h"
#include "04_sql/dbutil/test_util.h"
#include "08_storage/systemdb/root_user.h"

namespace qv::systemdb {
namespace {

using dbutil::Row;
using dbutil::Value;
using dbutil::testing::TempDir;

// Cheap stand-in for bcrypt where the hash itself is not under test.
Result<std::string> FakeHash(std::string_view pw) { return "hash:" + std::string(pw); }

// Sets or removes the initial root password variable for one scope and puts the earlier state back
// at the end. The environment belongs to the whole process, so without this a value would leak
// into later tests.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it.
  explicit ScopedEnv(const char* value) {
    // The old value is copied into a string, because the setenv or unsetenv below may invalidate
    // the pointer that getenv returned.
    if (const char* old = getenv(kInitialRootPasswordEnv)) old_ = old;
    if (value) {
      setenv(kInitialRootPasswordEnv, value, 1);
    } else {
      unsetenv(kInitialRootPasswordEnv);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(kInitialRootPasswordEnv, old_->c_str(), 1);
    } else {
      unsetenv(kInitialRootPasswordEnv);
    }
  }

 private:
  // Has no value when the variable was unset before; the destructor then unsets it again rather
  // than setting it to an empty string.
  std::optional<std::string> old_;
};

// Runs a query and collects the first column of each row as text, so a count comes back as a
// string such as "7". A failing query is recorded as a test failure but does not stop the test,
// and the rows read so far are returned. Callers that take element 0 need a query that yields at
// least one row.
std::vector<std::string> Strings(dbutil::Executor& ex, std::string_view sql,
                                 std::initializer_list<Value> args = {}) {
  std::vector<std::string> out;
  Error err = ex.Query(Context(), sql, args, [&](const Row& r) -> Error {
    out.emplace_back(r.Text(0));
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Counts queries by a key made of the database name, a space and the query text, such as "systemdb
// CREATE INDEX ...".
class CountingObserver : public dbutil::QueryObserver {
 public:
  void OnQuery(std::string_view database, std::string_view query, std::optional<double>) override {
    std::lock_guard lock(mu_);
    queries_[std::string(database) + " " + std::string(query)]++;
  }
  // Looking up a query that was never reported inserts it with a count of 0, so an unknown key
  // gives 0 rather than an error.
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return queries_[key];
  }

 private:
  // Guards queries_.
  std::mutex mu_;
  std::map<std::string, int> queries_;
};

// GoogleTest builds a new fixture for each test, so each gets an empty directory of its own.
// Within one test, repeated calls of Opts name the same file, which is what the reopening tests
// rely on.
class SystemDBTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.LocalFile = dir_.File("quorvane-system.db");
    // Seeding stores what this returns, so the root user's hash becomes "hash:" followed by the
    // initial password.
    o.hash_password = FakeHash;
    return o;
  }
  // Opens a database or records a failure and returns null. The failure is not fatal here, so
  // callers check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<DB> MustOpen(Options o) {
    auto db = New(std::move(o));
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir_;
};

// Compares the whole schema of a fresh file with fixed lists, so a table, index or trigger that is
// added, dropped or renamed must also be changed here.
TEST_F(SystemDBTest, NewFileHasTheSchema) {
  auto observer = std::make_shared<CountingObserver>();
  Options o = Opts();
  o.observer = observer;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  // Column order is part of the format: stores insert by position.
  std::map<std::string, std::string> want = {
      {"engine_configs", "id,created_at,updated_at,used_at,name,scheme"},
      {"engine_cycles", "id,session_id,number,started_at,completed_at,report"},
      {"exchange_configs",
       "id,created_at,updated_at,used_at,name,fk_exchange_identities_id_belongs_to,scheme"},
      {"exchange_identities", "id,created_at,type,codename"},
      {"orders",
       "id,fk_exchange_identities_id_belongs_to,external_id,symbol,side,price,total_quantity,"
       "filled_quantity,cancelled,manual,placed_at,accepted_at,closed_at,archived_at"},
      {"logs", "id,created_at,level,message,metadata"},
      {"users", "id,created_at,updated_at,name,password_hash,permissions,root"},
      {"sessions", "id,user_key,expires_at,created_at,ip,agent_os,agent_browser,meta"},
      {"migrations", "id,applied_at"},
      {"order_intents",
       "id,fk_exchange_identities_id_belongs_to,client_order_id,symbol,side,quantity,price,manual,"
       "created_at,closed_at,outcome,external_id"},
      {"write_probes", "id,payload"},
      {"order_counts", "id,unarchived_orders,closed_intents"},
  };
  // Whole maps are compared, so an unexpected extra table fails the test just as a missing one
  // does.
  std::map<std::string, std::string> got;
  for (const std::string& table :
       Strings(db->sql(), "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    got[table] = Strings(db->sql(), "SELECT group_concat(name, ',') FROM pragma_table_info($1)",
                         {Value(table)})[0];
  }
  EXPECT_EQ(got, want);
  // SQLite stores no SQL text for the indexes it makes itself for PRIMARY KEY and UNIQUE
  // constraints, so the NULL test leaves only those created by a statement. Sorting by rowid lists
  // them by their place in the schema table, not by name.
  EXPECT_EQ(
      Strings(db->sql(),
              "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY "
              "rowid"),
      (std::vector<std::string>{
          "orders_symbol", "orders_filled_quantity", "orders_accepted_at", "orders_closed_at",
          "orders_archived_at", "engine_cycles_started_at", "engine_cycles_completed_at",
          "logs_created_at", "logs_message", "logs_level", "order_intents_open",
          "order_intents_closed", "orders_unarchived_placed_at"}));
  EXPECT_EQ(
      Strings(db->sql(), "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
      (std::vector<std::string>{"order_intents_count_delete", "order_intents_count_insert",
                                "order_intents_count_update", "orders_count_delete",
                                "orders_count_insert", "orders_count_update"}));
  // The ids start with a timestamp of fixed width, so sorting them as text also sorts them by
  // time.
  EXPECT_EQ(Strings(db->sql(), "SELECT id FROM migrations ORDER BY id"),
            (std::vector<std::string>{
                "20210323100852_initial.sql", "20240601120000_orders_unarchived_index.sql",
                "20250601120000_drop_clear_session_ids.sql", "20261216120000_order_intents.sql",
                "20261216190000_orders_unarchived_covering.sql", "20261217090000_order_counts.sql",
                "20261218090000_orders_fewer_indexes.sql"}));
  // The migration's statements are counted like any other.
  EXPECT_EQ(observer->Count("systemdb CREATE INDEX logs_level ON logs (level);"), 1);
}

// Checks the one row that opening a new file puts into users, including that its hash really
// belongs to the password from the environment. The variable has to be set before the open, since
// seeding happens during it.
TEST_F(SystemDBTest, SeedsTheRootUserWithTheSetting) {
  ScopedEnv env("S3cret-from-env!");
  Options o = Opts();
  o.hash_password = {};  // the real bcrypt
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  int users = 0;
  // The columns are read by position, in the order the schema test lists: id, both times, name,
  // hash, permissions, root.
  ASSERT_FALSE(db->sql().Query(Context(), "SELECT * FROM users", {}, [&](const Row& r) -> Error {
    users++;
    EXPECT_EQ(r.Text(0), kRootUserID);
    // Both times are a fixed date in 2006, not the moment the file was created, which lets the
    // root user sort before users created later.
    EXPECT_EQ(*r.TimeAt(1), Time::FromCivil(2006, 12, 9, 19, 0, 0, 0));
    EXPECT_EQ(*r.TimeAt(2), Time::FromCivil(2006, 12, 9, 19, 0, 0, 0));
    EXPECT_EQ(r.Text(3), "admin");
    std::string hash(r.Text(4));
    // A bcrypt string has 60 characters: 7 for the "$2a$10$" prefix, 22 for the salt and 31 for
    // the digest.
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
    crypt_data data{};
    // Given a finished hash as its setting, crypt_rn takes the method, cost and salt from it.
    // Hashing the right password therefore reproduces the stored string exactly, although the salt
    // is random.
    EXPECT_EQ(std::string(crypt_rn("S3cret-from-env!", hash.c_str(), &data, sizeof(data))), hash);
    // 65535 is 2^16 - 1, so the lowest 16 permission bits are all set.
    EXPECT_EQ(r.Int64(5), 65535);
    EXPECT_TRUE(r.Bool(6));
    return Error();
  }));
  // Also proves that the callback ran; with no rows, the checks inside it would pass unnoticed.
  EXPECT_EQ(users, 1);
  // Sorting by creation puts the root user before anyone made later.
  ASSERT_FALSE(db->sql().Exec(Context(), "INSERT INTO users VALUES ($1, $2, $2, 'bob', 'h', 1, 0)",
                              {Value(NewSortableID()), Value::Time(Now())}));
  EXPECT_EQ(Strings(db->sql(), "SELECT name FROM users ORDER BY created_at ASC")[0], "admin");
}

// An unset variable gives the password built into the program, while a value such as "Other-Pass1"
// is returned unchanged.
TEST(RootPasswordTest, SettingAndDefault) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, buildinfo::kInitialRootPassword},
      {"", buildinfo::kInitialRootPassword},
      {"Other-Pass1", "Other-Pass1"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each pass, so one case does not inherit the variable from the case
    // before it.
    ScopedEnv env(c.env);
    EXPECT_EQ(InitialRootPassword(), c.want);
  }
}

// Opens a file twice and shows that the second open neither seeds nor migrates again, then that a
// migration record the program does not recognise makes an open fail.
TEST_F(SystemDBTest, ReopenChangesNothing) {
  {
    auto db = MustOpen(Opts());
    ASSERT_TRUE(db);
    // Marks the seeded row, so that seeding it again would be visible as a lost change.
    ASSERT_FALSE(db->sql().Exec(Context(), "UPDATE users SET password_hash = 'changed'"));
    ASSERT_FALSE(db->Close());
  }
  Options o = Opts();
  // Fails the test as soon as it is called: hashing belongs to seeding, which must happen only
  // once for a file.
  o.hash_password = [](std::string_view) -> Result<std::string> {
    ADD_FAILURE() << "hashed again on reopen";
    return std::string("again");
  };
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  EXPECT_EQ(Strings(db->sql(), "SELECT password_hash FROM users"),
            std::vector<std::string>{"changed"});
  // The seven migrations are those listed in the schema test. A new migration changes both places.
  EXPECT_EQ(Strings(db->sql(), "SELECT COUNT(*) FROM migrations"), std::vector<std::string>{"7"});

  // A migration this program does not know stops the next open.
  ASSERT_FALSE(db->sql().Exec(Context(),
                              "INSERT INTO migrations VALUES ('20990101000000_later.sql', NULL)"));
  ASSERT_FALSE(db->Close());
  // Opened with ordinary options, so the added record is the one thing that can stop it; the error
  // names the id it stumbled on.
  auto later = New(Opts());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(),
            "Unable to create migration plan because of 20990101000000_later.sql: unknown "
            "migration in database");
}

// Makes a current file look old by deleting the record of one migration. The next open finds that
// migration unapplied and runs it again, although later ones are already recorded, and it empties
// the sessions table.
TEST_F(SystemDBTest, SessionsOfAnOlderFileAreDropped) {
  {
    auto db = MustOpen(Opts());
    ASSERT_TRUE(db);
    sessionstore::LoginSession s;
    s.id = "clear-cookie-value";
    s.user_key = "u";
    s.created_at = Now();
    // The session is valid for another hour, so the sweep of expired sessions has no reason to
    // remove it and its absence later is the migration's doing.
    s.expires_at = Now().Add(kHour);
    ASSERT_FALSE(db->SessionStore().Create(Context(), s));
    // As a file from before session ids were hashed.
    ASSERT_FALSE(db->sql().Exec(
        Context(),
        "DELETE FROM migrations WHERE id = '20250601120000_drop_clear_session_ids.sql'"));
    ASSERT_FALSE(db->Close());
  }
  auto db = MustOpen(Opts());
  ASSERT_TRUE(db);
  EXPECT_EQ(Strings(db->sql(), "SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
  // A missing session is a successful result without a value, not an error, so success and
  // emptiness are checked separately.
  auto gone = db->SessionStore().FetchByID(Context(), "clear-cookie-value");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  ASSERT_FALSE(db->Close());
}

// Covers a path whose directory does not exist, which opening does not create, and a password hash
// that fails while the file is being set up.
TEST_F(SystemDBTest, OpenFailures) {
  Options o = Opts();
  o.LocalFile = dir_.File("missing/quorvane-system.db");
  auto db = New(o);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), dbutil::ErrFileInaccessible);

  // A failed seeding leaves a file without any table, so the next open
  // starts over.
  o = Opts();
  o.hash_password = [](std::string_view) -> Result<std::string> {
    return Fail(NewError("no entropy"));
  };
  db = New(o);
  ASSERT_FALSE(db);
  // The text ends with the first migration's name, which shows that seeding runs as part of that
  // migration and fails together with it.
  EXPECT_EQ(db.error().Text(), "no entropy handling 20210323100852_initial.sql");
  auto again = MustOpen(Opts());
  ASSERT_TRUE(again);
  EXPECT_EQ(Strings(again->sql(), "SELECT name FROM users"), std::vector<std::string>{"admin"});
}

// Runs statements that break different constraints and checks which errors DetectError rewrites.
// Only a name clash in users, engine_configs or exchange_configs becomes ErrNameInUse; the other
// failures come back unchanged.
TEST_F(SystemDBTest, ErrorNormalisation) {
  auto db = MustOpen(Opts());
  ASSERT_TRUE(db);
  dbutil::Executor& sql = db->sql();
  // The identity comes first because the exchange config refers to it by its id, 'i1'.
  ASSERT_FALSE(sql.ExecScript(Context(),
                              "INSERT INTO exchange_identities VALUES ('i1', 't', 'paper', 'c1');"
                              "INSERT INTO exchange_configs VALUES ('x1', 't', 't', 't', 'main', "
                              "'i1', x'7b7d');"
                              "INSERT INTO engine_configs VALUES ('e1', 't', 't', 't', 'main', "
                              "x'7b7d');"));
  // The first three cases reuse the names 'admin' and 'main'. The others fail for different
  // reasons: a repeated codename, a reference to the unknown identity 'nope', deleting an identity
  // that x1 still uses, and a user id that is taken although the name 'x' is free.
  struct Case {
    const char* sql;
    bool name_in_use;
  } cases[] = {
      {"INSERT INTO users VALUES ('u1', 't', 't', 'admin', 'h', 1, 0)", true},
      {"INSERT INTO engine_configs VALUES ('e2', 't', 't', 't', 'main', x'7b7d')", true},
      {"INSERT INTO exchange_configs VALUES ('x2', 't', 't', 't', 'main', 'i1', x'7b7d')", true},
      {"INSERT INTO exchange_identities VALUES ('i2', 't', 'paper', 'c1')", false},
      {"INSERT INTO exchange_configs VALUES ('x3', 't', 't', 't', 'other', 'nope', x'7b7d')",
       false},
      {"DELETE FROM exchange_identities WHERE id = 'i1'", false},
      {"INSERT INTO users VALUES ('8ltgfc00000000000000', 't', 't', 'x', 'h', 1, 0)", false},
  };
  for (const Case& c : cases) {
    Error err = sql.Exec(Context(), c.sql);
    // Every statement has to fail, so none leaves a row behind that could influence the next case.
    ASSERT_TRUE(err) << c.sql;
    Error detected = DetectError(err);
    if (c.name_in_use) {
      EXPECT_EQ(detected, ErrNameInUse) << err.Text();
      EXPECT_EQ(errutil::Code(detected), 400);
      EXPECT_EQ(detected.Text(), "name is already in use");
    } else {
      EXPECT_EQ(detected, err) << err.Text();
    }
  }
  // Names are unique by exact bytes.
  EXPECT_FALSE(
      sql.Exec(Context(), "INSERT INTO users VALUES ('u2', 't', 't', 'Admin', 'h', 1, 0)"));

  Error none = sql.QueryRow(Context(), "SELECT id FROM users WHERE id = 'none'", {},
                            [](const Row&) { return Error(); });
  EXPECT_EQ(none, errutil::ErrNoRows);
  // Called on the database, DetectError also turns the no-rows error into ErrNotFound. Passing no
  // error to the free function, as below, gives no error back.
  EXPECT_EQ(db->DetectError(none), errutil::ErrNotFound);
  EXPECT_FALSE(DetectError(Error()));
}

// Stores quantities as text and checks that they come back digit for digit, while comparisons
// still go by numeric value and can use an index.
TEST_F(SystemDBTest, DecimalsKeepEveryDigit) {
  auto db = MustOpen(Opts());
  ASSERT_TRUE(db);
  dbutil::Executor& sql = db->sql();
  ASSERT_FALSE(
      sql.Exec(Context(), "INSERT INTO exchange_identities VALUES ('i1', 't', 'paper', 'c')"));
  // The first value has more digits than a double can hold and the last exceeds a 64-bit integer.
  // The pair "10" and "9" separates numeric from text order: as text, "10" sorts before "9.5", so
  // the query below for values over 9.5 would miss o1.
  const char* fills[] = {"0.123456789012345678901234567891", "10", "9", "100000000000000000001"};
  for (int i = 0; i < 4; i++) {
    // $1 fills both id and external_id, and $2 fills price, total_quantity and filled_quantity,
    // giving rows o0 to o3 in the order of the array.
    ASSERT_FALSE(
        sql.Exec(Context(),
                 "INSERT INTO orders VALUES ($1, 'i1', $1, 'BTC_USDT', 'buy', $2, $2, $2, NULL, "
                 "0, $3, NULL, NULL, NULL)",
                 {Value("o" + std::to_string(i)), Value(fills[i]), Value::Time(Now())}));
  }
  std::vector<std::string> back;
  ASSERT_FALSE(
      sql.Query(Context(), "SELECT price FROM orders ORDER BY id", {}, [&](const Row& r) -> Error {
        back.push_back(*r.DecimalTextAt(0));
        return Error();
      }));
  EXPECT_EQ(back, (std::vector<std::string>{fills[0], fills[1], fills[2], fills[3]}));
  // Numeric comparison and order through the cast the index serves.
  EXPECT_EQ(Strings(sql,
                    "SELECT id FROM orders WHERE CAST(filled_quantity AS NUMERIC) > CAST($1 AS "
                    "NUMERIC) ORDER BY CAST(filled_quantity AS NUMERIC)",
                    {Value("9.5")}),
            (std::vector<std::string>{"o1", "o3"}));
  // SQLite uses an index on an expression only when the query contains the same expression, so
  // changing the cast in either place would quietly lose the index. The plan is read to catch
  // that.
  std::vector<std::string> plan;
  ASSERT_FALSE(sql.Query(Context(),
                         "EXPLAIN QUERY PLAN SELECT id FROM orders WHERE CAST(filled_quantity AS "
                         "NUMERIC) > 1",
                         {}, [&](const Row& r) -> Error {
                           // The fourth column of EXPLAIN QUERY PLAN is the readable description,
                           // which names the index in use.
                           plan.emplace_back(r.Text(3));
                           return Error();
                         }));
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("orders_filled_quantity"), std::string::npos) << plan[0];
}

// A transaction carries the options of its database, returns errors without rewriting them, and
// accepts a rollback after a commit.
TEST_F(SystemDBTest, TransactionsShareOptionsAndKeepRawErrors) {
  Options o = Opts();
  // An arbitrary value set on the database, so that finding it again through the transaction shows
  // the options were passed on.
  o.MaxLogs = 7;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  auto tx = db->BeginTx(Context());
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->opts().MaxLogs, 7u);
  ASSERT_FALSE((*tx)->sql().Exec(Context(), "INSERT INTO logs VALUES ('l1', 't', 1, 'm', NULL)"));
  Error none = (*tx)->sql().QueryRow(Context(), "SELECT id FROM logs WHERE id = 'x'", {},
                                     [](const Row&) { return Error(); });
  EXPECT_EQ(none, errutil::ErrNoRows);
  ASSERT_FALSE((*tx)->Commit());
  // Rolling back after the commit returns no error and undoes nothing: the row is still found
  // through the database below.
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_EQ(Strings(db->sql(), "SELECT id FROM logs"), std::vector<std::string>{"l1"});
}

// Waits (without a time limit) for a condition others make true.
class Waiter {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns a copy, made under the lock, of everything collected so far, which can be more than n
  // items. The condition is tested before sleeping, so items added before the call count too.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() >= n; });
    return items_;
  }

 private:
  // Guards items_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A session that ran out is deleted by the sweep and reported to the listener, while one that is
// still valid is not.
TEST_F(SystemDBTest, SessionSweepDeletesExpiredSessions) {
  // The clock stands at 12:00:00. The expired session ended at 11:59:59 and the valid one ends at
  // 13:00:00, so the outcome does not depend on how fast the test runs.
  ManualClock clock(Time::FromCivil(2024, 6, 1, 12, 0, 0, 0));
  Time now = clock.Now();
  Options o = Opts();
  o.clock = &clock;
  // Keeps the pause between sweeps tiny, so the test does not wait long for one that sees the new
  // sessions.
  o.session_sweep_interval = kMicrosecond;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  Waiter deleted;
  // Registered before any session is created, because a sweep may delete the expired one
  // immediately and its deletion would then go unheard. The returned function takes the listener
  // off again.
  auto remove = db->SessionStore().OnDeletion(
      [&](const Context&, const sessionstore::LoginSession& s) { deleted.Add(s.id); });
  sessionstore::LoginSession s;
  s.id = "expired";
  s.user_key = "u";
  s.created_at = now.Add(-kHour);
  s.expires_at = now.Add(-kSecond);
  ASSERT_FALSE(db->SessionStore().Create(Context(), s));
  s.id = "valid";
  s.expires_at = now.Add(kHour);
  ASSERT_FALSE(db->SessionStore().Create(Context(), s));
  // The full list is compared, so the check also fails if the valid session has been deleted by
  // then.
  EXPECT_EQ(deleted.WaitFor(1), std::vector<std::string>{"expired"});
  // The listener refers to a local that is destroyed before the database, so the database is
  // closed while that local still exists.
  ASSERT_FALSE(db->Close());
  remove();
}

// Hands every error record to a Waiter as "message: error".
class LineSink final : public logutil::Sink {
 public:
  explicit LineSink(Waiter* lines) : lines_(lines) {}
  Error Write(logutil::Level level, std::string_view record) override {
    // The failed sweep is the only thing expected to log, and at error level; a record of another
    // level fails the test.
    EXPECT_EQ(level, logutil::Level::kError) << record;
    auto rec = nlohmann::json::parse(record);
    // Absent fields turn into empty strings, so a record without an error still gives a line that
    // can be compared.
    lines_->Add(rec.value("message", "") + ": " + rec.value("error", ""));
    return Error();
  }

 private:
  // Not owned. It has to outlive the logger and the database that writes through it.
  Waiter* lines_;
};

// Breaks the sweep by dropping its table and checks that the failure is logged, that the sweep
// tries again, and that closing does not wait for the next try.
TEST_F(SystemDBTest, FailedSweepIsLoggedAndRetried) {
  struct Case {
    // With a microsecond, three lines prove repeated tries. With an hour, the test could not
    // finish in reasonable time unless Close cut the wait short.
    Duration retry;
    size_t lines;                               // failures to see before closing
  } cases[] = {{kMicrosecond, 3}, {kHour, 1}};  // closing ends the retry wait at once
  for (const Case& c : cases) {
    // Each case needs its own file, because the case before it leaves a database without a
    // sessions table.
    TempDir dir;
    Options o = Opts();
    o.LocalFile = dir.File("s.db");
    o.session_sweep_interval = kMicrosecond;
    o.session_sweep_retry = c.retry;
    // Declared before the database and so destroyed after it, since the sweep may log until the
    // database is closed.
    Waiter logged;
    auto db = New(o, logutil::Logger(std::make_shared<LineSink>(&logged)));
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->sql().Exec(Context(), "DROP TABLE sessions"));
    std::vector<std::string> lines = logged.WaitFor(c.lines);
    EXPECT_EQ(lines[0], "cannot delete old sessions: no such table: sessions");
    EXPECT_FALSE((*db)->Close());
  }
}

}  // namespace
}  // namespace qv::systemdb
