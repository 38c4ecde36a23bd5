/*
 * Tests the builder's numbering of placeholders and Select with its helpers. BuildList stands in
 * for a store: it runs Select with appliers that record what they receive in Calls and then use
 * the real WhereContains and ApplySort, so a test can compare both the calls made and the SQL that
 * results. No database is involved; statements are compared as text and arguments.
 */
#include "04_sql/sqlutil/select.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "02_util/listquery/query.h"

namespace qv::sqlutil {
namespace {

using listquery::Query;

// The defaults leave filters and sorts empty, the case in which each applier gets one call with an
// empty key.
Query Q(uint64_t limit, uint64_t page, std::map<std::string, std::string> filters = {},
        std::vector<listquery::SortKey> sorts = {}) {
  Query q;
  q.Limit = limit;
  q.Page = page;
  q.Filters = std::move(filters);
  q.SortKeys = std::move(sorts);
  return q;
}

TEST(SelectBuilderTest, NumbersPlaceholdersInTextOrder) {
  SelectBuilder b;
  b.Column("? AS a", Value(7))
      .Column("name")
      .From("t")
      .Join("INNER JOIN u ON t.u = u.id")
      .Where("x = ?", "one")
      .Where("(y > ? OR y < ?)", Value(1), Value(2.5))
      .OrderBy("name ASC")
      .Limit(15)
      .Offset(30);
  Statement st = b.Build();
  EXPECT_EQ(st.sql,
            "SELECT $1 AS a, name FROM t INNER JOIN u ON t.u = u.id WHERE x = $2 AND (y > $3 OR "
            "y < $4) ORDER BY name ASC LIMIT $5 OFFSET $6");
  EXPECT_EQ(st.args, (std::vector<Value>{Value(7), Value("one"), Value(1), Value(2.5), Value(15),
                                         Value(30)}));
  // The count leaves out the column, the order and the paging together with their arguments 7, 15
  // and 30, so three values remain and numbering starts again at $1.
  Statement count = b.BuildCount();
  EXPECT_EQ(count.sql,
            "SELECT COUNT(*) FROM t INNER JOIN u ON t.u = u.id WHERE x = $1 AND (y > $2 OR y < "
            "$3)");
  EXPECT_EQ(count.args.size(), 3u);
  b.CountWithoutJoins();
  EXPECT_EQ(b.BuildCount().sql, "SELECT COUNT(*) FROM t WHERE x = $1 AND (y > $2 OR y < $3)");
  EXPECT_EQ(b.Build().sql, st.sql);  // the page keeps them
  // The replacement text stands in the count only, and the earlier request to drop the joins still
  // holds.
  b.CountFrom("t INDEXED BY t_x");
  EXPECT_EQ(b.BuildCount().sql,
            "SELECT COUNT(*) FROM t INDEXED BY t_x WHERE x = $1 AND (y > $2 OR y < $3)");
  EXPECT_EQ(b.Build().sql, st.sql);
}

// What the appliers received, in call order: filters as "key=value", sorts as the key with "+" for
// ascending or "-" for descending.
struct Calls {
  std::vector<std::string> filters;
  std::vector<std::string> sorts;
};

// Each applier records its call before it answers, so refused keys are recorded too. The lambdas
// hold the calls pointer, which must be valid until Select returns.
Result<Statement> BuildList(const Query& q, Calls* calls) {
  auto b = Select(
      q,
      [calls](SelectBuilder& b, std::string_view key, std::string_view value) -> Error {
        calls->filters.push_back(std::string(key) + "=" + std::string(value));
        if (key == "bad") return listquery::ErrInvalidFilterKey;
        if (key == "name_includes") return WhereContains(b, "name", value);
        return Error();
      },
      [calls](SelectBuilder& b, std::string_view key, bool asc) -> Error {
        calls->sorts.push_back(std::string(key) + (asc ? "+" : "-"));
        static constexpr SortColumn kColumns[] = {{"name", "name"}, {"created_at", "created_at"}};
        return ApplySort(b, kColumns, "created_at", key, asc);
      });
  if (!b) return Fail(b.error());
  b->Column("id").From("t");
  return b->Build();
}

TEST(SelectTest, AppliersAndPaging) {
  Calls calls;
  Query q = Q(15, 3);
  auto st = BuildList(q, &calls);
  ASSERT_TRUE(st);
  // A lone "=" is the call with empty key and value. The lone "-" is an empty key with asc false,
  // which ApplySort turns into the default order.
  EXPECT_EQ(calls.filters, std::vector<std::string>{"="});
  EXPECT_EQ(calls.sorts, std::vector<std::string>{"-"});
  EXPECT_EQ(st->sql, "SELECT id FROM t ORDER BY created_at DESC LIMIT $1 OFFSET $2");
  EXPECT_EQ(st->args, (std::vector<Value>{Value(15), Value(30)}));

  calls = {};
  q.Filters = {{"name-includes", "50%_off\\"}};
  q.SortKeys = {{"name", true}, {"created-at", false}};
  st = BuildList(q, &calls);
  ASSERT_TRUE(st);
  EXPECT_EQ(calls.filters, std::vector<std::string>{"name_includes=50%_off\\"});
  EXPECT_EQ(calls.sorts, (std::vector<std::string>{"name+", "created_at-"}));
  // Select sets the limit before the filter runs, yet the pattern is $1 and the limit $2: numbers
  // follow the place in the text, not the order of calls.
  EXPECT_EQ(st->sql,
            "SELECT id FROM t WHERE name LIKE $1 ESCAPE '\\' ORDER BY name ASC, created_at DESC "
            "LIMIT $2 OFFSET $3");
  EXPECT_EQ(st->args[0], Value("%50\\%\\_off\\\\%"));
}

TEST(SelectTest, Errors) {
  // The largest value that fits a signed 64-bit integer. With limit 1 the offset is the page less
  // one, so page kMax + 1 is the last one accepted and kMax + 2 would need offset 2^63.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    Query q;
    std::string want;  // empty: accepted
  } cases[] = {
      {Q(0, 1), "invalid limit"},
      {Q(1, 0), "invalid page"},
      {Q(kMax + 1, 1), "invalid limit"},
      {Q(kMax, 1), ""},
      {Q(1, kMax + 1), ""},
      {Q(1, kMax + 2), "invalid page"},
      {Q(1u << 31, 1u << 31), ""},
      {Q(1u << 31, (1ull << 32) + 2), "invalid page"},
      {Q(10, 1, {{"bad", "x"}}), "invalid filter key"},
      {Q(10, 1, {{"name_includes", ""}}), "invalid filter value"},
      {Q(10, 1, {}, {{"size", true}}), "invalid sort key"},
  };
  for (const Case& c : cases) {
    Calls calls;
    auto st = BuildList(c.q, &calls);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.q.Limit << "/" << c.q.Page;
      continue;
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(errutil::Code(st.error()), 400);
  }
}

TEST(SelectTest, FilterTimeIsStoredForm) {
  EXPECT_EQ(*FilterTime("2024-02-19T13:41:00+02:00"), "2024-02-19T11:41:00.000000000Z");
  // A date alone is refused here, although ParseTime accepts one as midnight: filter values must
  // be full RFC 3339 times.
  EXPECT_EQ(FilterTime("2024-02-19").error(), listquery::ErrInvalidFilterValue);
}

}  // namespace
}  // namespace qv::sqlutil
