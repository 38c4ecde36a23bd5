// List queries end to end: Select with the shared filter and sort rules and
// the page count, over a real table.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "04_sql/dbutil/database.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/dbutil/test_util.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/query.h"

namespace qv::dbutil {
namespace {

using httpserver::Query;
using sqlutil::SelectBuilder;

// An empty key adds no condition and passes; a key other than name_includes is refused, which
// ContainsFilterMatchesLiterally checks with "size_gt".
Error ItemFilter(SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "name_includes") return sqlutil::WhereContains(b, "name", value);
  return httpserver::ErrInvalidFilterKey;
}

// Only the columns listed here can be sorted by. "id" is left out on purpose of the test that
// expects ErrInvalidSortKey for it.
Error ItemSort(SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"name", "name"},
                                                     {"created_at", "created_at"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

struct Page {
  std::vector<std::string> ids;
  uint64_t pages = 0;
};

// Each test gets its own database file with an empty items table. An Error is true when it holds a
// failure and a Result is true on success, hence ASSERT_FALSE around Exec but ASSERT_TRUE around
// Open.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open({.path = dir_.File("l.db"), .label = "testdb", .observer = nullptr});
    ASSERT_TRUE(opened);
    db_ = *opened;
    ASSERT_FALSE(db_->Exec(Context(),
                           "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT, "
                           "created_at TIMESTAMP)"));
  }

  // The minute is what sets rows apart in created_at; equal minutes give ties that the id has to
  // break.
  void Add(const std::string& id, const std::string& name, int minute) {
    ASSERT_FALSE(db_->Exec(
        Context(), "INSERT INTO items VALUES ($1, $2, $3)",
        {Value(id), Value(name), Value::Time(Time::FromCivil(2024, 1, 1, 0, minute, 0, 0))}));
  }

  // Runs the same steps as a list request: Select turns the query into a builder, and FetchPage
  // hands the rows to the callback and returns the page count. An error from either step comes
  // back unchanged, so tests can compare it directly.
  Result<Page> List(uint64_t limit, uint64_t page, std::map<std::string, std::string> filters = {},
                    std::vector<httpserver::SortKey> sorts = {}) {
    Query q;
    q.Limit = limit;
    q.Page = page;
    q.Filters = std::move(filters);
    q.SortKeys = std::move(sorts);
    auto b = sqlutil::Select(q, ItemFilter, ItemSort);
    if (!b) return Fail(b.error());
    // Added after the requested sort keys, so it only decides between rows that are equal in all
    // of them. Without it the order of ties would be unspecified and rows could move between
    // pages.
    b->Column("id").From("items").OrderBy("id DESC");
    Page out;
    auto pages = FetchPage(Context(), *db_, *b, [&](const Row& r) -> Error {
      out.ids.emplace_back(r.Text(r.Index("id")));
      return Error();
    });
    if (!pages) return Fail(pages.error());
    out.pages = *pages;
    return out;
  }

  // Declared before db_ and therefore destroyed after it, so the fixture lets go of its database
  // handle before the directory object goes away.
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

// With 31 rows the cases reach the different ways FetchPage finds the count. Limit 15, page 3
// reads one row at offset 30, fewer than the limit, so 30 + 1 rows give 3 pages without a count
// query. Limit 30, page 1 comes back full, so the total is counted and gives 2.
TEST_F(ListTest, PageCounts) {
  for (int i = 0; i < 31; i++) Add(fmt::format("id{:02}", i), "item", i);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    uint64_t limit, page;
    size_t rows;
    uint64_t pages;
  } cases[] = {
      {15, 1, 15, 3},   {15, 3, 1, 3},        {15, 4, 0, 3},  // past the end: still the real count
      {31, 1, 31, 1},   {30, 1, 30, 2},       {1, 31, 1, 31},
      {kMax, 1, 31, 1}, {1, kMax + 1, 0, 31},  // the largest offset there is
      {3, 5, 3, 11},
  };
  for (const Case& c : cases) {
    auto p = List(c.limit, c.page);
    ASSERT_TRUE(p) << c.limit << "/" << c.page << ": " << p.error().Text();
    EXPECT_EQ(p->ids.size(), c.rows) << c.limit << "/" << c.page;
    EXPECT_EQ(p->pages, c.pages) << c.limit << "/" << c.page;
  }
  // Newest first by default; page 3 of 15 holds the oldest row.
  EXPECT_EQ(List(15, 3)->ids, std::vector<std::string>{"id00"});

  // An empty first page means that nothing matches, and FetchPage returns 0 without counting. The
  // same filter on page 2 has offset 15, so there the zero comes from the count query.
  auto p = List(15, 1, {{"name_includes", "nothing"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pages, 0u);
  EXPECT_TRUE(p->ids.empty());
  p = List(15, 2, {{"name_includes", "nothing"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pages, 0u);

  // 30 rows: exactly two pages.
  ASSERT_FALSE(db_->Exec(Context(), "DELETE FROM items WHERE id = 'id00'"));
  // Page 1 is full, so the total is counted; 30 rows at 15 a page must not round up to 3.
  EXPECT_EQ(List(15, 1)->pages, 2u);
}

// The names come in pairs that differ only where a LIKE wildcard would match: an unescaped "50%"
// would also find "50 off", and an unescaped "a_c" would also find "abc" and "ABC".
TEST_F(ListTest, ContainsFilterMatchesLiterally) {
  Add("1", "50% off", 1);
  Add("2", "50 off", 2);
  Add("3", "a_c", 3);
  Add("4", "abc", 4);
  Add("5", "back\\slash", 5);
  Add("6", "ABC", 6);
  // Expected ids are newest first, so "abc" gives 6 before 4, which also shows that letter case is
  // ignored. One case spells the key with a hyphen and expects it to work like the underscore
  // form.
  struct Case {
    std::string key, value;
    std::vector<std::string> ids;
  } cases[] = {
      {"name_includes", "50%", {"1"}},      {"name_includes", "a_c", {"3"}},
      {"name-includes", "\\", {"5"}},       {"name_includes", "abc", {"6", "4"}},
      {"name_includes", "off", {"2", "1"}}, {"name_includes", "%", {"1"}},
  };
  for (const Case& c : cases) {
    auto p = List(10, 1, {{c.key, c.value}});
    ASSERT_TRUE(p) << c.value;
    EXPECT_EQ(p->ids, c.ids) << c.value;
  }
  EXPECT_EQ(List(10, 1, {{"name_includes", ""}}).error(), httpserver::ErrInvalidFilterValue);
  // The longest value, all escapes, is still a pattern SQLite takes.
  auto longest = List(10, 1, {{"name_includes", std::string(sqlutil::kMaxContainsValue, '%')}});
  ASSERT_TRUE(longest) << longest.error().Text();
  EXPECT_TRUE(longest->ids.empty());
  EXPECT_EQ(
      List(10, 1, {{"name_includes", std::string(sqlutil::kMaxContainsValue + 1, 'a')}}).error(),
      httpserver::ErrInvalidFilterValue);
  EXPECT_EQ(List(10, 1, {{"size_gt", "1"}}).error(), httpserver::ErrInvalidFilterKey);
}

TEST_F(ListTest, SortKeysThenIDDescending) {
  Add("a", "x", 1);
  Add("b", "y", 1);
  Add("c", "x", 2);
  Add("d", "x", 2);
  Add("e", "y", 0);
  // Name ascending puts a, c and d before b and e. Within "x", the newest minute comes first, and
  // c and d tie at minute 2, so the descending id puts d ahead of c.
  auto p = List(10, 1, {}, {{"name", true}, {"created-at", false}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ids, (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  // Minute 0 holds e, minute 1 holds a and b, minute 2 holds c and d; the id stays descending
  // inside each tie although the requested key ascends.
  p = List(10, 1, {}, {{"created_at", true}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ids, (std::vector<std::string>{"e", "b", "a", "d", "c"}));
  EXPECT_EQ(List(10, 1, {}, {{"id", true}}).error(), httpserver::ErrInvalidSortKey);
}

}  // namespace
}  // namespace qv::dbutil
