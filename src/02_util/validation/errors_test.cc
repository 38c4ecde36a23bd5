/*
 * Pins the text form of nested error maps and the dropping of empty entries by Filter.
 */
#include "02_util/validation/errors.h"

#include <gtest/gtest.h>

namespace qv::validation {
namespace {

TEST(ErrorsTest, TextForm) {
  Error blank = NewError("cannot be blank");
  // An empty map gets no closing period.
  EXPECT_EQ(Errors::ToError({}).Text(), "");
  // The entries are given as b, a and come out sorted by key.
  EXPECT_EQ(Errors::ToError({{"b", blank}, {"a", NewError("x")}}).Text(),
            "a: x; b: cannot be blank.");
  Error inner = Errors::ToError({{"period", blank}});
  Error tools = Errors::ToError({{"0", inner}});
  EXPECT_EQ(Errors::ToError({{"name", blank}, {"tools", tools}}).Text(),
            "name: cannot be blank; tools: (0: (period: cannot be blank.).).");
}

TEST(ErrorsTest, Filter) {
  // With its sole entry empty, the result is no error at all.
  EXPECT_FALSE(Errors::Filter({{"a", Error()}}));
  Error kept = Errors::Filter({{"a", Error()}, {"b", NewError("bad")}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.Text(), "b: bad.");
}

}  // namespace
}  // namespace qv::validation
