/*
 * Checks the conversions in literals.h, both the values they give and the exact text and place of
 * the errors they report. Most tests run a table of texts through one function: good texts are
 * compared with an expected value, bad ones with a Failure made of message, offset and length.
 * FailureOf gets the same string that was converted, so offsets count from the start of the
 * literal, sign and prefix included. The tests share no state and can run in any order.
 */
#include "02_util/toml/literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using testing::Failure;
using testing::FailureOf;

// The two 19-digit texts are the ends of the int64_t range. The negative one has no positive
// counterpart, so a conversion that reads the digits into an int64_t and negates at the end would
// fail here. For the prefixes, 0o17 is 8 + 7 = 15 and 0b1010 is 8 + 2 = 10.
TEST(Literals, Integers) {
  struct Case {
    std::string text;
    int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"-17", -17},
      {"+99", 99},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0xDEAD_BEEF", 0xDEADBEEF},
      {"0xdeadbeef", 0xDEADBEEF},
      {"0o17", 15},
      {"0b1010", 10},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto v = parseInteger(c.text);
    // ASSERT ends the test on a failed conversion, because the next line dereferences the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// A text that must be refused and the failure it must give. For 1__2 the numbers 1, 2 mark two
// bytes from offset 1, the pair of underscores.
struct LiteralFailure {
  std::string text;
  Failure want;
};

// The range cases are one step past the limit: 9223372036854775808 and 0x8000000000000000 are both
// 2^63. In 0x_1F the underscore is at offset 2 because the prefix counts. A bare 0x is reported as
// a decimal with a leading zero.
TEST(Literals, IntegerFailures) {
  const LiteralFailure cases[] = {
      {"9223372036854775808", {"couldn't parse decimal number: value out of range", 0, 19}},
      {"00", {"leading zero not allowed on decimal number", 0, 2}},
      {"+01", {"leading zero not allowed on decimal number", 0, 3}},
      {"1__2", {"number must have at least one digit between underscores", 1, 2}},
      {"_1", {"number cannot start with underscore", 0, 1}},
      {"1_", {"number cannot end with underscore", 1, 1}},
      {"0x_1F", {"number cannot start with underscore", 2, 1}},
      {"0x", {"leading zero not allowed on decimal number", 0, 2}},
      {"1-2", {"couldn't parse decimal number: invalid syntax", 0, 3}},
      {"+-1", {"couldn't parse decimal number: invalid syntax", 0, 3}},
      {"0x8000000000000000", {"couldn't parse hexadecimal number: value out of range", 0, 18}},
      {"0o8", {"couldn't parse octal number: invalid syntax", 0, 3}},
      {"0b2", {"couldn't parse binary number: invalid syntax", 0, 3}},
  };
  for (const auto& c : cases) {
    auto v = parseInteger(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(FailureOf(v.error(), c.text), c.want) << c.text;
  }
}

// Values are compared exactly, without a tolerance. Underscores drop out on both sides of the dot,
// and 1e-400, too small for a double, becomes zero instead of an error.
TEST(Literals, Floats) {
  struct Case {
    std::string text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0.5", 0.5},
      {"-0.0", -0.0},
      {"1e06", 1e6},
      {"6.626e-34", 6.626e-34},
      {"+inf", inf},
      {"-inf", -inf},
      {"inf", inf},
      {"1_000.5_5", 1000.55},
      {"1E+2", 100.0},
      {"3.14", 3.14},
      {"1e-400", 0.0},
      {"-1.5e3", -1500.0},
      {"0e0", 0.0},
      {"+1.5", 1.5},
      {"224_617.445_991", 224617.445991},
  };
  for (const auto& c : cases) {
    auto v = parseFloat(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.value) << c.text;
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  // NaN is unequal to itself, so these texts cannot join the table above. A written minus is
  // dropped: -nan must come back with a clear sign bit.
  for (std::string text : {"nan", "+nan", "-nan"}) {
    auto v = parseFloat(text);
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::isnan(*v)) << text;
    EXPECT_FALSE(std::signbit(*v)) << text;
  }
}

// Misplaced dots, underscores and leading zeros have messages of their own. Other malformed text,
// such as 1e5.5 or 1e, gives the general "unable to parse float" and highlights the whole literal.
// In 1_0.5.5 the highlight is on the second dot, at offset 5.
TEST(Literals, FloatFailures) {
  const LiteralFailure cases[] = {
      {"01.5", {"float integer part cannot have leading zeroes", 0, 4}},
      {"00.5", {"float integer part cannot have leading zeroes", 0, 4}},
      {"-01e2", {"float integer part cannot have leading zeroes", 0, 5}},
      {"1.", {"float cannot end with a dot", 0, 2}},
      {".5", {"float cannot start with a dot", 0, 2}},
      {"1.e5", {"float decimal point must be followed by a digit", 1, 2}},
      {"+.5", {"float decimal point must be preceded by a digit", 0, 2}},
      {"1_0.5.5", {"float can have at most one decimal point", 5, 1}},
      {"1_e5", {"cannot have underscore before exponent", 2, 1}},
      {"1e_5", {"cannot have underscore after exponent", 2, 1}},
      {"1._5", {"cannot have underscore after decimal point", 2, 1}},
      {"1_.5", {"cannot have underscore before decimal point", 1, 1}},
      {"1__0.5", {"number must have at least one digit between underscores", 1, 2}},
      {"_1.5", {"number cannot start with underscore", 0, 1}},
      {"1.5_", {"number cannot end with underscore", 3, 1}},
      {"1e400", {"unable to parse float: value out of range", 0, 5}},
      {"1e5.5", {"unable to parse float: invalid syntax", 0, 5}},
      {"e5", {"unable to parse float: invalid syntax", 0, 2}},
      {"1e", {"unable to parse float: invalid syntax", 0, 2}},
      {"1e5e5", {"unable to parse float: invalid syntax", 0, 5}},
  };
  for (const auto& c : cases) {
    auto v = parseFloat(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(FailureOf(v.error(), c.text), c.want) << c.text;
  }
}

// 2000 is divisible by 400 and has a February 29; 1900 is divisible by 100 but not by 400 and has
// none.
TEST(Literals, LocalDates) {
  auto d = parseLocalDate("2000-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (LocalDate{2000, 2, 29}));
  EXPECT_EQ(d->String(), "2000-02-29");
  // Four is the least width of the year, not a limit: 7 is padded and 12345 keeps its five digits.
  EXPECT_EQ((LocalDate{7, 3, 4}).String(), "0007-03-04");
  EXPECT_EQ((LocalDate{12345, 1, 1}).String(), "12345-01-01");

  // An impossible month or day highlights all ten bytes, a bad digit only itself.
  const LiteralFailure cases[] = {
      {"1900-02-29", {"impossible date", 0, 10}},
      {"2023-13-01", {"impossible date", 0, 10}},
      {"2023-04-31", {"impossible date", 0, 10}},
      {"2023-00-10", {"impossible date", 0, 10}},
      {"2023-1-01", {"dates are expected to have the format YYYY-MM-DD", 0, 9}},
      {"2023-0a-01", {"expected digit (0-9)", 6, 1}},
  };
  for (const auto& c : cases) {
    auto v = parseLocalDate(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(FailureOf(v.error(), c.text), c.want) << c.text;
  }
}

// The tenth digit of .1234567891 is consumed but dropped, leaving precision 9. The text .010 gives
// 10000000 nanoseconds, and its precision of 3 is what keeps the last zero when printed. Second 60
// is accepted as a leap second.
TEST(Literals, LocalTimes) {
  struct Case {
    std::string text;
    LocalTime want;
    std::string printed;
  };
  const Case cases[] = {
      {"07:32:00", {7, 32, 0, 0, 0}, "07:32:00"},
      {"07:32:00.5", {7, 32, 0, 500000000, 1}, "07:32:00.5"},
      {"07:32:00.1234567891", {7, 32, 0, 123456789, 9}, "07:32:00.123456789"},
      {"07:32:00.010", {7, 32, 0, 10000000, 3}, "07:32:00.010"},
      {"23:59:60", {23, 59, 60, 0, 0}, "23:59:60"},
  };
  for (const auto& c : cases) {
    std::string_view rest;
    auto t = parseLocalTime(c.text, &rest);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(t->String(), c.printed);
  }
  // The same half second prints as .5 when no precision is set and is padded to .500 with
  // precision 3.
  EXPECT_EQ((LocalTime{7, 32, 0, 500000000, 0}).String(), "07:32:00.5");
  EXPECT_EQ((LocalTime{7, 32, 0, 500000000, 3}).String(), "07:32:00.500");

  // rest is a view into with_rest, so the string has to outlive the check.
  std::string_view rest;
  std::string with_rest = "07:32:00.25Z";
  ASSERT_TRUE(parseLocalTime(with_rest, &rest));
  EXPECT_EQ(rest, "Z");

  // The limits are probed with the first value beyond them: hour 24, minute 60, second 61. A
  // missing fraction and a bad first fraction byte differ in message, but both highlight the dot
  // at offset 8.
  const LiteralFailure cases_bad[] = {
      {"07:32:00.", {"nanoseconds need at least one digit", 8, 1}},
      {"07:32:00.x", {"need at least one digit after fraction point", 8, 1}},
      {"24:00:00", {"hour cannot be greater 23", 0, 2}},
      {"23:60:00", {"minutes cannot be greater 59", 3, 2}},
      {"23:59:61", {"seconds cannot be greater 60", 6, 2}},
      {"07-32:00", {"expecting colon between hours and minutes", 2, 1}},
      {"07:32-00", {"expecting colon between minutes and seconds", 5, 1}},
      {"07:32", {"times are expected to have the format HH:MM:SS[.NNNNNN]", 0, 5}},
      {"0a:32:00", {"expected digit (0-9)", 1, 1}},
  };
  for (const auto& c : cases_bad) {
    auto v = parseLocalTime(c.text, &rest);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(FailureOf(v.error(), c.text), c.want) << c.text;
  }
}

TEST(Literals, LocalDateTimes) {
  std::string_view rest;
  for (std::string text : {"1979-05-27T07:32:00", "1979-05-27t07:32:00", "1979-05-27 07:32:00"}) {
    auto v = parseLocalDateTime(text, &rest);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->String(), "1979-05-27T07:32:00");
  }
  std::string bad_sep = "1979-05-27X07:32:00";
  auto v = parseLocalDateTime(bad_sep, &rest);
  ASSERT_FALSE(v);
  EXPECT_EQ(FailureOf(v.error(), bad_sep),
            (Failure{"datetime separator is expected to be T or a space", 10, 1}));

  // dt still has its default value here, so the comparison after the failed call shows that
  // nothing was stored, although the date and time before the extra blank could be read.
  LocalDateTime dt;
  std::string extra = "1979-05-27T07:32:00 ";
  Error err = dt.UnmarshalText(extra);
  EXPECT_EQ(FailureOf(err, extra), (Failure{"extra characters", 19, 1}));
  EXPECT_EQ(dt, LocalDateTime{});
  // An Error is true when it holds a failure, the reverse of a Result, so ASSERT_FALSE means that
  // the call succeeded.
  ASSERT_FALSE(dt.UnmarshalText("2001-02-03T04:05:06.7"));
  EXPECT_EQ(dt.String(), "2001-02-03T04:05:06.7");
  EXPECT_EQ(dt.AsTime(nullptr), Time::FromCivil(2001, 2, 3, 4, 5, 6, 700000000));
}

// Equality is on the instant, whatever the offset: 00:32 at -07:00 is 07:32 in UTC.
TEST(Literals, OffsetDateTimes) {
  Time utc = Time::FromCivil(1979, 5, 27, 7, 32, 0, 0);
  for (std::string text :
       {"1979-05-27T07:32:00Z", "1979-05-27t07:32:00z", "1979-05-27 07:32:00+00:00",
        "1979-05-27T07:32:00-00:00", "1979-05-27T00:32:00-07:00"}) {
    auto v = parseDateTime(text);
    ASSERT_TRUE(v) << text << ": " << v.error().Text();
    EXPECT_EQ(*v, utc) << text;
  }
  // The comparisons above do not show which zone a value carries, so it is checked apart. Seven
  // hours west is -7 * 3600 = -25200 seconds.
  EXPECT_TRUE(parseDateTime("1979-05-27T07:32:00+00:00")->IsUTCZone());
  auto fixed = parseDateTime("1979-05-27T00:32:00-07:00");
  EXPECT_EQ(fixed->OffsetSeconds(), -25200);
  EXPECT_EQ(fixed->FormatRFC3339(), "1979-05-27T00:32:00-07:00");
  // A leap second carries into the next minute.
  EXPECT_EQ(*parseDateTime("1998-12-31T23:59:60Z"), Time::FromCivil(1999, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(parseDateTime("1979-05-27T07:32:00.999999Z")->Nanosecond(), 999999000);

  // A zone of the wrong length is highlighted whole, five bytes for +7:00, while hours or minutes
  // out of range highlight only the sign.
  const LiteralFailure cases[] = {
      {"1979-05-27T07:32:00+7:00", {"invalid date-time timezone", 19, 5}},
      {"1979-05-27T07:32:00Z07", {"extra bytes at the end of the timezone", 20, 2}},
      {"1979-05-27T07:32:00*07:00", {"invalid timezone offset character", 19, 1}},
      {"1979-05-27T07:32:00+07-00", {"expected a : separator", 22, 1}},
      {"1979-05-27T07:32:00+24:00", {"invalid timezone offset hours", 19, 1}},
      {"1979-05-27T07:32:00+07:60", {"invalid timezone offset minutes", 19, 1}},
  };
  for (const auto& c : cases) {
    auto v = parseDateTime(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(FailureOf(v.error(), c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qv::toml
