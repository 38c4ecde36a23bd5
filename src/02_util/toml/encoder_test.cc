/*
 * Checks the exact text that Marshal produces for generic values, the errors it gives for values
 * it refuses, and the behavior of Encoder on good and failing streams. Most cases sit in tables of
 * value and expected text, run through the Encode helper. The round-trip tests go through
 * Unmarshal as well and compare decoded values, because the encoder's layout need not match the
 * source document's.
 */
#include "02_util/toml/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "02_util/toml/decoder.h"
#include "02_util/toml/parser.h"
#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using Table = Value::Table;
using Array = Value::Array;

// The error is read only when the expectation fails, since gtest evaluates the streamed message in
// that case alone. The empty string returned then merely lets the test go on.
std::string Encode(const Value& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// Wraps digits as NumberText, so that the encoder has to classify the text itself instead of
// receiving a ready int64_t or double.
NumberText N(std::string s) { return NumberText{std::move(s)}; }

TEST(Marshal, Layout) {
  struct Case {
    Value v;
    std::string want;
  };
  // The third case shows the empty-line rule: [a] has no plain members, so [a.b] follows at once,
  // while [e] is a second sub-table of the root and gets an empty line. One element that is not a
  // table, as in {x = 1}, 't', turns the whole array and the tables in it inline. The absent
  // member gone leaves no trace.
  const Case cases[] = {
      {Table{}, ""},
      {Table{{"x", N("1")}, {"t", Table{{"y", N("2")}}}}, "x = 1\n\n[t]\ny = 2\n"},
      {Table{{"a", Table{{"b", Table{{"c", 1}}}}}, {"e", Table{}}}, "[a]\n[a.b]\nc = 1\n\n[e]\n"},
      {Table{{"t", Table{{"b", 2}}}, {"s", Table{{"a", 1}}}}, "[s]\na = 1\n\n[t]\nb = 2\n"},
      {Table{{"c", "z"}, {"a", Table{{"x", 1}}}, {"b", 1}, {"gone", Value()}},
       "b = 1\nc = 'z'\n\n[a]\nx = 1\n"},
      {Table{{"a", Array{Table{{"x", 1}}, Table{{"x", 2}}}}}, "[[a]]\nx = 1\n\n[[a]]\nx = 2\n"},
      {Table{{"a", Array{Table{{"x", 1}}, "t"}}}, "a = [{x = 1}, 't']\n"},
      {Table{{"a", Array{Table{{"x", Table{{"y", 1}}}}, 1}}}, "a = [{x = {y = 1}}, 1]\n"},
      {Table{{"a", Array{Array{1, 2}, Array{3}}}, {"e", Array{}}}, "a = [[1, 2], [3]]\ne = []\n"},
      {Table{{"a", Array{Table{{"x", 1}, {"b", Table{{"y", 2}}}, {"c", Array{Table{{"z", 3}}}}}}}},
       "[[a]]\nx = 1\n\n[a.b]\ny = 2\n\n[[a.c]]\nz = 3\n"},
      {Table{{"a.b", Table{{"k", 1}}}}, "['a.b']\nk = 1\n"},
      {Table{{"d", LocalDate{1979, 5, 27}},
             {"l", LocalDateTime{{1979, 5, 27}, {7, 32, 0, 500000000, 3}}},
             {"t", LocalTime{7, 32, 0, 0, 0}},
             {"u", Time::FromCivil(1979, 5, 27, 7, 32, 0, 120000000)},
             {"z", Time::FromCivil(1979, 5, 27, 0, 32, 0, 0, Location::Fixed(-25200))}},
       "d = 1979-05-27\nl = 1979-05-27T07:32:00.500\nt = 07:32:00\nu = 1979-05-27T07:32:00.12Z\n"
       "z = 1979-05-27T00:32:00-07:00\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v), c.want);
}

TEST(Marshal, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Text is tried as an integer first, so "-0" loses its sign while the double -0.0 keeps it.
  // Floats are written out digit by digit: 1e23 has no exact double, and the nearest one is
  // 99999999999999991611392. A number too small for a double, such as 1e-400, becomes 0.0, whereas
  // one too large is an error, tested further down.
  const Case cases[] = {
      {N("42"), "42"},
      {N("-0"), "0"},
      {N("007"), "7"},
      {N("+5"), "5"},
      {N("-9223372036854775808"), "-9223372036854775808"},
      {N("1.0"), "1.0"},
      {N("1e2"), "100.0"},
      {N("0.5"), "0.5"},
      {N("1e-7"), "0.0000001"},
      {N("12345678901234567890.0"), "12345678901234567168.0"},
      {N("1e23"), "99999999999999991611392.0"},
      {N("1e-400"), "0.0"},
      {N("abc"), "'abc'"},
      {N("nan"), "nan"},
      {N("-inf"), "-inf"},
      {std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
      {2.5, "2.5"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {int64_t{-17}, "-17"},
      {true, "true"},
  };
  for (const auto& c : cases) {
    // The root has to be a table, so each number is wrapped as the member k.
    EXPECT_EQ(Encode(Table{{"k", c.v}}), "k = " + c.want + "\n");
  }
}

TEST(Marshal, StringsAndKeys) {
  struct Case {
    std::string key;
    std::string text;
    std::string want;
  };
  // Single quotes are the first choice, and backslashes, double quotes and tabs stay raw inside
  // them. An apostrophe or another control character forces double quotes with escapes, and then
  // the tab becomes \t as well. Keys stay bare only when made of ASCII letters, digits, '-' and
  // '_'; an empty key, a dot, a space or an accented letter needs quotes.
  const Case cases[] = {
      {"k", "word", "k = 'word'\n"},
      {"k", "it's", "k = \"it's\"\n"},
      {"k", "a\nb", "k = \"a\\nb\"\n"},
      {"k", "\x01", "k = \"\\u0001\"\n"},
      {"k", "tab\there", "k = 'tab\there'\n"},
      {"k", "a\\b \"q\"", "k = 'a\\b \"q\"'\n"},
      {"k", "it's\t\\\"\r\b\f\x7F", "k = \"it's\\t\\\\\\\"\\r\\b\\f\\u007F\"\n"},
      {"k", "caf\xC3\xA9", "k = 'caf\xC3\xA9'\n"},
      {"a.b", "x", "'a.b' = 'x'\n"},
      {"a b", "x", "'a b' = 'x'\n"},
      {"it's", "x", "\"it's\" = 'x'\n"},
      {"", "x", "'' = 'x'\n"},
      {"A-z_9", "x", "A-z_9 = 'x'\n"},
      {"\xC3\xA9", "x", "'\xC3\xA9' = 'x'\n"},
      {"a\nb", "x", "\"a\\nb\" = 'x'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(Table{{c.key, c.text}}), c.want) << c.text;
}

TEST(Marshal, RefusesWhatCannotBeRepresented) {
  struct Case {
    Value v;
    std::string text;
  };
  // The bad values sit just past the limits: -9223372036854775809 is one below the int64 minimum,
  // which Numbers accepts, -2e308 exceeds the largest double of about 1.8e308, 2023 has no 29
  // February, and the year 10000 needs a fifth digit.
  const Case cases[] = {
      {Value(), "toml: cannot encode a nil interface"},
      {Array{1}, "toml: cannot encode a array as a document: the root must be a table"},
      {"text", "toml: cannot encode a string as a document: the root must be a table"},
      {Table{{"a", Array{1, Value()}}}, "toml: encoding a nil interface is not supported"},
      {Table{{"k", "\xFF"}}, "toml: cannot encode text that is not valid UTF-8"},
      {Table{{"\xC3", 1}}, "toml: cannot encode a key that is not valid UTF-8"},
      {Table{{"k", N("\xFF")}}, "toml: cannot encode text that is not valid UTF-8"},
      {Table{{"k", N("1e400")}},
       "toml: cannot encode number 1e400: it is beyond the range of a 64-bit float"},
      {Table{{"k", N("-2e308")}},
       "toml: cannot encode number -2e308: it is beyond the range of a 64-bit float"},
      // Integers beyond the signed 64-bit range would come back as floats.
      {Table{{"k", N("18446744073709551615")}},
       "toml: cannot encode number 18446744073709551615: it is beyond the range of a 64-bit "
       "integer"},
      {Table{{"k", N("-9223372036854775809")}},
       "toml: cannot encode number -9223372036854775809: it is beyond the range of a 64-bit "
       "integer"},
      {Table{{"d", LocalDate{2023, 2, 29}}}, "toml: cannot encode invalid local date 2023-02-29"},
      {Table{{"t", LocalTime{24, 0, 0, 0, 0}}}, "toml: cannot encode invalid local time"},
      {Table{{"t", Time::FromCivil(10000, 1, 1, 0, 0, 0, 0)}},
       "toml: cannot encode time 10000-01-01T00:00:00Z: its year is outside 0 to 9999"},
  };
  for (const auto& c : cases) {
    auto text = Marshal(c.v);
    // Stops the test on unexpected success, because the next line takes the error, which a result
    // holding text does not have.
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().Text(), c.text);
  }
}

TEST(Marshal, RefusesDeepValuesOnASmallStack) {
  // Far deeper than any limit: refusing it and destroying it must not
  // exhaust the stack either.
  ASSERT_TRUE(testing::RunOnStack(testing::kSmallStack, [] {
    for (bool tables : {true, false}) {
      Value deep = Table{};
      Value* at = &(*deep.GetIf<Table>())["a"];
      for (int i = 0; i < 100000; i++) {
        *at = tables ? Value(Table{{"a", Value()}}) : Value(Array{Value()});
        // Moves down to the value just stored, so the chain is built from the outside in without
        // recursion. The pointer stays valid because only the innermost value is ever replaced.
        at = tables ? &at->GetIf<Table>()->begin()->second : &at->GetIf<Array>()->back();
      }
      *at = 1;
      // The chain has 100000 levels, and encoding gives up at level 501, before the leaf is
      // reached.
      auto text = Marshal(deep);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Text(), "toml: cannot encode values nested deeper than 500 levels");
    }
  }));
}

TEST(Encoder, WritesOnceOnlyOnSuccess) {
  std::ostringstream out;
  ASSERT_FALSE(NewEncoder(out).Encode(Table{{"a", 1}}));
  EXPECT_EQ(out.str(), "a = 1\n");
  std::ostringstream untouched;
  // An Error is true when it holds a failure, here the absent array element. The text "a = [" was
  // already in the encoder's buffer by then, but none of it may reach the stream.
  EXPECT_TRUE(NewEncoder(untouched).Encode(Table{{"a", Array{Value()}}}));
  EXPECT_EQ(untouched.str(), "");
  std::ostringstream failing;
  // With badbit set in advance the write has no effect, and the check after the flush must report
  // it.
  failing.setstate(std::ios::badbit);
  EXPECT_EQ(NewEncoder(failing).Encode(Table{{"a", 1}}).Text(),
            "toml: cannot write: the output stream failed");
}

TEST(Marshal, RoundTrips) {
  const std::string doc = R"(name = "engine 'alpha'"
ratio = 0.25
big = 1e300
neg = -inf
undefined = nan
count = 9223372036854775807
when = 2024-02-19T11:41:00.5+02:00
day = 2024-02-19
at = 07:32:00.010
local = 2024-02-19T07:32:00
"odd key" = "line\nbreak\ttab \u0001"
mixed = [1, "two", {three = 3.0}, [4]]

[exchange.binance]
enabled = true
symbols = ["BTC-USDT", "ETH-USDT"]

[[strategy]]
id = 1
[strategy.params]
window = 14

[[strategy]]
id = 2
)";
  // The encoded text is not compared with doc, as it differs by design: keys are sorted and 1e300
  // is written without an exponent. What must hold is that decoding it gives the same values and
  // that encoding those gives the same text again.
  Value first;
  ASSERT_FALSE(Unmarshal(doc, &first));
  std::string text = Encode(first);
  Value second;
  Error err = Unmarshal(text, &second);
  ASSERT_FALSE(err) << err.Text() << "\n" << text;
  const Table& a = *first.GetIf<Table>();
  const Table& b = *second.GetIf<Table>();
  EXPECT_TRUE(std::isnan(*b.at("undefined").GetIf<double>()));
  EXPECT_EQ(*b.at("neg").GetIf<double>(), -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so its member is checked above and removed from both copies;
  // otherwise the tables could not compare equal.
  Table a_rest = a, b_rest = b;
  a_rest.erase("undefined");
  b_rest.erase("undefined");
  EXPECT_EQ(a_rest, b_rest) << text;
  // Encoding is stable.
  EXPECT_EQ(Encode(second), text);
}

TEST(Marshal, DeepestDecodableDocumentsRoundTripOnASmallStack) {
  for (const std::string& doc : testing::DeepestDocuments("a")) {
    ASSERT_TRUE(testing::RunOnStack(testing::kSmallStack, [&] {
      // Decoding, encoding, comparing and destroying the values all happen inside the lambda, so
      // each of these has to manage with the small stack.
      Value v;
      Error err = Unmarshal(doc, &v);
      ASSERT_FALSE(err) << err.Text();
      std::string text = Encode(v);
      Value again;
      err = Unmarshal(text, &again);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(again == v);
    }));
  }
}

}  // namespace
}  // namespace qv::toml
