/*
 * Checks that repeats are dropped without reordering, that the input stays untouched and that an
 * empty list gives an empty result.
 */
#include "01_vocab/stringutil/dedup.h"

#include <gtest/gtest.h>

namespace qv::stringutil {
namespace {

TEST(DeduplicateTest, KeepsFirstOccurrenceOrder) {
  std::vector<std::string> in = {"b", "a", "b", "c", "a"};
  EXPECT_EQ(Deduplicate(in), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(in.size(), 5u);
  EXPECT_TRUE(Deduplicate({}).empty());
}

}  // namespace
}  // namespace qv::stringutil
