/*
 * Compares results with exact decimal strings, so a change in rounding or in the order of
 * operations shows up in the last digits. RunCases drives the tables of the four indicators that
 * are built from a length alone and return one Decimal. Aroon returns a pair and CCI also needs an
 * average type, so these two loop over tables of their own. Constructor errors, invalid objects
 * and wrong data sizes are tested apart from the calculated values.
 */
#include "02_util/indicators/oscillators.h"

#include <gtest/gtest.h>

#include <vector>

#include "02_util/indicators/errors.h"
#include "02_util/indicators/fixture.h"

namespace qv::indicators {
namespace {

using fixture::D;
using fixture::Prices;
using fixture::Series;

// A want of nullptr expects err instead of a value.
struct Case {
  int64_t length;
  // Numbers separated by spaces, oldest first, as Series reads them.
  const char* values;
  const char* want;
  // Read only when want is nullptr, and then it has to be set: the default stands for no error and
  // would not match a failure.
  Error err = Error();
};

// Indicator cannot be deduced from make, so callers name it. The maker's result is dereferenced
// unchecked, so a case must use a length the maker accepts; err can therefore only describe a
// failure of Calc.
template <class Indicator, class Make>
void RunCases(Make make, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " over " << c.values);
    const Indicator indicator = *make(c.length);
    Result<Decimal> got = indicator.Calc(Series(c.values));
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.err);
      continue;
    }
    // Has to be an ASSERT, since the next line dereferences got. A failure here leaves RunCases
    // and skips the remaining cases.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(OscillatorsTest, Constructors) {
  // The braces give all three elements one type, which the list needs. The largest length fails
  // for every maker, even for NewROC, whose own count would be the length itself.
  for (int64_t bad : {int64_t{0}, int64_t{-3}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(NewROC(bad).error(), ErrInvalidLength);
    EXPECT_EQ(NewRSI(bad).error(), ErrInvalidLength);
    EXPECT_EQ(NewStoch(bad).error(), ErrInvalidLength);
    EXPECT_EQ(NewStochRSI(bad).error(), ErrInvalidLength);
    EXPECT_EQ(NewAroon(bad).error(), ErrInvalidLength);
    EXPECT_EQ(NewCCI(MAType::kSimple, bad).error(), ErrInvalidLength);
  }
  EXPECT_EQ(NewROC(5)->Count(), 5);
  EXPECT_EQ(NewRSI(14)->Count(), 14);
  EXPECT_EQ(NewStoch(3)->Count(), 3);
  // 14 RSIs of 14 values each overlap in all but one value: 2 x 14 - 1 = 27.
  EXPECT_EQ(NewStochRSI(14)->Count(), 27);
  EXPECT_EQ(NewStochRSI(1)->Count(), 1);
  EXPECT_EQ(NewAroon(25)->Count(), 25);
  EXPECT_EQ(NewCCI(MAType::kSimple, 20)->Count(), 20);
  // A CCI takes its count from its average, so it can differ from the length: 2 x 20 - 1 = 39 for
  // the exponential one, 9 + 3 - 1 = 11 for the Hull one, 3 being the square root of 9.
  EXPECT_EQ(NewCCI(MAType::kExponential, 20)->Count(), 39);
  EXPECT_EQ(NewCCI(MAType::kHull, 9)->Count(), 11);
  // Both arguments are bad here; the type's error wins over the length's.
  EXPECT_EQ(NewCCI(static_cast<MAType>(7), 0).error(), ErrInvalidMovingAverage);
}

TEST(OscillatorsTest, InvalidObjectsAndDataSizes) {
  const std::vector<Decimal> v = Series("1 2 3 4 5");
  const std::span<const Decimal> all(v);
  EXPECT_EQ(ROC().Calc(all).error(), ErrInvalidIndicator);
  EXPECT_EQ(RSI().Calc(all).error(), ErrInvalidIndicator);
  // An empty span matches the default count of 0, so only the validity check, made before the size
  // check, can refuse it.
  EXPECT_EQ(Stoch().Calc({}).error(), ErrInvalidIndicator);
  EXPECT_EQ(StochRSI().Calc(all).error(), ErrInvalidIndicator);
  EXPECT_EQ(Aroon().Calc(all).error(), ErrInvalidIndicator);
  EXPECT_EQ(CCI().Calc(all).error(), ErrInvalidIndicator);
  EXPECT_EQ(StochRSI().Count(), 0);
  EXPECT_EQ(CCI().Count(), 0);

  EXPECT_EQ(NewROC(4)->Calc(all).error(), ErrInvalidDataSize);
  EXPECT_EQ(NewRSI(4)->Calc(all.first(3)).error(), ErrInvalidDataSize);
  EXPECT_EQ(NewStoch(4)->Calc(all).error(), ErrInvalidDataSize);
  // Length 2 needs 3 values: 4 are too many and 2 too few. The second case would pass if the size
  // were compared with the length instead of Count().
  EXPECT_EQ(NewStochRSI(2)->Calc(all.first(4)).error(), ErrInvalidDataSize);
  EXPECT_EQ(NewStochRSI(2)->Calc(all.first(2)).error(), ErrInvalidDataSize);
  EXPECT_EQ(NewAroon(4)->Calc(all).error(), ErrInvalidDataSize);
  // An exponential CCI of length 3 needs 5 values, not 3.
  EXPECT_EQ(NewCCI(MAType::kExponential, 3)->Calc(all.first(3)).error(), ErrInvalidDataSize);
  EXPECT_TRUE(NewCCI(MAType::kExponential, 3)->Calc(all));
}

TEST(OscillatorsTest, ROC) {
  // With length 1 the same value is oldest and newest, so the ratio is 1 and the change 0, unless
  // that value is 0 and cannot divide.
  RunCases<ROC>(NewROC, {
                            {2, "50 60", "20"},
                            // 50 / 60 = 0.8333333333333333, minus 1, times 100.
                            {2, "60 50", "-16.66666666666667"},
                            {1, "7", "0"},
                            {3, "2 9 2", "0"},
                            {5, "20326.06 20837.75 20669.24 20835.73 20351.78", "0.12653706620959"},
                            {2, "-4 2", "-150"},
                            {2, "5 0", "-100"},
                            // A zero oldest value has no rate of change.
                            {2, "0 5", nullptr, ErrDivideByZero},
                            {1, "0", nullptr, ErrDivideByZero},
                        });
}

TEST(OscillatorsTest, RSI) {
  const std::vector<Decimal> p = Prices();
  // Case stores only a pointer to the text, so this string has to live until RunCases returns.
  std::string prices;
  for (std::size_t i = 0; i < 14; ++i) prices += p[i].String() + " ";
  // The zeros come about in different ways. 3 2 1 has no rise and returns early; 5 5 4 has one
  // rise of 0 and one fall, so it goes through the formula: 100 - 100 / (1 + 0) = 0. A single
  // value has no change at all and also gives 0.
  RunCases<RSI>(NewRSI,
                {
                    {3, "1 2 1", "50"},
                    {3, "1 2 3", "100"},
                    {3, "3 2 1", "0"},
                    // Changes of 0 count as rises; nothing fell.
                    {3, "5 5 5", "100"},
                    {3, "5 5 4", "0"},
                    {1, "5", "0"},
                    {4, "1 2 1 3", "75"},
                    {14, prices.c_str(), "58.9358799454297421"},
                    {5, "20326.06 20837.75 20669.24 20835.73 20351.78", "50.9664522335116945"},
                    {3, "0 0 -1", "0"},
                    // A fall too small to survive the division by the length.
                    {3, "1 1.00000000000000000002 1", nullptr, ErrDivideByZero},
                });
}

TEST(OscillatorsTest, Stoch) {
  // Negative values need no special case: for 0 -2 -1 the range is 2 and the newest lies 1 above
  // the lowest, hence 50.
  RunCases<Stoch>(NewStoch,
                  {
                      {3, "1 3 2", "50"},
                      {3, "2 2 2", "0"},
                      {3, "1 2 3", "100"},
                      {3, "3 2 1", "0"},
                      {1, "4", "0"},
                      {5, "20326.06 20837.75 20669.24 20835.73 20351.78", "5.02648087709355"},
                      {3, "0 -2 -1", "50"},
                  });
}

TEST(OscillatorsTest, StochRSI) {
  // A steady rise such as 1 2 3 4 5 gives 0, not 1: its three RSIs are all 100, so there is no
  // range to place the newest in. The three windows of length 5 overlap in one price series. In
  // the failing case the first RSI already has a fall of 2 x 10^-20, which divided by 3 rounds to
  // 0.
  RunCases<StochRSI>(NewStochRSI,
                     {
                         // RSIs 100 (1, 2) and 0 (2, 1).
                         {2, "1 2 1", "0"},
                         {2, "2 1 2", "1"},
                         {2, "1 1 1", "0"},
                         {1, "3", "0"},
                         {3, "1 2 3 4 5", "0"},
                         {5,
                          "20837.75 20669.24 20835.73 20351.78 20504.59 20991.92 20717.93 "
                          "20883.1 20501.67",
                          "0.4078548178927491"},
                         {5,
                          "20835.73 20351.78 20504.59 20991.92 20717.93 20883.1 20501.67 "
                          "20302.44 20131.97",
                          "0.0313218024188042"},
                         {5,
                          "20351.78 20504.59 20991.92 20717.93 20883.1 20501.67 20302.44 "
                          "20131.97 20460.82",
                          "0.2439935744660343"},
                         // An RSI that fails ends the calculation with its error.
                         {3, "1 1.00000000000000000002 1 1 1", nullptr, ErrDivideByZero},
                     });
}

TEST(OscillatorsTest, Aroon) {
  struct AroonCase {
    int64_t length;
    const char* values;
    const char* up;
    const char* down;
  };
  // Equal values show the tie rule on both sides: in 5 5 5 the last index is highest and lowest at
  // once, so both results are 100.
  const AroonCase cases[] = {
      // The later 3 is the highest (index 2): (4 - 1) x 100 / 4.
      {4, "1 3 3 2", "75", "25"},  {4, "1 2 3 4", "100", "25"},
      {4, "4 3 2 1", "25", "100"}, {3, "5 5 5", "100", "100"},
      {1, "5", "100", "100"},      {3, "0 1 0", "66.6666666666666667", "100"},
  };
  for (const AroonCase& c : cases) {
    const Aroon aroon = *NewAroon(c.length);
    Result<AroonValues> got = aroon.Calc(Series(c.values));
    ASSERT_TRUE(got) << c.values;
    EXPECT_EQ(got->up.String(), c.up) << c.values;
    EXPECT_EQ(got->down.String(), c.down) << c.values;
    EXPECT_EQ(aroon.CalcTrend(Series(c.values), Trend::kUp)->String(), c.up);
    EXPECT_EQ(aroon.CalcTrend(Series(c.values), Trend::kDown)->String(), c.down);
  }
  // The trend is checked before anything else.
  EXPECT_EQ(Aroon().CalcTrend({}, static_cast<Trend>(0)).error(), ErrInvalidTrend);
  // With a valid trend the call gets as far as Calc, which refuses the default object before the
  // empty data.
  EXPECT_EQ(Aroon().CalcTrend({}, Trend::kUp).error(), ErrInvalidIndicator);
  EXPECT_EQ(NewAroon(2)->CalcTrend(Series("1"), Trend::kDown).error(), ErrInvalidDataSize);
}

TEST(OscillatorsTest, TrendKeywords) {
  const std::pair<std::string_view, Trend> reads[] = {
      {"up", Trend::kUp}, {"u", Trend::kUp}, {"down", Trend::kDown}, {"d", Trend::kDown}};
  // Trend{} is 0, which is neither enumerator, so a failed parse cannot pass for a match.
  for (const auto& [text, trend] : reads) EXPECT_EQ(ParseTrend(text).value_or(Trend{}), trend);
  // Keywords match whole and in lower case only; a longer word that starts with one fails too.
  for (std::string_view bad : {"Up", "U", "", "downward", "D"}) {
    EXPECT_EQ(ParseTrend(bad).error(), ErrInvalidTrend) << bad;
  }
  EXPECT_EQ(Text(Trend::kUp).value_or(""), "up");
  EXPECT_EQ(Text(Trend::kDown).value_or(""), "down");
  EXPECT_EQ(Text(static_cast<Trend>(3)).error(), ErrInvalidTrend);
  // An Error converts to true when it holds a failure, so false means the trend is accepted.
  EXPECT_FALSE(Validate(Trend::kUp));
  EXPECT_FALSE(Validate(Trend::kDown));
  EXPECT_EQ(Validate(static_cast<Trend>(0)), ErrInvalidTrend);
  EXPECT_EQ(ErrInvalidTrend.Text(), "invalid trend");
}

TEST(OscillatorsTest, CCI) {
  struct CCICase {
    MAType type;
    int64_t length;
    std::vector<Decimal> values;
    const char* want;
  };
  const std::vector<Decimal> p = Prices();
  // The exponential case over 1 2 3 4 5 shows that average and deviation have different centres.
  // The average is 4, but the deviation is taken around the mean 3 and is 6 / 5 = 1.2, so the
  // result is 1 / (0.015 x 1.2) = 55.5555555555555556. The Hull case is negative because its
  // average lies above the newest value, 4.
  const CCICase cases[] = {
      {MAType::kSimple, 4, Series("1 2 3 4"), "100"},
      {MAType::kSimple, 20, std::vector<Decimal>(p.begin(), p.begin() + 20), "59.2823712948517941"},
      // The mean deviation runs over all 9 values of the exponential average.
      {MAType::kExponential, 5, std::vector<Decimal>(p.begin(), p.begin() + 9),
       "89.4032921810699635"},
      {MAType::kExponential, 3, Series("1 2 3 4 5"), "55.5555555555555556"},
      {MAType::kHull, 4, Series("1 3 2 5 4"), "-45.0617283950617299"},
      // No deviation: 0.
      {MAType::kSimple, 3, Series("4 4 4"), "0"},
      {MAType::kWeighted, 1, Series("4"), "0"},
  };
  for (const CCICase& c : cases) {
    SCOPED_TRACE(::testing::Message() << Text(c.type).value_or("?") << " " << c.length);
    Result<Decimal> got = NewCCI(c.type, c.length)->Calc(c.values);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->String(), c.want);
  }
}

}  // namespace
}  // namespace qv::indicators
