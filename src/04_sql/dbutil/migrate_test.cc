/*
 * Runs small migration sets against a real database file and reads back the migrations table and
 * the schema to see what was applied and in which order. Steps within a test share one database,
 * so each step starts from what the previous one left behind.
 */
#include "04_sql/dbutil/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::dbutil {
namespace {

using testing::TempDir;

// Returns the first column of every row as text, in query order. A failed query is reported as a
// test failure, but the rows read so far are still returned.
std::vector<std::string> Column(Database& db, const char* sql) {
  std::vector<std::string> out;
  Error err = db.Query(Context(), sql, {}, [&](const Row& r) -> Error {
    out.emplace_back(r.Text(0));
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

constexpr MigrationFile kB{"2_b.sql",
                           "-- +migrate Up\nCREATE TABLE b (x);\n"
                           "-- +migrate Down\nDROP TABLE b;\n"};
// Needs b: applied after it although its name sorts first as text.
constexpr MigrationFile kA{"10_a.sql",
                           "-- +migrate Up\nCREATE TABLE a (y);\nINSERT INTO b VALUES (1);\n"
                           "-- +migrate Down\nDROP TABLE a;\n"};
// The first statement succeeds before the second fails, so a rollback is visible as table c being
// absent.
constexpr MigrationFile kBad{"20_bad.sql",
                             "-- +migrate Up\nCREATE TABLE c (z);\nINSERT INTO nope VALUES (1);\n"};
constexpr MigrationFile kC{"30_c.sql", "-- +migrate Up\nCREATE TABLE d (w);\n"};

TEST(MigrateTest, AppliesPendingFilesOnce) {
  TempDir dir;
  auto opened = Open({.path = dir.File("m.db"), .label = "testdb", .observer = nullptr});
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ManualClock t1(Time::FromCivil(2024, 5, 1, 10, 0, 0, 0));
  // Listed with 10 ahead of 2, so the run succeeds only if Migrate sorts by number: 10_a.sql
  // inserts into the table that 2_b.sql creates.
  const MigrationFile first[] = {kA, kB};
  ASSERT_FALSE(Migrate(Context(), db, first, &t1));
  // The rowid follows the order of insertion and so shows the order in which the files ran.
  EXPECT_EQ(Column(db, "SELECT id || ' ' || applied_at FROM migrations ORDER BY rowid"),
            (std::vector<std::string>{"2_b.sql 2024-05-01T10:00:00.000000000Z",
                                      "10_a.sql 2024-05-01T10:00:00.000000000Z"}));
  EXPECT_EQ(Column(db, "SELECT x FROM b"), std::vector<std::string>{"1"});

  // Again, and with one more file: only the new file runs.
  ASSERT_FALSE(Migrate(Context(), db, first));
  const MigrationFile more[] = {kA, kB, kC};
  ASSERT_FALSE(Migrate(Context(), db, more));
  EXPECT_EQ(Column(db, "SELECT id FROM migrations ORDER BY rowid"),
            (std::vector<std::string>{"2_b.sql", "10_a.sql", "30_c.sql"}));
  // Still a single row: 10_a.sql did not insert a second time.
  EXPECT_EQ(Column(db, "SELECT x FROM b"), std::vector<std::string>{"1"});
}

TEST(MigrateTest, Failures) {
  TempDir dir;
  auto opened = Open({.path = dir.File("m.db"), .label = "testdb", .observer = nullptr});
  ASSERT_TRUE(opened);
  Database& db = **opened;

  // A failing statement undoes its own file only.
  const MigrationFile with_bad[] = {kB, kBad, kC};
  Error err = Migrate(Context(), db, with_bad);
  EXPECT_EQ(err.Text(), "no such table: nope handling 20_bad.sql");
  EXPECT_EQ(Column(db, "SELECT id FROM migrations"), std::vector<std::string>{"2_b.sql"});
  // Table c was rolled back with its file, and d is missing because the run stopped before
  // 30_c.sql.
  EXPECT_EQ(Column(db, "SELECT name FROM sqlite_master WHERE name IN ('b', 'c', 'd')"),
            std::vector<std::string>{"b"});

  // The file records a migration this program lacks.
  const MigrationFile without_b[] = {kA};
  err = Migrate(Context(), db, without_b);
  EXPECT_EQ(err.Text(),
            "Unable to create migration plan because of 2_b.sql: unknown migration in database");
  // The plan is refused before a file runs, so the pending 10_a.sql created nothing.
  EXPECT_EQ(Column(db, "SELECT name FROM sqlite_master WHERE name = 'a'").size(), 0u);

  // 2_b.sql is already recorded and is skipped, so the run gets to 40_x.sql. Its error names the
  // file itself and carries no " handling " suffix, because it arises before the transaction
  // starts.
  const MigrationFile no_up[] = {kB, {"40_x.sql", "CREATE TABLE x (v);"}};
  EXPECT_EQ(Migrate(Context(), db, no_up).Text(),
            "migration 40_x.sql has no \"-- +migrate Up\" part");
}

}  // namespace
}  // namespace qv::dbutil
