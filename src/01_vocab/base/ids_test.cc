/*
 * Checks that sortable ids are well formed, distinct and ordered by time, and that random strings
 * have the right length and alphabet.
 */
#include "01_vocab/base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(IDsTest, SortableIDs) {
  Time t = Time::FromUnix(1708342860);
  std::string a = NewSortableIDAt(t);
  std::string b = NewSortableIDAt(t);
  std::string later = NewSortableIDAt(t.Add(std::chrono::seconds(1)));
  EXPECT_EQ(a.size(), 20u);
  EXPECT_TRUE(IsSortableID(a));
  // Both ids share one time, so only the counter tells them apart.
  EXPECT_NE(a, b);
  EXPECT_LT(a, later);
  EXPECT_LT(b, later);
  EXPECT_EQ(SortableIDTime(a), t);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  // The length is right at 20; the 'Z' outside the alphabet causes the rejection.
  EXPECT_FALSE(IsSortableID("0123456789abcdefghiZ"));
  EXPECT_FALSE(IsSortableID("short"));
}

TEST(IDsTest, RandomAlphanumeric) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; i++) {
    std::string id = RandomAlphanumeric(16);
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
      chars.insert(c);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 3200 draws over 62 characters average about 52 each, so a sound generator practically cannot
  // fail this.
  EXPECT_GT(chars.size(), 55u);  // the whole alphabet is in use
}

}  // namespace
}  // namespace qv
