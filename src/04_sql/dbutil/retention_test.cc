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
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 10));
  EXPECT_EQ(ids().size(), 5u);
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 3));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "e"}));
  ASSERT_FALSE(KeepNewest(Context(), **db, "logs", "created_at", 1));
  EXPECT_EQ(ids(), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace qv::dbutil
