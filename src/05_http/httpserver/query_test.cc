/*
 * Pins down how ParseQuery turns a request's form values into a list query and which error it
 * reports for bad ones. The requests are built by hand and passed straight in, with no server
 * running. The first test checks the values that come out, including parameters that are passed
 * over and a form body merged with the URL query. The second runs one faulty query string per row
 * and expects a 400 with a fixed text.
 */
#include "05_http/httpserver/query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {
namespace {

Request FormRequest(std::string query) {
  Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  return r;
}

TEST(ParseQueryTest, ReadsEveryPart) {
  auto q = ParseQuery(FormRequest(
      "limit=10&page=2&filter-name=abc&sort-1-name=desc&sort-0-created-at=asc&omissions=report"));
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Limit, 10u);
  EXPECT_EQ(q->Page, 2u);
  EXPECT_EQ(q->Filters, (std::map<std::string, std::string>{{"name", "abc"}}));
  // The key is all that follows the second hyphen, so sort-0-created-at names created-at; true
  // stands for asc.
  EXPECT_EQ(q->SortKeys, (std::vector<SortKey>{{"created-at", true}, {"name", false}}));
  EXPECT_EQ(q->Omissions, (std::set<std::string>{"report"}));

  // Priorities compare as numbers: 2 sorts before 10, although sort-10-a comes before sort-2-b-c-d
  // in byte order.
  auto spaced = ParseQuery(FormRequest("sort-10-a=asc&sort-2-b-c-d=desc&omissions=x&omissions=y"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->SortKeys, (std::vector<SortKey>{{"b-c-d", false}, {"a", true}}));
  EXPECT_EQ(spaced->Omissions.size(), 2u);

  // Ignored parameters; a missing limit parses and the store refuses it.
  auto ignored = ParseQuery(FormRequest("filter-=x&sort-name=asc&other=1&limit="));
  // sort-name has no second hyphen and filter- has no key, so both are dropped instead of failing.
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->Filters.empty());
  EXPECT_TRUE(ignored->SortKeys.empty());
  EXPECT_EQ(ignored->Validate().Text(), "invalid limit");

  Request body = FormRequest("page=3");
  body.method = "POST";
  body.header.Set("Content-Type", "application/x-www-form-urlencoded");
  body.body = "limit=7&page=1";
  auto from_body = ParseQuery(body);
  ASSERT_TRUE(from_body);
  EXPECT_EQ(from_body->Limit, 7u);
  EXPECT_EQ(from_body->Page, 3u);  // the query's value comes last and counts
}

TEST(ParseQueryTest, Errors) {
  struct Case {
    std::string query, error;
  };
  std::vector<Case> cases = {
      {"filter-name=", "invalid filter value"},
      {"sort-a-name=asc", "invalid sort index"},
      {"sort--name=asc", "invalid sort index"},
      {"sort-1-name=ASC", "invalid sort direction"},
      {"sort-1-name=asc&sort-1-id=desc", "duplicate sort priority"},
      {"sort-1-name=asc&sort-2-name=desc", "duplicate sort key"},
      {"limit=abc", "invalid form data"},
      {"limit=-1", "invalid form data"},
      {"page=%zz", "invalid form data"},
      // Several faults: the first key in byte order decides, every time.
      {"sort-x-a=asc&filter-b=", "invalid filter value"},
      {"sort-1-a=up&sort-0-a=asc&sort-x-b=asc", "invalid sort direction"},
  };
  // In the last row sort-0-a passes, then sort-1-a fails on its direction before its key counts as
  // a duplicate of a.
  for (const Case& c : cases) {
    auto q = ParseQuery(FormRequest(c.query));
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error().Text(), c.error) << c.query;
    EXPECT_EQ(errutil::Code(q.error()), 400) << c.query;
  }
  EXPECT_EQ(ParseQuery(FormRequest("limit=x")).error(), ErrInvalidFormData);
  EXPECT_EQ(ParseQuery(FormRequest("filter-a=")).error(), ErrInvalidFilterValue);
}

}  // namespace
}  // namespace qv::httpserver
