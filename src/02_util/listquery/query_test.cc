/*
 * Fills one query step by step, so that each stage shows the next validation error or the next
 * JSON form.
 */
#include "02_util/listquery/query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::listquery {
namespace {

TEST(QueryTest, ValidateAndJSON) {
  Query q;
  // Limit and Page are both 0 here; the limit is reported because it is checked first.
  EXPECT_EQ(q.Validate().Text(), "invalid limit");
  q.Limit = 10;
  EXPECT_EQ(q.Validate().Text(), "invalid page");
  EXPECT_EQ(errutil::Code(q.Validate()), 400);
  q.Page = 2;
  EXPECT_FALSE(q.Validate());
  EXPECT_EQ(nlohmann::ordered_json(q).dump(), R"({"limit":10,"page":2})");
  q.Filters["name"] = "abc";
  q.SortKeys = {{"created-at", true}, {"name", false}};
  q.Omissions = {"report"};
  // Comparing the whole text also pins the member order, and "created-at" stays ahead of "name"
  // because sort keys keep their priority.
  EXPECT_EQ(
      nlohmann::ordered_json(q).dump(),
      R"({"limit":10,"page":2,"filters":{"name":"abc"},"sort_keys":[{"key":"created-at","asc":true},{"key":"name","asc":false}],"omissions":{"report":{}}})");
}

}  // namespace
}  // namespace qv::listquery
