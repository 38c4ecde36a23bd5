#include "02_util/jsonutil/parse.h"

#include <gtest/gtest.h>

namespace qv::jsonutil {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseTest, DepthLimitIsExact) {
  EXPECT_TRUE(NestsWithin(Nested(kMaxDepth)));
  EXPECT_FALSE(NestsWithin(Nested(kMaxDepth + 1)));
  EXPECT_FALSE(Parse(Nested(kMaxDepth)).is_discarded());
  EXPECT_TRUE(Parse(Nested(kMaxDepth + 1)).is_discarded());
  EXPECT_TRUE(Parse<nlohmann::ordered_json>(Nested(kMaxDepth + 1)).is_discarded());
  EXPECT_EQ(ParseChecked(Nested(kMaxDepth + 1)).error(), ErrTooDeep);
  EXPECT_TRUE(ParseChecked(Nested(kMaxDepth)).has_value());
  EXPECT_EQ(ParseFirst(Nested(kMaxDepth + 1)).error(), ErrTooDeep);
  EXPECT_TRUE(ParseFirst(Nested(kMaxDepth) + " trailing").has_value());
}

TEST(ParseTest, OnlyStructureCounts) {
  struct Case {
    std::string text;
    bool within;
  };
  std::string deep_objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(kMaxDepth, '}');
  const Case cases[] = {
      {"\"" + std::string(2000, '[') + "\"", true},        // brackets in a string
      {R"(["\"[[[[", 1])", true},                          // an escaped quote
      {R"(["\\", )" + Nested(kMaxDepth - 1) + "]", true},  // an escaped backslash
      {"[\"\\\\\"," + Nested(kMaxDepth) + "]", false},     // one past, after one
      {deep_objects, true},
      {"[" + deep_objects + "]", false},
      {"[" + Nested(kMaxDepth - 1) + "," + Nested(kMaxDepth - 1) + "]", true},  // siblings
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NestsWithin(c.text), c.within) << c.text.substr(0, 40);
    EXPECT_EQ(Parse(c.text).is_discarded(), !c.within) << c.text.substr(0, 40);
  }
}

// The parser stops at a NUL byte as at the end of the input: what follows
// must not make a text that is no JSON read as the value before it.
TEST(ParseTest, ANulByteIsNoJSON) {
  using namespace std::string_literals;
  for (const std::string& text : {"{}\0"s, "6666\0o[[["s, "[1]\0]"s, "\0"s, "\"a\0b\""s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_TRUE(Parse(text).is_discarded());
    EXPECT_TRUE(Parse<nlohmann::ordered_json>(text).is_discarded());
    EXPECT_EQ(ParseChecked(text).error(), ErrNulByte);
  }
  EXPECT_EQ(Parse(R"(["a\u0000b"])")[0].get<std::string>(), "a\0b"s);  // written as JSON writes it
}

TEST(ParseTest, FailuresKeepTheParserText) {
  auto bad = ParseChecked("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("parse_error"), std::string::npos);
  EXPECT_TRUE(Parse("").is_discarded());
  EXPECT_FALSE(ParseFirst("").has_value());
}

}  // namespace
}  // namespace qv::jsonutil
