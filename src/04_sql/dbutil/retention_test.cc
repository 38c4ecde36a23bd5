/*
 * Checks the two ways of bounding a table to its newest rows against real database files. The
 * first test pins down which rows KeepNewest leaves, the second uses that as the reference for
 * InsertKeepingNewest by running both on equal tables, and the third checks that a failed insert
 * undoes the deletion made before it.
 */
#include "04_sql/dbutil/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "04_sql/dbutil/test_util.h"

namespace qv::dbutil {
namespace {

TEST(RetentionTest, KeepsTheNewestRows) {
  testing::TempDir dir;
  auto db = Open({.path = dir.File("r.db"), .label = "testdb", .observer = nullptr});
  ASSERT_TRUE(db);
  ASSERT_FALSE((*db)->Exec(Context(), "CREATE TABLE logs (id TEXT PRIMARY KEY, created_at TEXT)"));
  ASSERT_FALSE((*db)->Exec(Context(), "CREATE INDEX logs_created_at ON logs (created_at)"));
  // Reads the ids in id order, so the expected lists do not depend on the insertion order or on
  // created_at.
  auto ids = [&] {
    std::vector<std::string> out;
    EXPECT_FALSE(
        (*db)->Query(Context(), "SELECT id FROM logs ORDER BY id", {}, [&](const Row& r) -> Error {
          out.emplace_back(r.Text(0));
          return Error();
        }));
    return out;
  };
  // Inserted out of time order; "d" and "e" tie, the later insert is newer.
  for (auto [id, t] : {std::pair{"a", "3"}, {"b", "1"}, {"c", "4"}, {"d", "2"}, {"e", "2"}}) {
    ASSERT_FALSE((*db)->Exec(Context(), "INSERT INTO logs VALUES ($1, $2)", {Value(id), Value(t)}));
  }
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 0));  // no bound
  EXPECT_EQ(ids().size(), 5u);
  // With 5 rows, an offset of 10 lies past the end: the subquery selects nothing and nothing is
  // deleted.
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 10));
  EXPECT_EQ(ids().size(), 5u);
  // From the newest, the order is c (4), a (3), e (2), d (2), b (1). Offset 3 skips c, a and e, so
  // d and b go; the tie at "2" is cut between e and d.
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 3));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "e"}));
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 1));
  EXPECT_EQ(ids(), std::vector<std::string>{"c"});
}

// Deleting first must leave exactly the rows an insert and then KeepNewest
// leave, wherever the new row falls among the old ones.
TEST(RetentionTest, InsertKeepingNewestLeavesWhatInsertThenKeepNewestLeaves) {
  testing::TempDir dir;
  auto db = Open({.path = dir.File("r.db"), .label = "testdb", .observer = nullptr});
  ASSERT_TRUE(db);
  // Times "1" to "5", "3" twice (the later one inserted last).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "3"}, {"b", "1"}, {"c", "5"}, {"d", "2"}, {"e", "3"}, {"f", "4"}};
  struct Case {
    uint64_t keep;
    std::string incoming;
  };
  // The rows in order are c 5, f 4, e 3, a 3, d 2, b 1. For {3, "3"} the third newest is e; 3 >= 3
  // holds, so e, a, d and b are deleted and c, f and the new row remain. For {3, "2"} the test 2
  // >= 3 fails, so the new row goes in and is deleted again. Keep 6 reaches the last row b, while
  // 7 and 100 find no row to compare with and just insert.
  const Case cases[] = {
      {0, "9"}, {1, "9"}, {1, "5"}, {1, "0"}, {3, "9"}, {3, "3"}, {3, "2"}, {3, "4"},
      {4, "3"}, {4, "0"}, {5, "2"}, {6, "0"}, {6, "9"}, {7, "0"}, {7, "9"}, {100, "3"},
  };
  auto ids = [&](const std::string& table) {
    std::vector<std::string> out;
    EXPECT_FALSE((*db)->Query(Context(), "SELECT id FROM " + table + " ORDER BY id", {},
                              [&](const Row& r) -> Error {
                                out.emplace_back(r.Text(0));
                                return Error();
                              }));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << ", new row at " << c.incoming);
    // Both tables are rebuilt for each case, so no case sees rows deleted by an earlier one.
    for (const std::string table : {"before", "after"}) {
      ASSERT_FALSE((*db)->Exec(Context(), "DROP TABLE IF EXISTS " + table));
      ASSERT_FALSE((*db)->Exec(
          Context(), "CREATE TABLE " + table + " (id TEXT PRIMARY KEY, created_at TEXT)"));
      ASSERT_FALSE((*db)->Exec(
          Context(), "CREATE INDEX " + table + "_created_at ON " + table + " (created_at)"));
      for (const auto& [id, t] : rows) {
        ASSERT_FALSE((*db)->Exec(Context(), "INSERT INTO " + table + " VALUES ($1, $2)",
                                 {Value(id), Value(t)}));
      }
    }
    auto insert = [&](const std::string& table) {
      return (*db)->Exec(Context(), "INSERT INTO " + table + " VALUES ('new', $1)",
                         {Value(c.incoming)});
    };
    // The reference table takes the plain path: insert, then trim.
    ASSERT_FALSE(insert("after"));
    ASSERT_FALSE(KeepNewest(Context(), **db, "after", "created_at", c.keep));
    ASSERT_FALSE(InsertKeepingNewest(Context(), **db, "before", "created_at", c.keep,
                                     Value(c.incoming), [&] { return insert("before"); }));
    // The new row has the id "new", so the comparison also shows whether it was kept.
    EXPECT_EQ(ids("before"), ids("after"));
  }
}

// A failing insert is reported as it is, and inside a transaction nothing
// deleted for it stays deleted.
TEST(RetentionTest, InsertKeepingNewestReportsTheInsertsError) {
  testing::TempDir dir;
  auto db = Open({.path = dir.File("r.db"), .label = "testdb", .observer = nullptr});
  ASSERT_TRUE(db);
  ASSERT_FALSE((*db)->Exec(Context(), "CREATE TABLE logs (id TEXT PRIMARY KEY, created_at TEXT)"));
  for (auto [id, t] : {std::pair{"a", "1"}, {"b", "2"}}) {
    ASSERT_FALSE((*db)->Exec(Context(), "INSERT INTO logs VALUES ($1, $2)", {Value(id), Value(t)}));
  }
  // With keep 2 the second newest row is "a" at "1", and 3 >= 1 chooses the path that deletes
  // first. The insert then breaks the primary key, and its error makes the transaction roll back.
  Error err = WrapTx(Context(), **db, [&](Executor& tx) -> Error {
    // "a" goes first; "b" stays, and the new row takes its id.
    return InsertKeepingNewest(Context(), tx, "logs", "created_at", 2, Value("3"), [&] {
      return tx.Exec(Context(), "INSERT INTO logs VALUES ('b', '3')");
    });
  });
  EXPECT_TRUE(err);
  int64_t n = 0;
  ASSERT_FALSE((*db)->QueryRow(Context(), "SELECT COUNT(*) FROM logs", {}, [&](const Row& r) {
    n = r.Int64(0);
    return Error();
  }));
  // Had the deletion of "a" survived the failed insert, only "b" would be left and the count would
  // be 1.
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace qv::dbutil
