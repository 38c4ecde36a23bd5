/*
 * Checks decoding into generic values: the tests feed document text to Unmarshal and compare the
 * resulting Value, or the error's text and position, with a hand-written expectation. Decode
 * serves documents that must succeed; tests of failures and of existing targets call Unmarshal
 * themselves. The last test runs on a small stack, where very deep nesting has to end in an error.
 */
#include "02_util/toml/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "02_util/toml/errors.h"
#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using Table = Value::Table;
using Array = Value::Array;

Value Decode(const std::string& doc) {
  Value v;
  Error err = Unmarshal(doc, &v);
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void; after a
  // failure whatever was decoded is still returned.
  EXPECT_FALSE(err) << doc << ": " << err.Text();
  return v;
}

TEST(Unmarshal, GenericValues) {
  struct Case {
    std::string doc;
    Value want;
  };
  // A header below an array of tables goes to its newest element, so only the item with id 2 gets
  // meta. In "[a.b] ... [a]" the later header adds y to the table that [a.b] made implicitly,
  // which is no redefinition.
  const Case cases[] = {
      {"", Table{}},
      {"# only a comment\n\n", Table{}},
      {"a = 1", Table{{"a", int64_t{1}}}},
      {"a = 1.5\nb = true\nc = 'x'\nd = \"e\\u00e9\"",
       Table{{"a", 1.5}, {"b", true}, {"c", "x"}, {"d", "e\xC3\xA9"}}},
      {"a.b.c = 1\na.b.d = 2", Table{{"a", Table{{"b", Table{{"c", 1}, {"d", 2}}}}}}},
      {"m = [1, 'two', {x = 3}, [], [true]]",
       Table{{"m", Array{1, "two", Table{{"x", 3}}, Array{}, Array{true}}}}},
      {"title = 'x'\n[owner]\nname = 'y'\n[[items]]\nid = 1\n[[items]]\nid = 2\n[items.meta]\nk = "
       "true",
       Table{{"title", "x"},
             {"owner", Table{{"name", "y"}}},
             {"items", Array{Table{{"id", 1}}, Table{{"id", 2}, {"meta", Table{{"k", true}}}}}}}},
      {"[a.b]\nx = 1\n[a]\ny = 2", Table{{"a", Table{{"b", Table{{"x", 1}}}, {"y", 2}}}}},
      {"[[a]]\n[[a.b]]\n[[a.b]]\nc = 1\n[a.d]",
       Table{{"a", Array{Table{{"b", Array{Table{}, Table{{"c", 1}}}}, {"d", Table{}}}}}}},
      {"t = {a.b = 1, c = {d = 2}}",
       Table{{"t", Table{{"a", Table{{"b", 1}}}, {"c", Table{{"d", 2}}}}}}},
      {"d = 1979-05-27\nt = 07:32:00.5\nl = 1979-05-27T07:32:00",
       Table{{"d", LocalDate{1979, 5, 27}},
             {"t", LocalTime{7, 32, 0, 500000000, 1}},
             {"l", LocalDateTime{{1979, 5, 27}, {7, 32, 0, 0, 0}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.doc), c.want) << c.doc;
}

TEST(Unmarshal, ArrayTablesNestUnderTheLastElement) {
  // Two headers for [[a]], the second followed by [[a.b]] twice: only the
  // second element holds b.
  Value v = Decode("[[a]]\nx = 1\n[[a]]\nx = 2\n[[a.b]]\ny = 1\n[[a.b]]\ny = 2\n");
  const auto& a = v.GetIf<Table>()->at("a").GetIf<Array>();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0], (Table{{"x", 1}}));
  EXPECT_EQ((*a)[1], (Table{{"x", 2}, {"b", Array{Table{{"y", 1}}, Table{{"y", 2}}}}}));
}

TEST(Unmarshal, ScalarKinds) {
  Value v = Decode(
      "h = 0xff\nf = -inf\nn = nan\nz = 1979-05-27T00:32:00-07:00\n"
      "u = 1979-05-27T07:32:00Z\n");
  const Table& t = *v.GetIf<Table>();
  EXPECT_EQ(t.at("h"), Value(int64_t{255}));
  EXPECT_EQ(*t.at("f").GetIf<double>(), -INFINITY);
  EXPECT_TRUE(std::isnan(*t.at("n").GetIf<double>()));
  const Time* z = t.at("z").GetIf<Time>();
  ASSERT_NE(z, nullptr);
  // -07:00 is -7 * 3600 = -25200 seconds. Seven hours added to 00:32 give 07:32 UTC, so z and u
  // are the same instant and compare equal although their zones differ.
  EXPECT_EQ(z->OffsetSeconds(), -25200);
  EXPECT_EQ(*z, *t.at("u").GetIf<Time>());
  EXPECT_TRUE(t.at("u").GetIf<Time>()->IsUTCZone());
}

TEST(Unmarshal, Errors) {
  struct Case {
    std::string doc;
    std::string text;
    bool positioned;
  };
  const Case cases[] = {
      {"a = 1\na = 2", "toml: key a is already defined", false},
      {"a = 9223372036854775808", "toml: couldn't parse decimal number: value out of range", true},
      {"a = 1e400", "toml: unable to parse float: value out of range", true},
      {"a = 1979-05-27T25:00:00", "toml: hour cannot be greater 23", true},
      {"a = 1979-05-27 07:32:00:00", "toml: extra characters at the end of a local date time",
       true},
  };
  for (const auto& c : cases) {
    Value v;
    Error err = Unmarshal(c.doc, &v);
    EXPECT_EQ(err.Text(), c.text) << c.doc;
    // As gives null when the error is of another type, which tells the plain redefinition error
    // from the positioned ones.
    EXPECT_EQ(err.As<DecodeError>() != nullptr, c.positioned) << c.doc;
  }
  // A bare nullptr gives the template no T to deduce, so this call picks the Value overload.
  EXPECT_EQ(Unmarshal("a = 1", nullptr).Text(), "toml: decoding pointer target cannot be nil");
}

TEST(Unmarshal, DecodesIntoAnExistingTable) {
  Value v = Table{{"keep", 1}};
  ASSERT_FALSE(Unmarshal("add = 2", &v));
  EXPECT_EQ(v, (Table{{"keep", 1}, {"add", 2}}));
  Value s = "not a table";
  ASSERT_FALSE(Unmarshal("a = 1", &s));
  EXPECT_EQ(s, (Table{{"a", 1}}));
}

TEST(Unmarshal, ValuesDoNotReferToTheDocument) {
  std::string doc = "k = 'text'\n\"e\\tk\" = \"v\\n\"";
  Value v;
  ASSERT_FALSE(Unmarshal(doc, &v));
  // Overwrites the text in place at unchanged length, so a view kept into it would now read '#'
  // and fail the comparison.
  doc.assign(doc.size(), '#');
  EXPECT_EQ(v, (Table{{"k", "text"}, {"e\tk", "v\n"}}));
}

TEST(Unmarshal, DeepDocumentsAreRefusedNotCrashedOnASmallStack) {
  for (char open : {'[', '{'}) {
    std::string doc("a = ");
    // For '[' the expected column 204 is the 4 characters of "a = " plus the 200th bracket. For
    // '{' each level takes the 5 characters of "{b = ": 99 levels end at column 4 + 99 * 5 = 499,
    // the 100th brace is column 500 and its key b column 501.
    for (int i = 0; i < 100000; i++) doc.append(open == '[' ? "[" : "{b = ");
    ASSERT_TRUE(testing::RunOnStack(testing::kSmallStack, [&] {
      Value v;
      Error err = Unmarshal(doc, &v);
      const auto* de = err.As<DecodeError>();
      ASSERT_NE(de, nullptr) << err.Text();
      // The key is the first level.
      EXPECT_EQ(de->Position(), std::make_pair(1, open == '[' ? 204 : 4 + 99 * 5 + 2)) << open;
    }));
  }
}

}  // namespace
}  // namespace qv::toml
