/*
 * Checks the exact decimal type against expected texts, exponents and errors, from parsing through
 * arithmetic, rounding and comparison to conversion and copying. Most tests walk a table of
 * literals, build the operands with D and compare the printed result. Equality goes by value and
 * ignores the exponent, so where the exponent matters it is checked separately. Many rows sit next
 * to a switch of code path: 64-bit coefficients, 128-bit inline coefficients, the shared big
 * representation, or the longest scaling by a power of ten.
 */
#include "01_vocab/base/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {
namespace {

// Goes through MustParse, so it accepts values that Parse refuses, such as 1e400. A bad literal
// aborts the whole test program instead of failing one test.
Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// lead followed by n copies of fill.
std::string Repeat(std::string_view lead, std::size_t n, char fill) {
  std::string s(lead);
  s.append(n, fill);
  return s;
}

// Equals kMaxInline, the largest coefficient stored without the heap. Adding 1 to it forces the
// big representation, which makes it the pivot of the overflow rows below.
constexpr const char* kMax128 = "170141183460469231731687303715884105727";  // 2^127 - 1
// The smallest magnitude that needs three 64-bit limbs: 0, 0, 1 from the least significant.
constexpr const char* k2Pow128 = "340282366920938463463374607431768211456";

TEST(DecimalTest, ParseKeepsExponentAndPrintsCanonicalText) {
  struct Case {
    const char* in;
    const char* text;
    int32_t exp;
  };
  // The stored exponent is the written one minus the number of fractional digits: 1.5e-3 is 15 x
  // 10^-4, and 007.50 is 750 x 10^-2. Zero keeps its exponent too, but its text is a plain 0
  // without a sign.
  const Case cases[] = {
      {"1.500", "1.5", -3},
      {"-0.0", "0", -1},
      {"100", "100", 0},
      {"1e3", "1000", 3},
      {"1.5e-3", "0.0015", -4},
      {"1E+2", "100", 2},
      {".5", "0.5", -1},
      {"5.", "5", 0},
      {"+7", "7", 0},
      {"007.50", "7.5", -2},
      {"-0.00012345", "-0.00012345", -8},
      {"43125.67", "43125.67", -2},
      {"0e5", "0", 5},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", 0},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890", 0},
      {"-123456789012345678901234567890123456789.5", "-123456789012345678901234567890123456789.5",
       -1},
      {"0.0000000000000000000000000000000000000001", "0.0000000000000000000000000000000000000001",
       -40},
      {"1.2e-5", "0.000012", -6},
  };
  for (const Case& c : cases) {
    Result<Decimal> d = Decimal::Parse(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->String(), c.text) << c.in;
    EXPECT_EQ(d->Exponent(), c.exp) << c.in;
  }
}

TEST(DecimalTest, ParseBoundsMagnitudeAndDigits) {
  // The value 10^40 - 1, the largest integer below the magnitude bound.
  const std::string nines40(40, '9');
  // Accepted at the bounds; each text reads back to the same value.
  const std::string inside[] = {nines40,
                                "-" + nines40 + ".99999999999999999999",
                                "1e39",
                                "9.99e39",
                                "1e-40",
                                "-0." + std::string(39, '0') + "1",
                                "1" + std::string(39, '0'),
                                "1." + std::string(59, '0'),
                                std::string(60, '7') + "e-99",
                                "0e40",
                                "0e-99",
                                "0." + std::string(99, '0'),
                                "1.000000000000000000000000000000000000000000000000000000000"};
  // Sixty sevens with e-99 meet two limits at once: the digit count is at its maximum and the
  // exponent is kMinParseExponent, -40 - 60 + 1 = -99. The value is still about 7.8 x 10^-40,
  // above the smallest magnitude.
  for (const std::string& in : inside) {
    Result<Decimal> d = Decimal::Parse(in);
    ASSERT_TRUE(d) << in << ": " << d.error().Text();
    EXPECT_TRUE(d->WithinParseBounds()) << in;
    // The canonical text drops trailing fractional zeros, so the second value may have another
    // exponent. Only its value has to match.
    Result<Decimal> again = Decimal::Parse(d->String());
    ASSERT_TRUE(again) << in << ": " << again.error().Text();
    EXPECT_EQ(*again, *d) << in;
  }
  // Refused just past them, and far past them (the values that cost
  // milliseconds per operation).
  const std::string outside[] = {"1e40",
                                 "10e39",
                                 "-1" + nines40,
                                 "1" + nines40 + ".5",
                                 "9e-41",
                                 "0.5e-40",
                                 "0." + std::string(40, '0') + "1",
                                 std::string(61, '7') + "e-99",
                                 "1." + std::string(60, '0'),
                                 "0e41",
                                 "0e-100",
                                 "0." + std::string(100, '0'),
                                 "1e99999",
                                 "1e-99999",
                                 "0.0020000e61258",
                                 "1e30152",
                                 "1" + std::string(100000, '0')};
  // Each text breaks a bound, and some isolate a single one. Sixty-one sevens with e-99 have an
  // acceptable magnitude and exponent but one digit too many; 0e41 has no magnitude at all and
  // fails on the exponent of zero alone.
  for (const std::string& in : outside) {
    Result<Decimal> d = Decimal::Parse(in);
    ASSERT_FALSE(d) << "accepted: " << in.substr(0, 60);
    EXPECT_NE(d.error().Text().find("out of range"), std::string::npos) << d.error().Text();
    // One input is over 100000 characters long, so this holds only while the message quotes a long
    // text in part.
    EXPECT_LT(d.error().Text().size(), 120u) << "the message quotes the whole text";
  }
  EXPECT_EQ(Decimal::Parse("1e40").error().Text(),
            "can't convert \"1e40\" to decimal: out of range");
  // Values made in code may go beyond; their text then does not read back.
  for (const std::string& big :
       {std::string("1e40"), std::string("1e-41"), "1." + std::string(59, '0') + "1"}) {
    // The third value is close to 1, but its 61 significant digits cannot be dropped, since the
    // last one is not zero.
    EXPECT_FALSE(D(big).WithinParseBounds()) << big;
  }
  EXPECT_TRUE((D("1.5") * D("0.000000000000000000000000000000000000002")).WithinParseBounds());
  // A long coefficient whose trailing fractional zeros String drops.
  EXPECT_TRUE(D("1." + std::string(80, '0')).WithinParseBounds());
}

TEST(DecimalTest, MustParseTakesLongLiterals) {
  // Constants written in code may be as long as kMaxLiteralDigits, and
  // their texts read back through MustParse.
  const std::string longest[] = {"1e99999",
                                 "-1e99999",
                                 "123e99997",
                                 "1.5e99999",
                                 "1e-100000",
                                 std::string(Decimal::kMaxLiteralDigits, '9') + "e-100000",
                                 std::string(Decimal::kMaxLiteralDigits, '9'),
                                 "0e100000"};
  // The limit counts digits before the point in the expanded number: 123e99997 has 3 + 99997 =
  // 100000, exactly the maximum. Values below one are bounded by the exponent, -100000, and by the
  // length of the coefficient.
  for (const std::string& in : longest) {
    // Failure messages carry only the start of the literal, because some are more than 100000
    // characters long.
    SCOPED_TRACE(in.substr(0, 20));
    Decimal d = D(in);
    EXPECT_EQ(D(d.String()), d);
  }
  EXPECT_EQ(D("1e99999").String().size(), 100000u);
  // Each of these expands to 100001 digits before the point, one more than allowed, although the
  // exponents themselves are within kMaxLiteralExponent.
  for (const char* in : {"1e100000", "10e99999", "123e99998", "1.5e100000"}) {
    // MustParse ends the process on failure, so the call runs in a child process and its error
    // output is matched.
    EXPECT_DEATH(D(in), "can't convert") << in;
  }
}

TEST(DecimalTest, ParseRefusesBadText) {
  const std::string too_many_digits(Decimal::kMaxLiteralDigits + 1, '7');
  // The text with an embedded NUL is built with an explicit length; from a plain C string it would
  // stop at the NUL and become the valid text 1. In 0.1e-100000 the written exponent is within the
  // literal limit, but the fractional digit takes the stored one to -100001.
  const std::string bad[] = {"",
                             " 1",
                             "1 ",
                             "abc",
                             "nan",
                             "NaN",
                             "inf",
                             "-inf",
                             "0x1F",
                             "+-1",
                             "--1",
                             "1.2.3",
                             ".",
                             "-",
                             "+",
                             "1e",
                             "1e+",
                             "e5",
                             "1_000",
                             "1,5",
                             "1e5.5",
                             "1e100001",
                             "1e-100001",
                             "0.1e-100000",
                             "1e99999999999999999999",
                             "\xd9\xa1",
                             std::string("1\0", 2),
                             too_many_digits};
  for (const std::string& text : bad) {
    Result<Decimal> d = Decimal::Parse(text);
    EXPECT_FALSE(d) << "accepted: " << text.substr(0, 40);
  }
  EXPECT_EQ(Decimal::Parse("abc").error().Text(), "can't convert \"abc\" to decimal");
  // Control characters and quotes in the input are escaped in the message.
  EXPECT_EQ(Decimal::Parse("a\"\n").error().Text(), "can't convert \"a\\\"\\n\" to decimal");
}

TEST(DecimalTest, MustParseAbortsOnBadLiteral) {
  EXPECT_DEATH(Decimal::MustParse("1.2.3"), "can't convert");
}

TEST(DecimalTest, ExactArithmetic) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
    int32_t exp;
  };
  // A sum or difference takes the smaller exponent of its operands, and a product takes the sum of
  // both. For example, 4312567 x 12345 = 53238639615 with exponent -2 - 8 = -10 gives
  // 5.3238639615. Zero follows the same rule: 0e50 + 1 has exponent 0.
  const Case cases[] = {
      {"0.1", '+', "0.2", "0.3", -1},
      {"1.50", '+', "1", "2.5", -2},
      {"1", '-', "0.0001", "0.9999", -4},
      {"-5", '-', "-5", "0", 0},
      {"43125.67", '*', "0.00012345", "5.3238639615", -10},
      {"1.5", '*', "-2", "-3", -1},
      {"1e3", '*', "1e-3", "1", 0},
      // Crossing 128 bits and coming back.
      {kMax128, '+', "1", "170141183460469231731687303715884105728", 0},
      {"-170141183460469231731687303715884105728", '+', "1",
       "-170141183460469231731687303715884105727", 0},
      {"170141183460469231731687303715884105728", '-', "1", kMax128, 0},
      {"18446744073709551616", '*', "18446744073709551616", k2Pow128, 0},
      {"99999999999999999999999999999999999999", '*', "99999999999999999999999999999999999999",
       "9999999999999999999999999999999999999800000000000000000000000000000000000001", 0},
      {"0e50", '+', "1", "1", 0},
      {"0e50", '-', "2", "-2", 0},
      // Exponents too far apart to align in 128 bits.
      {"1e-30", '+', "1e30", "1000000000000000000000000000000.000000000000000000000000000001", -30},
      {"-98765432109876543210.123456789", '-', "12345678901234567890123.000000001",
       "-12444444333344444433333.12345679", -9},
  };
  for (const Case& c : cases) {
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    Decimal got;
    switch (c.op) {
      case '+':
        got = a + b;
        EXPECT_EQ(a.Add(b), got);
        // Swapping the operands swaps which one is scaled up to the common exponent, so this also
        // covers the other side of the alignment.
        EXPECT_EQ(b + a, got);
        break;
      case '-':
        got = a - b;
        EXPECT_EQ(a.Sub(b), got);
        // Subtraction must agree with adding the negated operand, including where negation or the
        // sum leaves the inline range.
        EXPECT_EQ(a + b.Neg(), got);
        break;
      default:
        got = a * b;
        EXPECT_EQ(a.Mul(b), got);
        EXPECT_EQ(b * a, got);
        break;
    }
    EXPECT_EQ(got.String(), c.want) << c.a << c.op << c.b;
    // Checked apart from the text because trailing zeros do not show there: 1.50 + 1 prints 2.5
    // but keeps exponent -2.
    EXPECT_EQ(got.Exponent(), c.exp) << c.a << c.op << c.b;
  }

  // The running value goes 0.5, 1.75, 1.00, 3.00. Each compound operator assigns its result back,
  // and the kept fractional zeros vanish only when printed.
  Decimal acc = D("0.5");
  acc += D("1.25");
  acc -= D("0.75");
  acc *= D("3");
  EXPECT_EQ(acc.String(), "3");
  EXPECT_EQ((-D("2.5")).String(), "-2.5");
  EXPECT_EQ(D("-2.5").Abs().String(), "2.5");
  EXPECT_EQ(D("-1e40").Abs().String(), Repeat("1", 40, '0'));
  EXPECT_EQ(D("-1234567890123456789012345678901234567890").Neg().String(),
            "1234567890123456789012345678901234567890");
  EXPECT_EQ(D("1.5").Shift(2).String(), "150");
  EXPECT_EQ(D("1.5").Shift(-3).String(), "0.0015");
}

// Sums and differences around the limits of the 64-bit coefficient path
// (signs, carries, exponent gaps of 18 and 19, coefficients just past 64
// bits) against a 128-bit reference; every case also fits in 128 bits.
TEST(DecimalTest, AddAndSubAcrossCoefficientAndGapLimits) {
  using decimal_internal::Int128;
  const Int128 kMin64 = std::numeric_limits<int64_t>::min();
  const Int128 kMax64 = std::numeric_limits<int64_t>::max();
  // The values kMax64 + 1 and kMin64 - 1 do not fit in 64 bits and so must leave the fast addition
  // path, while kMax64 and kMin64 are the last ones that may stay on it.
  const Int128 coefficients[] = {0,
                                 1,
                                 -1,
                                 7,
                                 -9,
                                 kMax64,
                                 kMin64,
                                 kMin64 + 1,
                                 kMax64 - 1,
                                 kMax64 + 1,
                                 kMin64 - 1,
                                 Int128{1} << 62,
                                 -(Int128{1} << 62),
                                 999999999999999999,
                                 -1000000000000000000};
  // The pairs with 0 give gaps of exactly 18, the largest the fast path handles, and 19, the first
  // it must pass on. The gap filter below pairs -40 only with itself.
  const int32_t exponents[] = {0, -2, -8, 5, -18, -19, 18, 19, -40};
  // Multiplies by ten in a loop instead of using the header's power tables, so that the reference
  // does not depend on the data under test. A count of zero returns the coefficient unchanged.
  auto scaled = [](Int128 c, int32_t by) {
    for (int32_t i = 0; i < by; ++i) c *= 10;
    return c;
  };
  for (const Int128 ca : coefficients) {
    for (const Int128 cb : coefficients) {
      for (const int32_t ea : exponents) {
        for (const int32_t eb : exponents) {
          // Keep the aligned operands within 128 bits: |c| <= 2^63 + 1 and
          // a gap of at most 19.
          if (std::abs(ea - eb) > 19) continue;
          // New takes an int64_t and cannot hold the coefficients just past that range. Every
          // magnitude in the list is at most 2^63 + 1, so one unsigned limb is enough and the sign
          // is passed separately.
          const Decimal a = Decimal::FromLimbs(
              std::vector<uint64_t>{static_cast<uint64_t>(ca < 0 ? -ca : ca)}, ca < 0, ea);
          const Decimal b = Decimal::FromLimbs(
              std::vector<uint64_t>{static_cast<uint64_t>(cb < 0 ? -cb : cb)}, cb < 0, eb);
          // Both operands are brought to the smaller exponent, so at least one is multiplied by
          // 10^0. The other reaches at most about 9.2 x 10^37, which leaves room for the sum below
          // 2^127.
          const int32_t e = std::min(ea, eb);
          const Int128 x = scaled(ca, ea - e);
          const Int128 y = scaled(cb, eb - e);
          const Decimal sum = a + b;
          // Subtraction negates b first. With b at kMin64 the negated coefficient is 2^63, which
          // no longer fits in 64 bits, so the operation takes the wide path even though both
          // inputs fit.
          const Decimal difference = a - b;
          // A lambda, so that the two strings are built only when an expectation fails and not for
          // each of the many combinations.
          const auto text = [&] { return a.String() + " and " + b.String(); };
          // Compares the stored coefficient itself; comparing decimals by value would accept a
          // result with a different coefficient and exponent.
          EXPECT_EQ(sum.Coefficient128(), std::optional<Int128>(x + y)) << text();
          EXPECT_EQ(sum.Exponent(), e) << text();
          EXPECT_EQ(difference.Coefficient128(), std::optional<Int128>(x - y)) << text();
          EXPECT_EQ(difference.Exponent(), e) << text();
        }
      }
    }
  }
}

TEST(DecimalTest, DivisionRoundsHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    int32_t places;
    const char* want;
  };
  // Rounding looks at the first dropped part: 0.00000000000000025 is 2.5 units of 10^-16 and
  // becomes 3 units. With places -1 the unit is ten, so 25 is 2.5 units and gives 30. In the row
  // 2^126 / (2^127 - 1) the quotient is barely above one half, and twice the remainder is 2^127,
  // one past the inline maximum, so a half test by doubling must not overflow.
  const Case cases[] = {
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 16, "-0.6666666666666667"},
      {"2", "-3", 16, "-0.6666666666666667"},
      {"-2", "-3", 16, "0.6666666666666667"},
      {"6", "2", 16, "3"},
      // Halves at the 16th place go away from zero, never to even.
      {"0.00000000000000005", "1", 16, "0.0000000000000001"},
      {"-0.00000000000000005", "1", 16, "-0.0000000000000001"},
      {"0.00000000000000025", "1", 16, "0.0000000000000003"},
      {"0.000000000000000049999", "1", 16, "0"},
      {"43125.67", "0.00012345", 16, "349337140.5427298501417578"},
      {"10000000000000000000000000000000000000000", "3", 16,
       "3333333333333333333333333333333333333333.3333333333333333"},
      {"1", "10000000000000000000000000000000000000000", 16, "0"},
      {"1", "20000000000000000", 16, "0.0000000000000001"},
      {"1e-100000", "1e99999", 16, "0"},
      {"85070591730234615865843651857942052864", kMax128, 0, "1"},  // 2^126 / (2^127 - 1)
      {"1", "3", 2, "0.33"},
      {"2", "3", 0, "1"},
      {"25", "1", -1, "30"},
      {"-25", "1", -1, "-30"},
  };
  for (const Case& c : cases) {
    Result<Decimal> q = D(c.a).DivRound(D(c.b), c.places);
    ASSERT_TRUE(q) << c.a << "/" << c.b;
    EXPECT_EQ(q->String(), c.want) << c.a << "/" << c.b;
    // The exponent is fixed by places even for an exact quotient: 6 / 2 is stored with exponent
    // -16 and only prints as 3.
    EXPECT_EQ(q->Exponent(), -c.places) << c.a << "/" << c.b;
    if (c.places == kDivisionPrecision) {
      EXPECT_EQ(*D(c.a).Div(D(c.b)), *q);
    }
  }
  // A zero divisor must be recognised whatever exponent or sign it was written with.
  for (const char* zero : {"0", "0.000", "-0e7"}) {
    Result<Decimal> q = D("5").Div(D(zero));
    ASSERT_FALSE(q);
    // Callers can tell this error apart by comparing it with the shared constant, so the test
    // checks the error object as well as its text.
    EXPECT_EQ(q.error(), ErrDivideByZero);
    EXPECT_EQ(q.error().Text(), "cannot divide by 0");
  }
}

TEST(DecimalTest, Rounding) {
  struct Case {
    const char* value;
    int32_t places;
    const char* round;
    const char* floor;
    const char* ceil;
    const char* truncate;
  };
  // The four modes differ by sign and by any non-zero remainder. At two places -1.235 gives -1.24
  // for half away from zero and for floor, but -1.23 for ceiling and truncation. A tiny positive
  // value still lifts the ceiling to 1, and a tiny negative one lowers the floor to -1. The last
  // row rounds exactly half of 10^46, a unit beyond the table of powers that fit in 128 bits.
  const Case cases[] = {
      {"1.235", 2, "1.24", "1.23", "1.24", "1.23"},
      {"-1.235", 2, "-1.24", "-1.24", "-1.23", "-1.23"},
      {"1.225", 2, "1.23", "1.22", "1.23", "1.22"},
      {"-0.5", 0, "-1", "-1", "0", "0"},
      {"0.4", 0, "0", "0", "1", "0"},
      {"1234.5", -2, "1200", "1200", "1300", "1200"},
      {"1250", -2, "1300", "1200", "1300", "1200"},
      {"0.0000000000000000000000000000000000000000001", 0, "0", "0", "1", "0"},
      {"-0.0000000000000000000000000000000000000000001", 0, "0", "-1", "0", "0"},
      {"123456789012345678901234567890123456789012.55", 1,
       "123456789012345678901234567890123456789012.6",
       "123456789012345678901234567890123456789012.5",
       "123456789012345678901234567890123456789012.6",
       "123456789012345678901234567890123456789012.5"},
      {"-123456789012345678901234567890123456789012.55", 1,
       "-123456789012345678901234567890123456789012.6",
       "-123456789012345678901234567890123456789012.6",
       "-123456789012345678901234567890123456789012.5",
       "-123456789012345678901234567890123456789012.5"},
      {"5000000000000000000000000000000000000000000000", -46,
       "10000000000000000000000000000000000000000000000", "0",
       "10000000000000000000000000000000000000000000000", "0"},
  };
  for (const Case& c : cases) {
    const Decimal v = D(c.value);
    EXPECT_EQ(v.Round(c.places).String(), c.round) << c.value;
    EXPECT_EQ(v.RoundFloor(c.places).String(), c.floor) << c.value;
    EXPECT_EQ(v.RoundCeil(c.places).String(), c.ceil) << c.value;
    EXPECT_EQ(v.Truncate(c.places).String(), c.truncate) << c.value;
    // Holds for negative places as well: 1250 rounded at -2 is 13 x 10^2, with exponent 2. Every
    // value in the table has more fractional digits than its places, so none comes back unchanged.
    EXPECT_EQ(v.Round(c.places).Exponent(), -c.places) << c.value;
  }
  EXPECT_EQ(D("1.23456").Round(2).Exponent(), -2);
  // Fewer fractional digits than asked for: unchanged, exponent included.
  EXPECT_EQ(D("1.5").Round(3).Exponent(), -1);
  EXPECT_EQ(D("-2.5").Floor().String(), "-3");
  EXPECT_EQ(D("-2.5").Ceil().String(), "-2");
  EXPECT_EQ(D("2.1").Ceil().String(), "3");
  // A positive exponent leaves nothing to round away, so the value keeps its exponent and is not
  // rewritten as 1000 with exponent 0.
  EXPECT_EQ(D("1e3").Floor().Exponent(), 3);
}

// Appended text is String's, on both of its paths (a 64-bit coefficient
// and the others).
TEST(DecimalTest, AppendStringWritesString) {
  // The list includes both ends of the 64-bit range. The magnitude of -9223372036854775808 does
  // not fit in a signed 64-bit integer, so printing it needs more care than negating it in that
  // type.
  for (const char* v :
       {"0", "-0.000", "1.10", "-7", "0.000001", "99999999999999999999",
        "123456789012345678901234567890.123456789", "-0.000000000000000000000000001", "1e3",
        "9223372036854775807", "-9223372036854775808", "18446744073709551616"}) {
    const Decimal d = D(v);
    // Starts with existing text so that overwriting the string, instead of appending to it, would
    // be noticed.
    std::string out = "x";
    d.AppendString(out);
    EXPECT_EQ(out, "x" + d.String()) << v;
  }
}

TEST(DecimalTest, StringFixedRoundsAndPads) {
  const std::pair<const char*, int32_t> in[] = {
      {"1.5", 3}, {"1.005", 2}, {"-0.001", 2}, {"100", 2},        {"1234", -2},
      {"1e3", 1}, {"0.5", 0},   {"-1.5", 0},   {"0.00012345", 6}, {"-7", 1}};
  // Matched with the inputs by index, so both lists must keep the same order and length. 1.005 is
  // an exact half here and becomes 1.01, and -0.001 rounds to a zero that shows no minus sign.
  const char* want[] = {"1.500",  "1.01", "0.00", "100.00",   "1200",
                        "1000.0", "1",    "-2",   "0.000123", "-7.0"};
  for (std::size_t i = 0; i < std::size(in); ++i) {
    EXPECT_EQ(D(in[i].first).StringFixed(in[i].second), want[i]) << in[i].first;
  }
}

TEST(DecimalTest, ComparesAndHashesByValue) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  };
  const std::string nines40(40, '9');
  // The same value as 1e99999, but held as a 100000-digit coefficient with exponent 0. The table
  // stores only pointers into these strings, so they must be declared before it and outlive it.
  const std::string zeros = "1" + std::string(99999, '0');
  const std::string zeros7 = "0.007" + std::string(99990, '0');
  const Case cases[] = {
      {"1.5", "1.50", 0},
      {"1", "1e0", 0},
      {"0", "-0.00", 0},
      {"100", "1e2", 0},
      {"100000000000000000000000000000000000000000", "1e41", 0},
      {"1e41", "100000000000000000000000000000000000000000.000", 0},
      {"-1", "1", -1},
      {"1e40", nines40.c_str(), 1},
      {"1e-40", "0", 1},
      {"-1e-40", "0", -1},
      {"1e38", "1", 1},
      {"1e39", "5", 1},
      {"-1e39", "-5", -1},
      {"5", "1e39", -1},
      {"1e99999", "1e99998", 1},
      {"-1e99999", "1e-100000", -1},
      {"43125.67", "43125.670001", -1},
      {"0.00012345", "0.0001234", 1},
      {"170141183460469231731687303715884105728", kMax128, 1},
      // Long runs of trailing zeros in a big coefficient.
      {zeros.c_str(), "1e99999", 0},
      {zeros7.c_str(), "7e-3", 0},
      {"123456789012345678901234567890e40", "1234567890123456789012345678900000e36", 0},
  };
  // 1e38 against 1 can still be scaled inline, since 10^38 is the last power in the table. At 1e39
  // against 5 the gap is 39, so signs and the larger exponent decide; for -1e39 against -5 that
  // answer has to be reversed. 43125.67 against 43125.670001 scales to 43125670000 against
  // 43125670001.
  for (const Case& c : cases) {
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    EXPECT_EQ(a.Cmp(b), c.cmp) << c.a << " vs " << c.b;
    // Reversing the operands must flip the sign, which exercises the scaling of either side.
    EXPECT_EQ(b.Cmp(a), -c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.cmp == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a < b, c.cmp < 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a >= b, c.cmp >= 0) << c.a << " vs " << c.b;
    if (c.cmp == 0) {
      // Unordered containers need equal keys to hash alike, so the hash cannot depend on how many
      // trailing zeros a coefficient carries.
      EXPECT_EQ(a.Hash(), b.Hash()) << c.a << " vs " << c.b;
    }
  }
  // Four insertions collapse to two elements, because the first three are the same value.
  std::unordered_set<Decimal> set = {D("1.5"), D("1.50"), D("15e-1"), D("2")};
  EXPECT_EQ(set.size(), 2u);
  // Both have the coefficient 15 and differ only in the exponent, so a hash of the coefficient
  // alone would fail here.
  EXPECT_NE(D("1.5").Hash(), D("15").Hash());
}

TEST(DecimalTest, Inspection) {
  EXPECT_EQ(D("-1.5").Sign(), -1);
  EXPECT_EQ(D("0.000").Sign(), 0);
  EXPECT_TRUE(D("-0.0").IsZero());
  EXPECT_TRUE(D("1e-40").IsPositive());
  EXPECT_TRUE(D(Repeat("-", 45, '1')).IsNegative());
  // Counts the stored digits of 1500, trailing zeros included, not those of the printed 1.5.
  EXPECT_EQ(D("1.500").NumDigits(), 4);
  EXPECT_EQ(D("0").NumDigits(), 1);
  EXPECT_EQ(D(kMax128).NumDigits(), 39);
  EXPECT_EQ(D(std::string(60, '9')).NumDigits(), 60);
  EXPECT_EQ(D(Repeat("1", 60, '0')).NumDigits(), 61);

  // Being an integer depends on the value, not on the exponent: 1.000 has exponent -3 and still
  // counts.
  for (const char* integer :
       {"5", "1.000", "1e3", "0.0", "100000000000000000000000000000000000000000000000000.000"}) {
    EXPECT_TRUE(D(integer).IsInteger()) << integer;
  }
  for (const char* fraction :
       {"1.5", "1e-40", "100000000000000000000000000000000000000000000000000.001"}) {
    EXPECT_FALSE(D(fraction).IsInteger()) << fraction;
  }

  EXPECT_EQ(*D("-12.9").ToInt64(), -12);
  // The fraction is dropped before the range check, so a value slightly above the int64_t maximum
  // still converts. The next whole number, 9223372036854775808, does not.
  EXPECT_EQ(*D("9223372036854775807.9").ToInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*D("-9223372036854775808").ToInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*D("1.5e3").ToInt64(), 1500);
  EXPECT_FALSE(D("9223372036854775808").ToInt64());
  EXPECT_FALSE(D("1e19").ToInt64());
  EXPECT_FALSE(D("1e50").ToInt64());

  EXPECT_EQ(D("0.1").ToDouble(), 0.1);
  EXPECT_EQ(D("43125.67").ToDouble(), 43125.67);
  EXPECT_EQ(D("-0.00012345").ToDouble(), -0.00012345);
  EXPECT_EQ(D("123456789012345678901234567890").ToDouble(), 1.2345678901234568e29);
  EXPECT_EQ(D("1.7976931348623157e308").ToDouble(), std::numeric_limits<double>::max());
  EXPECT_EQ(D(Repeat("-1", 50, '0')).ToDouble(), -1e50);
  // Decimals reach far beyond the double range, so conversion saturates: too large gives an
  // infinity with the sign kept, and too small gives zero.
  EXPECT_EQ(D("1e400").ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("-1e400").ToDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("1e-400").ToDouble(), 0.0);
}

TEST(DecimalTest, CoefficientLimbsRoundTrip) {
  using decimal_internal::Int128;
  // The coefficient keeps the trailing zeros as written, so this is -1500 and not -15.
  EXPECT_EQ(D("-1.500").Coefficient128(), std::optional<Int128>(-1500));
  EXPECT_TRUE(D(kMax128).Coefficient128());
  EXPECT_FALSE(D(k2Pow128).Coefficient128());

  struct Case {
    std::vector<uint64_t> limbs;
    bool negative;
    int32_t exponent;
    const char* want;
    bool fits;  // in 128 bits
  };
  // Limbs run from the least significant. {7, 0, 0, 0, 5} means 5 x 2^256 + 7, and exponent 2
  // multiplies that by 100. High zero limbs carry no value, so {0, 0, 1, 0, 0} is just 2^128, and
  // an all-zero magnitude is zero even when marked negative.
  const Case cases[] = {
      {{}, false, 0, "0", true},
      {{0, 0, 0}, true, -3, "0", true},
      {{1500}, true, -3, "-1.5", true},
      {{~uint64_t{0}, ~uint64_t{0} >> 1}, false, 0, kMax128, true},
      {{0, 0, 1}, false, 0, k2Pow128, false},
      {{0, 0, 1, 0, 0}, true, -39, "-0.340282366920938463463374607431768211456", false},
      {{7, 0, 0, 0, 5},
       false,
       2,
       "57896044618658097711785492504343953926634992332820282019728792003956564819968700",
       false},
  };
  for (const Case& c : cases) {
    const Decimal d = Decimal::FromLimbs(c.limbs, c.negative, c.exponent);
    EXPECT_EQ(d, D(c.want)) << c.want;
    EXPECT_EQ(d.String(), D(c.want).String());
    EXPECT_EQ(d.Coefficient128().has_value(), c.fits) << c.want;
    // And back to the limbs, without their leading zeros.
    std::vector<uint64_t> limbs = c.limbs;
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    // An empty span asks only for the number of limbs, which lets a caller size its buffer first.
    EXPECT_EQ(d.CoefficientLimbs({}), limbs.size()) << c.want;
    // One slot more than needed, filled with a marker value. The returned count must leave the
    // spare slot out, and the resize below drops it before the limbs are compared.
    std::vector<uint64_t> back(limbs.size() + 1, 42);
    EXPECT_EQ(d.CoefficientLimbs(back), limbs.size());
    back.resize(limbs.size());
    EXPECT_EQ(back, limbs) << c.want;
  }
  // Too little room: nothing written.
  uint64_t one = 42;
  // The full count is returned even when the buffer is too small, so the caller can tell that
  // nothing was stored and how much room is needed.
  EXPECT_EQ(D(k2Pow128).CoefficientLimbs(std::span<uint64_t>(&one, 1)), 3u);
  EXPECT_EQ(one, 42u);
}

TEST(DecimalTest, FromDoubleUsesShortestText) {
  const std::pair<double, const char*> cases[] = {{0.1, "0.1"},
                                                  {43125.67, "43125.67"},
                                                  {-0.00012345, "-0.00012345"},
                                                  {1e22, "10000000000000000000000"},
                                                  {-0.0, "0"},
                                                  {100.0, "100"},
                                                  {123456789.125, "123456789.125"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Decimal::FromDouble(value).String(), text) << value;
    // For -0.0 the decimal has no signed zero and gives back 0.0; the check still passes because
    // the two compare equal as doubles.
    EXPECT_EQ(Decimal::FromDouble(value).ToDouble(), value) << value;
  }
  // The smallest positive double lies far below Parse's lower bound of 10^-40, so this conversion
  // must not be limited by those bounds.
  EXPECT_EQ(Decimal::FromDouble(5e-324).ToDouble(), 5e-324);
  // The unchecked conversion turns these into zero without a report, so a caller that must notice
  // them has to use the checked one.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Decimal::FromDoubleChecked(bad));
    EXPECT_TRUE(Decimal::FromDouble(bad).IsZero());
  }
  EXPECT_EQ(Decimal::FromDoubleChecked(std::nan("")).error().Text(),
            "can't convert nan to decimal");
  EXPECT_EQ(Decimal::FromInt(-42).String(), "-42");
  EXPECT_EQ(Decimal::New(15, -1).String(), "1.5");
  EXPECT_EQ(Decimal::New(std::numeric_limits<int64_t>::min(), -2).String(),
            "-92233720368547758.08");
  EXPECT_EQ(Decimal::New(-5, -40).String(), "-0.0000000000000000000000000000000000000005");
  EXPECT_EQ(Decimal::New(12, -41).String(), "0.00000000000000000000000000000000000000012");
  // Negating the int64_t minimum would overflow in 64 bits; the inline coefficient has 128, so the
  // result is exact.
  EXPECT_EQ(Decimal::New(std::numeric_limits<int64_t>::min(), 0).Neg().String(),
            "9223372036854775808");
  EXPECT_TRUE(Decimal().IsZero());
}

TEST(DecimalTest, FormatsThroughFmtAndStreams) {
  // The width and alignment are handled by the string formatter that Decimal's formatter derives
  // from, here padding -2 on the left to six characters.
  EXPECT_EQ(fmt::format("{}|{:>6}", D("1.500"), D("-2")), "1.5|    -2");
  std::ostringstream out;
  out << D("0.00012345");
  EXPECT_EQ(out.str(), "0.00012345");
}

TEST(DecimalTest, LargeValuesCopyAndMoveSafely) {
  const Decimal big = D("123456789012345678901234567890123456789012345");
  // The 45-digit coefficient does not fit inline, so all eight elements refer to one shared,
  // counted representation. Each assignment below has to adjust that count correctly, or a later
  // read would touch freed memory.
  std::vector<Decimal> copies(8, big);
  Decimal moved = std::move(copies[0]);
  copies[1] = copies[2];
  // Replaces a shared coefficient with an inline one: this element gives up its reference, and the
  // other copies must stay intact.
  copies[2] = D("1");
  copies[3] = std::move(copies[4]);
  Decimal& self = copies[5];
  // Self-assignment works because copy assignment retains the source before releasing its own
  // coefficient. In the reverse order, an object holding the last reference would free what it is
  // about to copy.
  copies[5] = self;
  // Elements 0 and 4 are left out because they were moved from: their pointer to the big
  // coefficient is gone, so they no longer hold the original value.
  for (const Decimal* d : {&moved, &copies[1], &copies[3], &copies[5], &copies[7]}) {
    EXPECT_EQ(d->String(), "123456789012345678901234567890123456789012345");
  }
  EXPECT_EQ(copies[2].String(), "1");
}

}  // namespace
}  // namespace qv
