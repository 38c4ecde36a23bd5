/*
 * Checks the statistics against fixed texts, comparing String() output rather than numeric values,
 * so the printed form is pinned along with the digits.
 */
#include "02_util/indicators/statistics.h"

#include <gtest/gtest.h>

#include <vector>

#include "02_util/indicators/fixture.h"

namespace qv::indicators {
namespace {

using fixture::D;
using fixture::Prices;
using fixture::Series;

TEST(StatisticsTest, OverSeries) {
  struct Case {
    std::vector<Decimal> values;
    const char* average;
    const char* mean_deviation;
    const char* standard_deviation;
  };
  // The last row copies the first 20 of these, so Prices() must give at least that many.
  const std::vector<Decimal> p = Prices();
  const Case cases[] = {
      {{}, "0", "0", "0"},
      {Series("5"), "5", "0", "0"},
      {Series("1 2"), "1.5", "0.5", "0.5"},
      {Series("1 2 3 4"), "2.5", "1", "1.118033988749895"},
      {Series("2 2 2"), "2", "0", "0"},
      {Series("0 0"), "0", "0", "0"},
      // Each term divided on its own: 3 x (|1 - 1.3333333333333333| / 3)...
      {Series("1 1 2"), "1.3333333333333333", "0.4444444444444444", "0.4714045207910317"},
      {Series("-1 1"), "0", "1", "1"},
      {std::vector<Decimal>(p.begin(), p.begin() + 20), "103.725", "1.6025", "1.9334231300985307"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Average(c.values).String(), c.average);
    // For 1 2 3 4 the average is 2.5: the distances 1.5, 0.5, 0.5, 1.5 over 4 add up to 1, and
    // their squares over 4 to 1.25, whose root is 1.118033988749895.
    EXPECT_EQ(MeanDeviation(c.values).String(), c.mean_deviation);
    EXPECT_EQ(StandardDeviation(c.values).String(), c.standard_deviation);
  }
}

TEST(StatisticsTest, SquareRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"0.25", "0.5"},
      {"2", "1.4142135623730951"},
      {"1e-40", "0.00000000000000000001"},
      {"144", "12"},
      // No real root, and beyond the double range: 0 rather than a fault.
      {"-4", "0"},
      {"1e400", "0"},
  };
  // Three rows expect 0, so the input is streamed to tell which one failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(SquareRoot(D(in)).String(), want) << in;
}

}  // namespace
}  // namespace qv::indicators
