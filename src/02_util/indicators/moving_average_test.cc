/*
 * Tests the five moving averages through the common MA interface and, where an object offers more,
 * through its own type. The early tests fix keywords, accepted lengths, value counts and the order
 * of checks; the table of values then fixes exact results as text. The last tests compare the fast
 * paths, stepped weights and integer smoothing, with plain decimal arithmetic that follows the
 * definition. Inputs are fixed or come from a seeded generator, so a failure repeats on the next
 * run.
 */
#include "02_util/indicators/moving_average.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "02_util/indicators/errors.h"
#include "02_util/indicators/fixture.h"

namespace qv::indicators {
namespace {

using fixture::D;
using fixture::Prices;
using fixture::Series;

TEST(MATypeTest, Keywords) {
  const std::pair<MAType, std::string_view> known[] = {
      {MAType::kDoubleExponential, "double-exponential"},
      {MAType::kExponential, "exponential"},
      {MAType::kHull, "hull"},
      {MAType::kSimple, "simple"},
      {MAType::kWeighted, "weighted"},
  };
  for (const auto& [type, text] : known) {
    EXPECT_EQ(Text(type).value_or(""), text);
    // MAType{} is 0, which names no kind, so it cannot equal an expected type when parsing fails.
    EXPECT_EQ(ParseMAType(text).value_or(MAType{}), type) << text;
  }
  for (int bad : {0, 6, -1}) {
    Result<std::string_view> text = Text(static_cast<MAType>(bad));
    ASSERT_FALSE(text) << bad;
    EXPECT_EQ(text.error(), ErrInvalidMovingAverage);
  }
  // Near misses in case, blanks, abbreviation and hyphen: matching is exact and nothing is
  // trimmed.
  for (std::string_view bad : {"Simple", "", " simple", "sma", "double exponential"}) {
    Result<MAType> type = ParseMAType(bad);
    ASSERT_FALSE(type) << bad;
    EXPECT_EQ(type.error(), ErrInvalidMovingAverage);
    EXPECT_EQ(type.error().Text(), "invalid moving average");
  }
}

TEST(MovingAverageTest, LengthsAndCounts) {
  struct Case {
    MAType type;
    int64_t length;
    int64_t count;  // 0: refused with ErrInvalidLength
  };
  // Lengths above kMax / 2 are refused for all kinds, because 2 x length - 1 must fit in int64_t.
  // The exponential kinds stop much earlier, at 2^26.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {MAType::kSimple, 1, 1},
      {MAType::kSimple, 20, 20},
      {MAType::kWeighted, 7, 7},
      {MAType::kExponential, 1, 1},
      {MAType::kExponential, 2, 3},
      {MAType::kExponential, 26, 51},
      {MAType::kDoubleExponential, 3, 5},
      {MAType::kHull, 2, 2},
      {MAType::kHull, 4, 5},
      {MAType::kHull, 9, 11},
      {MAType::kHull, 10, 12},
      {MAType::kSimple, 0, 0},
      {MAType::kWeighted, -2, 0},
      {MAType::kExponential, 0, 0},
      {MAType::kDoubleExponential, -1, 0},
      // No half-length average exists for a Hull length of 1.
      {MAType::kHull, 1, 0},
      {MAType::kHull, 0, 0},
      // Value counts that would not fit in 64 bits, exact results whose
      // exponent would not fit in 32.
      {MAType::kExponential, kMax / 2 + 1, 0},
      {MAType::kExponential, (int64_t{1} << 26) + 1, 0},
      {MAType::kDoubleExponential, int64_t{1} << 40, 0},
      {MAType::kSimple, int64_t{1} << 40, int64_t{1} << 40},
      {MAType::kSimple, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Text(c.type).value_or("?") << " " << c.length);
    // Construction stores the length and allocates nothing per value, so a simple average of
    // length 2^40 costs no more than one of length 1.
    Result<std::shared_ptr<const MA>> ma = NewMA(c.type, c.length);
    // 0 can serve as the mark for a refusal because an accepted object needs at least one value.
    if (c.count == 0) {
      ASSERT_FALSE(ma);
      EXPECT_EQ(ma.error(), ErrInvalidLength);
      EXPECT_EQ(ma.error().Text(), "invalid length");
      continue;
    }
    ASSERT_TRUE(ma);
    // A Hull average of length 10 has root floor(sqrt(10)) = 3 and so needs 10 + 3 - 1 = 12
    // values.
    EXPECT_EQ((*ma)->Count(), c.count);
  }
  Result<std::shared_ptr<const MA>> unknown = NewMA(static_cast<MAType>(6), 10);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrInvalidMovingAverage);
  // The type is checked before the length.
  EXPECT_EQ(NewMA(static_cast<MAType>(0), 0).error(), ErrInvalidMovingAverage);

  // The constructors themselves give the same answers.
  EXPECT_EQ(NewSMA(0).error(), ErrInvalidLength);
  EXPECT_EQ(NewHMA(1).error(), ErrInvalidLength);
  EXPECT_EQ(NewDEMA(3)->ema().sma().length(), 3);
  EXPECT_TRUE(NewHMA(4)->wma().valid());
}

TEST(MovingAverageTest, InvalidObjectsAndDataSizes) {
  const std::vector<Decimal> v = Series("1 2 3 4 5 6 7 8 9 10 11 12");
  const std::span<const Decimal> all(v);
  // Invalid objects: counted as 0 and refused first, whatever the list.
  const SMA sma;
  const WMA wma;
  const EMA ema;
  const DEMA dema;
  const HMA hma;
  for (const MA* ma : std::initializer_list<const MA*>{&sma, &wma, &ema, &dema, &hma}) {
    EXPECT_EQ(ma->Count(), 0);
    // n = 0 is the telling case: it equals Count(), so the size check alone would let it through.
    for (std::size_t n : {0, 1, 5}) EXPECT_EQ(ma->Calc(all.first(n)).error(), ErrInvalidIndicator);
  }
  // CalcNext takes no list, so validity is its one check; without it the zero multiplier and rest
  // of a default EMA would give 0 as if it were a result.
  EXPECT_EQ(ema.CalcNext(D("1"), D("2")).error(), ErrInvalidIndicator);

  // One value more or fewer than Count.
  for (MAType type : {MAType::kSimple, MAType::kWeighted, MAType::kExponential,
                      MAType::kDoubleExponential, MAType::kHull}) {
    const std::shared_ptr<const MA> ma = *NewMA(type, 4);
    // For length 4 the counts are 4 (simple, weighted), 7 (both exponential kinds) and 5 (Hull),
    // so count + 1 stays within the 12 values at hand.
    const std::size_t count = static_cast<std::size_t>(ma->Count());
    SCOPED_TRACE(Text(type).value_or("?"));
    EXPECT_TRUE(ma->Calc(all.first(count)));
    Result<Decimal> fewer = ma->Calc(all.first(count - 1));
    ASSERT_FALSE(fewer);
    EXPECT_EQ(fewer.error(), ErrInvalidDataSize);
    EXPECT_EQ(fewer.error().Text(), "invalid data size");
    EXPECT_EQ(ma->Calc(all.first(count + 1)).error(), ErrInvalidDataSize);
  }
}

TEST(MovingAverageTest, Values) {
  struct Case {
    MAType type;
    int64_t length;
    std::vector<Decimal> values;
    const char* want;
  };
  const std::vector<Decimal> p = Prices();
  auto first = [&](std::size_t n) { return std::vector<Decimal>(p.begin(), p.begin() + n); };
  // Twelve values cover the longest constant case, the Hull average of length 9, which takes 11.
  const std::vector<Decimal> sevens(12, D("7"));
  // Hull, length 4, over 1 3 2 5 4: the window 1 3 2 5 gives 2 x 4 - 3.3 = 4.7 and the window 3 2
  // 5 4 gives about 2 x 4.3333 - 3.8 = 4.8667; weighted 1/3 and 2/3 they make 4.8111. Double
  // exponential, length 3, over 10 11 12.5 11 13: the multiplier is 0.5, the averages run 11.1667,
  // 11.0833, 12.0417, and smoothing those gives 11.1667, 11.125, 11.5833.
  const Case cases[] = {
      // Length 1 gives the value as it is.
      {MAType::kSimple, 1, Series("-3.25"), "-3.25"},
      {MAType::kWeighted, 1, Series("-3.25"), "-3.25"},
      {MAType::kExponential, 1, Series("-3.25"), "-3.25"},
      {MAType::kDoubleExponential, 1, Series("-3.25"), "-3.25"},
      {MAType::kSimple, 3, Series("1 2 4"), "2.3333333333333333"},
      // 3 x 0.3333333333333333 + 6 x 0.6666666666666667: each weight rounded.
      {MAType::kWeighted, 2, Series("3 6"), "5.0000000000000001"},
      {MAType::kWeighted, 5, first(5), "103.083333333333333285"},
      // (1 + 2) / 2 = 1.5, then 4 x 0.6666666666666667 + 1.5 x 0.3333333333333333.
      {MAType::kExponential, 2, Series("1 2 4"), "3.16666666666666675"},
      {MAType::kExponential, 3, Series("10 11 12.5 11 13"), "12.041666666666666675"},
      // The products are never rounded: 11 steps of 16 places each.
      {MAType::kExponential, 12, first(23),
       "104.58426317387148035628898365399862062812117546173674030406547468198171071371322618942"
       "22798924008436918476261111937105292541353586116583017258000195021567453074851303929283"
       "24168434712479761770496"},
      {MAType::kDoubleExponential, 3, Series("10 11 12.5 11 13"), "11.58333333333333335"},
      {MAType::kDoubleExponential, 4, first(7), "102.541"},
      {MAType::kHull, 4, Series("1 3 2 5 4"), "4.81111111111111113888888888888888"},
      {MAType::kHull, 9, first(11), "103.7999999999999998975"},
      {MAType::kHull, 10, first(12), "103.8070707070707068580050505050504975"},
      // Constant series.
      {MAType::kSimple, 7, std::vector<Decimal>(sevens.begin(), sevens.begin() + 7), "7"},
      {MAType::kWeighted, 3, std::vector<Decimal>(sevens.begin(), sevens.begin() + 3), "7"},
      {MAType::kExponential, 5, std::vector<Decimal>(sevens.begin(), sevens.begin() + 9), "7"},
      {MAType::kHull, 9, std::vector<Decimal>(sevens.begin(), sevens.begin() + 11), "7"},
      // Zeros and negative values.
      {MAType::kSimple, 3, Series("0 0 0"), "0"},
      {MAType::kExponential, 2, Series("-1 -2 -4"), "-3.16666666666666675"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Text(c.type).value_or("?") << " " << c.length);
    const std::shared_ptr<const MA> ma = *NewMA(c.type, c.length);
    Result<Decimal> got = ma->Calc(c.values);
    ASSERT_TRUE(got) << got.error().Text();
    // Text comparison shows every digit, including those that the separate rounding of each weight
    // or multiplier leaves at the end.
    EXPECT_EQ(got->String(), c.want);
  }
}

// The weights stepped without a division per value are exactly those of
// dividing (i + 1) by length (length + 1) / 2 on its own.
TEST(MovingAverageTest, WeightsMatchDivision) {
  for (int64_t length : {1, 2, 3, 6, 7, 13, 40, 99, 1000, 4097}) {
    const WMA wma = *NewWMA(length);
    const Decimal divisor = Decimal::FromInt(length * (length + 1) / 2);
    // A series of zeros with a single 1 makes the average equal to the weight at that position.
    // For length 3 and i = 1 that is 2 / 6, rounded to 0.3333333333333333.
    std::vector<Decimal> unit(static_cast<std::size_t>(length));
    // Samples the start, the middle and the end, where rounding errors carried from step to step
    // would have built up. Short lengths repeat some positions, which does no harm.
    for (int64_t i : {int64_t{0}, length / 3, length / 2, length - 2, length - 1}) {
      // Length 1 has no second last position: length - 2 is -1.
      if (i < 0) continue;
      unit[static_cast<std::size_t>(i)] = Decimal::FromInt(1);
      EXPECT_EQ(*wma.Calc(unit), *Decimal::FromInt(i + 1).Div(divisor))
          << "length " << length << " weight " << i;
      // Back to zero, or the next position would yield the sum of two weights.
      unit[static_cast<std::size_t>(i)] = Decimal();
    }
  }
}

// EMA and DEMA run their steps over wide integers; the result must be the
// one of the plain decimal steps, for any mix of signs, zeros, exponents
// and magnitudes (some of which the integer steps leave to the decimals).
TEST(MovingAverageTest, ExponentialAveragesMatchDecimalSteps) {
  // A xorshift generator with a fixed seed. The seed must not be 0, since shifts and exclusive ors
  // would keep the state at 0 for good.
  uint64_t x = 88172645463325252ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const int32_t exponents[] = {0, -2, -8, -16, -17, 3};
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 1 to 30, so a series has 1 to 59 values; at length 1 nothing is left to
    // smooth and the seed is the result.
    const int64_t length = 1 + static_cast<int64_t>(next() % 30);
    std::vector<Decimal> values;
    for (int64_t i = 0; i < 2 * length - 1; ++i) {
      const uint64_t r = next();
      // The shift by 0 to 63 bits spreads the magnitudes, so that small coefficients turn up as
      // well as large ones; the remainder then keeps them below 2 x 10^12 in size.
      int64_t coefficient = static_cast<int64_t>(r >> (r % 64)) % 2000000000000;
      if (r % 7 == 0) coefficient = -coefficient;
      if (r % 11 == 0) coefficient = 0;
      // Every fourth round mixes in coefficients at the very top of int64_t.
      if (round % 4 == 0 && r % 13 == 0)
        coefficient = std::numeric_limits<int64_t>::max() - (r % 3);
      // One exponent per series, now and then another one.
      const int32_t exponent = r % 5 == 0 ? exponents[r % 3] : exponents[round % 6];
      values.push_back(Decimal::New(coefficient, exponent));
    }
    // The last value has a coefficient too wide for 64 bits and enters in the final smoothing
    // step, unless the length is 1.
    if (round % 17 == 0) values.back() = D("123456789012345678901234567890.5");
    // Coefficients beyond 128 bits, as the averages themselves have.
    if (round % 5 == 0) {
      // Starting at length leaves the values behind the seed average alone and alters every second
      // one that gets smoothed.
      for (std::size_t i = static_cast<std::size_t>(length); i < values.size(); i += 2) {
        values[i] =
            values[i] + D("-0.000000000000000000000000000000000000000000000314159265358979");
      }
    }

    const EMA ema = *NewEMA(length);
    const DEMA dema = *NewDEMA(length);
    const std::span<const Decimal> all(values);
    // The reference result: the seed is the simple average of the oldest values, then CalcNext
    // does one decimal step per value.
    Decimal e = *ema.sma().Calc(all.first(static_cast<std::size_t>(length)));
    Decimal r = e;
    for (const Decimal& v : all.subspan(static_cast<std::size_t>(length))) {
      e = *ema.CalcNext(e, v);
      // Uses the e just updated, as the second smoothing runs over the averages and not over the
      // values. Swapping the two lines would lag it by one step.
      r = *ema.CalcNext(r, e);
    }
    EXPECT_EQ(*ema.Calc(values), e) << "round " << round << " length " << length;
    EXPECT_EQ(*dema.Calc(values), r) << "round " << round << " length " << length;
  }
}

TEST(MovingAverageTest, CalcNextIsOneSmoothingStep) {
  const EMA ema = *NewEMA(2);
  // The multiplier 2 / 3 is rounded to 0.6666666666666667 and the rest is 0.3333333333333333, so
  // the result is 2.6666666666666668 + 0.49999999999999995.
  EXPECT_EQ(ema.CalcNext(D("1.5"), D("4"))->String(), "3.16666666666666675");
  // Length 1: the multiplier is 1 and the new value replaces the old.
  EXPECT_EQ(NewEMA(1)->CalcNext(D("1.5"), D("4"))->String(), "4");
}

}  // namespace
}  // namespace qv::indicators
