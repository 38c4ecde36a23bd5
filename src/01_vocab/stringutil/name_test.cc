#include "01_vocab/stringutil/name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::stringutil {
namespace {

using std::string_view_literals::operator""sv;

TEST(NameTest, Rule) {
  for (std::string_view ok : {"a"sv, "Main_config-2.1"sv, "..."sv, "-"sv, "0"sv})
    EXPECT_TRUE(IsName(ok)) << ok;
  // Non-ASCII letters, blanks, separators and NUL are refused wherever they stand.
  for (std::string_view bad : {""sv, " a"sv, "a b"sv, "a/b"sv, "caf\xC3\xA9"sv, "a\n"sv, "a\0"sv})
    EXPECT_FALSE(IsName(bad)) << bad;
}

}  // namespace
}  // namespace qv::stringutil
