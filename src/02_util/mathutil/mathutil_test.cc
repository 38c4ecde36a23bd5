/*
 * Runs the decimal helpers over tables of worked values, comparing results mostly as canonical
 * text. Where the stored scale matters, the exponent is checked too, since equal decimals can
 * differ in it. Inputs without a usable quotient, such as a zero step or a change of -100 per
 * cent, have their own rows.
 */
#include "02_util/mathutil/mathutil.h"

#include <gtest/gtest.h>

namespace qv::mathutil {
namespace {

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

TEST(MathutilTest, RecreateDecimalDropsSurplusDigits) {
  struct Case {
    const char* in;
    const char* text;
    // The power of ten of the result: 1.5 is 15 times 10^-1, so its exponent is -1.
    int32_t exp;
  };
  const Case cases[] = {
      {"1.500", "1.5", -1},
      {"0", "0", 0},
      {"0.000", "0", 0},
      {"-2.000", "-2", 0},
      {"1e3", "1000", 0},
      {"0.00012345", "0.00012345", -8},
      {"100", "100", 0},
      {"3.3333333333333333", "3.3333333333333333", -16},
      {"123456789012345678901234567890123456789012.5000000",
       "123456789012345678901234567890123456789012.5", -1},
  };
  for (const Case& c : cases) {
    const Decimal r = RecreateDecimal(D(c.in));
    EXPECT_EQ(r, D(c.in)) << c.in;
    EXPECT_EQ(r.String(), c.text) << c.in;
    EXPECT_EQ(r.Exponent(), c.exp) << c.in;
    // Same result as reading its canonical text back.
    EXPECT_EQ(r.Exponent(), D(D(c.in).String()).Exponent()) << c.in;
  }
  // Values beyond what the parser accepts keep their value, not zero.
  const Decimal tiny = Decimal::New(1500, -100003);
  EXPECT_EQ(RecreateDecimal(tiny), tiny);
  // 1500 times 10^-100003 equals 15 times 10^-100001. The search by halves starts with 0 to 100003
  // digits and settles on 100001, the fewest that keep the value.
  EXPECT_EQ(RecreateDecimal(tiny).Exponent(), -100001);
  const Decimal huge = Decimal::New(5, 100001);
  EXPECT_EQ(RecreateDecimal(huge), huge);
  // A positive exponent takes the other path: adding a zero of exponent 0 writes the value out in
  // full at exponent 0.
  EXPECT_EQ(RecreateDecimal(huge).Exponent(), 0);
}

TEST(MathutilTest, RoundStep) {
  struct Case {
    const char* value;
    const char* step;
    bool floor;
    const char* want;
  };
  const Case cases[] = {
      {"1.23456", "0.01", true, "1.23"},
      {"1.23456", "0.01", false, "1.23"},
      {"1.235", "0.01", false, "1.24"},
      {"-1.235", "0.01", true, "-1.24"},
      {"-1.235", "0.01", false, "-1.24"},
      {"7", "5", false, "5"},
      {"7", "5", true, "5"},
      {"7.5", "5", false, "10"},
      {"0.00012345", "0.0001", true, "0.0001"},
      {"43125.678", "0.5", false, "43125.5"},
      // A zero step leaves the value alone.
      {"1.23456", "0", false, "1.23456"},
      {"1.23456", "0.00", true, "1.23456"},
  };
  for (const Case& c : cases) {
    // For example, 7 / 5 is 1.4, which rounds to 1 step and gives 5, while 7.5 / 5 is 1.5, which
    // rounds to 2 steps and gives 10. With -1.235 and 0.01 the quotient is -123.5, and both modes
    // go to -124.
    EXPECT_EQ(RoundStep(D(c.value), D(c.step), c.floor).String(), c.want)
        << c.value << " step " << c.step << (c.floor ? " floor" : "");
  }
}

TEST(MathutilTest, SafeDiv) {
  EXPECT_EQ(SafeDiv(D("1"), D("3"))->String(), "0.3333333333333333");
  // The 16th digit is rounded, not cut: 2/3 ends in 7, while 1/3 above ends in 3.
  EXPECT_EQ(SafeDiv(D("2"), D("3"))->String(), "0.6666666666666667");
  Result<Decimal> zero = SafeDiv(D("5"), D("0"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ErrDivideByZero);
  EXPECT_EQ(zero.error().Text(), "cannot divide by 0");
  // The failed Result holds no number, so the fallback passed here is what comes back.
  EXPECT_TRUE(zero.value_or(Decimal()).IsZero());
}

TEST(MathutilTest, PercentConversions) {
  struct Case {
    const char* value;
    const char* percent;
    const char* orig;
    const char* change;
  };
  const Case cases[] = {
      {"110", "10", "100", "10"},
      {"90", "-10", "100", "-10"},
      {"110", "0", "110", "0"},
      {"0", "10", "0", "0"},
      {"0", "-100", "0", "0"},
      {"150", "200", "50", "100"},
      {"100", "50", "66.6666666666666700", "33.33333333333333"},
      // No value before a -100 per cent change: treated as no change.
      {"5", "-100", "5", "0"},
  };
  for (const Case& c : cases) {
    // 110 at 10 per cent is 110 / 110 * 100 = 100. For 100 at 50, the quotient 100 / 150 is
    // rounded to 0.6666666666666667 before the multiplication, giving 66.66666666666667. Expected
    // values are parsed and printed too, so trailing zeros in the table do not count.
    EXPECT_EQ(OrigBeforePercent(D(c.value), D(c.percent)).String(), D(c.orig).String())
        << c.value << " " << c.percent;
    // The change is value minus original, so it carries that rounding: 100 - 66.66666666666667 =
    // 33.33333333333333.
    EXPECT_EQ(PercentToUnitChange(D(c.value), D(c.percent)).String(), D(c.change).String())
        << c.value << " " << c.percent;
  }
}

}  // namespace
}  // namespace qv::mathutil
