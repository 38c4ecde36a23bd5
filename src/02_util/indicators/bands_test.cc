/*
 * Checks the band keywords, the constructor's refusals, computed bands and the order in which
 * failures are reported. Expected values are compared as decimal text, which pins the digits as
 * well as the magnitude. The same table drives Calc and CalcBand, so the two paths must agree.
 */
#include "02_util/indicators/bands.h"

#include <gtest/gtest.h>

#include <vector>

#include "02_util/indicators/errors.h"
#include "02_util/indicators/fixture.h"

namespace qv::indicators {
namespace {

using fixture::D;
using fixture::Prices;
using fixture::Series;

TEST(BandsTest, Keywords) {
  const std::pair<Band, std::string_view> known[] = {
      {Band::kUpper, "upper"}, {Band::kLower, "lower"}, {Band::kWidth, "width"}};
  for (const auto& [band, text] : known) {
    EXPECT_EQ(Text(band).value_or(""), text);
    // Band{} is 0, which is no enumerator, so a failed parse cannot pass for a match.
    EXPECT_EQ(ParseBand(text).value_or(Band{}), band);
    // An Error that tests false means success.
    EXPECT_FALSE(Validate(band));
  }
  for (std::string_view bad : {"Upper", "", "middle", "u"}) {
    EXPECT_EQ(ParseBand(bad).error(), ErrInvalidBand) << bad;
  }
  // The numbers just outside the valid range 1 to 3.
  for (int bad : {0, 4}) {
    EXPECT_EQ(Text(static_cast<Band>(bad)).error(), ErrInvalidBand);
    EXPECT_EQ(Validate(static_cast<Band>(bad)), ErrInvalidBand);
  }
  EXPECT_EQ(ErrInvalidBand.Text(), "invalid band");
}

TEST(BandsTest, Constructor) {
  EXPECT_EQ(NewBB(MAType::kSimple, D("0"), 20).error(), ErrInvalidStandardDeviation);
  EXPECT_EQ(NewBB(MAType::kSimple, D("-1"), 20).error(), ErrInvalidStandardDeviation);
  EXPECT_EQ(ErrInvalidStandardDeviation.Text(), "invalid standard deviation");
  // The moving average is checked first.
  EXPECT_EQ(NewBB(static_cast<MAType>(9), D("2"), 20).error(), ErrInvalidMovingAverage);
  // Both arguments are bad here and in the next check; the moving average's error wins over that
  // of the multiplier.
  EXPECT_EQ(NewBB(static_cast<MAType>(9), D("0"), 20).error(), ErrInvalidMovingAverage);
  EXPECT_EQ(NewBB(MAType::kSimple, D("0"), 0).error(), ErrInvalidLength);

  const BB bb = *NewBB(MAType::kExponential, D("1.5"), 20);
  EXPECT_TRUE(bb.valid());
  EXPECT_EQ(bb.std_dev(), D("1.5"));
  // An exponential average of length 20 needs 2 x 20 - 1 = 39 values, and the bands take over that
  // count.
  EXPECT_EQ(bb.Count(), 39);
  EXPECT_EQ(NewBB(MAType::kSimple, D("2"), 20)->Count(), 20);
  EXPECT_EQ(BB().Count(), 0);
}

TEST(BandsTest, Values) {
  struct Case {
    MAType type;
    const char* std_dev;
    int64_t length;
    std::vector<Decimal> values;
    const char* upper;
    const char* lower;
    const char* width;
  };
  const std::vector<Decimal> p = Prices();
  const Case cases[] = {
      // Mean 2, deviation 1, k 2.
      {MAType::kSimple, "2", 2, Series("1 3"), "4", "0", "200"},
      {MAType::kSimple, "2", 20, std::vector<Decimal>(p.begin(), p.begin() + 20),
       "107.5918462601970614", "99.8581537398029386", "7.45595808184538"},
      // The deviation runs over all 5 values of the exponential average.
      {MAType::kExponential, "1.5", 3, std::vector<Decimal>(p.begin(), p.begin() + 5),
       "105.746521041860985375", "100.520145624805681275", "5.06759090212214"},
      {MAType::kSimple, "2", 3, Series("5 5 5"), "5", "5", "0"},
      {MAType::kWeighted, "1", 1, Series("-2"), "-2", "-2", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Text(c.type).value_or("?") << " " << c.length);
    const BB bb = *NewBB(c.type, D(c.std_dev), c.length);
    // For the values 1 and 3 the squared distances from the mean 2 are 1 and 1; their sum divided
    // by the count 2 gives deviation 1. With multiplier 2 the bands are 2 + 2 = 4 and 2 - 2 = 0.
    Result<BBValues> got = bb.Calc(c.values);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->upper.String(), c.upper);
    EXPECT_EQ(got->lower.String(), c.lower);
    EXPECT_EQ(got->width.String(), c.width);
    EXPECT_EQ(bb.CalcBand(c.values, Band::kUpper)->String(), c.upper);
    EXPECT_EQ(bb.CalcBand(c.values, Band::kLower)->String(), c.lower);
    EXPECT_EQ(bb.CalcBand(c.values, Band::kWidth)->String(), c.width);
  }
}

TEST(BandsTest, Failures) {
  const BB bb = *NewBB(MAType::kSimple, D("2"), 2);
  // The band is checked before anything else.
  EXPECT_EQ(BB().CalcBand({}, static_cast<Band>(4)).error(), ErrInvalidBand);
  // The empty list matches the Count() of 0 of a default BB, so this fails unless validity is
  // tested ahead of size.
  EXPECT_EQ(BB().CalcBand({}, Band::kUpper).error(), ErrInvalidIndicator);
  EXPECT_EQ(BB().Calc(Series("1 3")).error(), ErrInvalidIndicator);
  EXPECT_EQ(bb.Calc(Series("1 3 5")).error(), ErrInvalidDataSize);
  EXPECT_EQ(bb.CalcBand(Series("1"), Band::kLower).error(), ErrInvalidDataSize);

  // A zero middle leaves the width undefined; the bands themselves stand.
  const std::vector<Decimal> zero_mean = Series("-1 1");
  // Mean 0 and deviation 1 with multiplier 2 give bands 2 and -2, but the width would be 4 / 0.
  // Calc returns all three values or none, so it fails as a whole.
  EXPECT_EQ(bb.Calc(zero_mean).error(), ErrDivideByZero);
  EXPECT_EQ(bb.CalcBand(zero_mean, Band::kWidth).error(), ErrDivideByZero);
  EXPECT_EQ(bb.CalcBand(zero_mean, Band::kUpper)->String(), "2");
  EXPECT_EQ(bb.CalcBand(zero_mean, Band::kLower)->String(), "-2");
  // With no spread and a zero mean the upper band is still defined.
  EXPECT_EQ(bb.CalcBand(Series("0 0"), Band::kUpper)->String(), "0");
}

}  // namespace
}  // namespace qv::indicators
