/*
 * Checks how an interval keyword is parsed, snapped to the start of its period, stepped by whole
 * periods, turned into a range and carried through JSON. The table tests trace each row by its
 * interval and time, so a failure names its case. Widths below a day are expected on the UTC grid,
 * while days, months and years start at midnight in the time's own zone. One test drives the same
 * operations to the ends of the 64-bit range, where results must saturate.
 */
#include "06_records/chartutil/interval.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::chartutil {
namespace {

// The trailing zero is the sub-second part, so these times fall on whole seconds.
Time UTC(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, 0);
}

// Builds the interval straight from the text without ParseInterval, which lets the tests use
// keywords such as 2mins or bogus.
Interval I(std::string_view keyword) { return Interval(keyword); }

TEST(IntervalTest, Parse) {
  // Surrounding blanks and letter case are ignored, and a singular unit after a larger number is
  // normalised to the plural, as 4Hour becomes 4hours. The rows cover 16 keywords, the size
  // expected of AllIntervals below, so a new width needs a row here and a new size there.
  const std::pair<std::string_view, std::string_view> valid[] = {
      {" 4Hour ", "4hours"}, {"3DAY", "3days"},    {"1Min", "1min"},     {"3min", "3mins"},
      {"5min", "5mins"},     {"15MINS", "15mins"}, {"30min", "30mins"},  {"1hour", "1hour"},
      {"2hour", "2hours"},   {"6hour", "6hours"},  {"8hours", "8hours"}, {"12hour", "12hours"},
      {"1day", "1day"},      {"1WEEK", "1week"},   {"1month", "1month"}, {"\t1year\n", "1year"},
  };
  for (const auto& [text, keyword] : valid) {
    SCOPED_TRACE(text);
    auto i = ParseInterval(text);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->String(), keyword);
    EXPECT_TRUE(i->IsCanonical());
  }
  // The unit must agree with the number and the pair must be a listed one: 1mins is refused for
  // its plural, and 60min although 1hour is as long. Blanks inside the text are not dropped.
  for (std::string_view text : {"1mins", "1hours", "1days", "1weeks", "1months", "1years", "2h", "",
                                "  ", "1 min", "12hourss", "60min"}) {
    SCOPED_TRACE(text);
    auto i = ParseInterval(text);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error(), ErrInvalidInterval);
  }
  EXPECT_EQ(AllIntervals().size(), 16u);
  EXPECT_EQ(AllIntervals().front().String(), "1min");
  EXPECT_EQ(AllIntervals().back().String(), "1year");
}

TEST(IntervalTest, CurrentStart) {
  struct Case {
    std::string_view interval;
    Time in, want;
  };
  // Three-day periods are counted by the day of the year: the start is the day number less its
  // remainder by three. 31 December 2023 is day 365, remainder 2, so its period starts on day 363,
  // 29 December. 1 and 2 January fall back to day 0, which is 31 December of the year before, and
  // 3 January starts a new period. Weeks ignore the year's end: 1 January 2025 is a Wednesday, so
  // its Monday is 30 December 2024.
  const Case cases[] = {
      {"1min", UTC(2024, 6, 10, 13, 45, 59), UTC(2024, 6, 10, 13, 45)},
      {"15mins", UTC(2024, 6, 10, 13, 44, 1), UTC(2024, 6, 10, 13, 30)},
      {"4hours", UTC(2024, 6, 10, 13, 45), UTC(2024, 6, 10, 12)},
      {"12hours", UTC(2024, 6, 10, 11, 59), UTC(2024, 6, 10, 0)},
      {"1day", UTC(2024, 6, 10, 23, 59, 59), UTC(2024, 6, 10)},
      {"1week", UTC(2024, 6, 16, 15), UTC(2024, 6, 10)},  // Sunday to its Monday
      {"1week", UTC(2024, 6, 10), UTC(2024, 6, 10)},
      {"1week", UTC(2025, 1, 1, 8), UTC(2024, 12, 30)},
      {"3days", UTC(2023, 12, 28), UTC(2023, 12, 26)},
      {"3days", UTC(2023, 12, 29, 5), UTC(2023, 12, 29)},
      {"3days", UTC(2023, 12, 30), UTC(2023, 12, 29)},
      {"3days", UTC(2023, 12, 31), UTC(2023, 12, 29)},
      {"3days", UTC(2024, 1, 1), UTC(2023, 12, 31)},
      {"3days", UTC(2024, 1, 2), UTC(2023, 12, 31)},
      {"3days", UTC(2024, 1, 3), UTC(2024, 1, 3)},
      {"3days", UTC(2024, 12, 31), UTC(2024, 12, 31)},
      {"3days", UTC(2025, 1, 1), UTC(2024, 12, 31)},
      {"3days", UTC(2025, 1, 2), UTC(2024, 12, 31)},
      {"3days", UTC(2024, 3, 1), UTC(2024, 2, 29)},
      {"1month", UTC(2024, 2, 29, 23), UTC(2024, 2, 1)},
      {"1year", UTC(2024, 12, 31, 23, 59), UTC(2024, 1, 1)},
      {"2mins", UTC(2024, 6, 10, 13, 45, 59), UTC(2024, 6, 10, 13, 45, 59)},  // not canonical
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + c.in.FormatRFC3339());
    // A keyword outside the canonical set has no grid, so the 2mins row expects its input back,
    // seconds included.
    EXPECT_EQ(I(c.interval).CurrentStart(c.in), c.want);
  }
  // Sub-second parts are dropped by the grid.
  EXPECT_EQ(I("1min").CurrentStart(Time::FromUnix(90, 5)), Time::FromUnix(60));
}

TEST(IntervalTest, CalendarInZone) {
  const Location* plus2 = Location::Fixed(2 * 3600);
  Time local = Time::FromCivil(2024, 6, 10, 13, 45, 0, 0, plus2);  // 11:45 UTC
  // 11:45 UTC lies in the four hours from 08:00 UTC. A grid on local hours would give 12:00 local,
  // which is 10:00 UTC, so the wanted value tells the two apart.
  Time start = I("4hours").CurrentStart(local);
  EXPECT_EQ(start, UTC(2024, 6, 10, 8));  // the grid is UTC's
  EXPECT_EQ(start.Civil().hour, 10);      // shown in the time's zone
  EXPECT_EQ(start.OffsetSeconds(), 2 * 3600);

  // Calendar periods start at local midnight: 01:30 local on 1 July is
  // still 30 June in UTC.
  Time early = Time::FromCivil(2024, 7, 1, 1, 30, 0, 0, plus2);
  // The local date decides: its midnight on 1 July is 22:00 UTC on 30 June. That day also opens
  // the month, hence the same start for both widths.
  EXPECT_EQ(I("1day").CurrentStart(early), UTC(2024, 6, 30, 22));
  EXPECT_EQ(I("1month").CurrentStart(early), UTC(2024, 6, 30, 22));
  EXPECT_EQ(I("1year").CurrentStart(Time::FromCivil(2025, 1, 1, 0, 30, 0, 0, plus2)),
            UTC(2024, 12, 31, 22));

  auto berlin = Location::Load("Europe/Berlin");
  // The skip returns from the test, so berlin is dereferenced below only when the zone was loaded;
  // the fixed-offset checks have run by then.
  if (!berlin) GTEST_SKIP() << "no tz database: " << berlin.error().Text();
  // The day clocks go forward has 23 hours; a calendar day step follows it.
  Time noon = Time::FromCivil(2024, 3, 31, 12, 0, 0, 0, *berlin);
  // This midnight is one hour ahead of UTC and the next one two, hence 23:00 and then 22:00 UTC.
  // The week step likewise spans 167 hours, not 168, because it keeps local midnight.
  Time midnight = I("1day").CurrentStart(noon);
  EXPECT_EQ(midnight, UTC(2024, 3, 30, 23));
  EXPECT_EQ(I("1day").NextStart(noon), UTC(2024, 3, 31, 22));
  EXPECT_EQ(I("1week").NextTime(midnight, 1), UTC(2024, 4, 6, 22));
}

TEST(IntervalTest, NextTime) {
  struct Case {
    std::string_view interval;
    Time in;
    int64_t count;
    Time want;
  };
  // NextTime moves the time itself and does not snap it to the grid: 01:30 less three hours is
  // 22:30 the day before. A day that the target month lacks runs over into the next one: 31
  // January plus a month is 2 March in 2024, when February has 29 days, and 3 March in 2023.
  const Case cases[] = {
      {"1month", UTC(2024, 1, 31), 1, UTC(2024, 3, 2)},
      {"1month", UTC(2023, 1, 31), 1, UTC(2023, 3, 3)},
      {"1month", UTC(2024, 12, 15), 1, UTC(2025, 1, 15)},
      {"1month", UTC(2024, 1, 15), -2, UTC(2023, 11, 15)},
      {"1year", UTC(2024, 2, 29), 1, UTC(2025, 3, 1)},
      {"1year", UTC(2024, 1, 1), -3, UTC(2021, 1, 1)},
      {"1hour", UTC(2024, 6, 10, 1, 30), -3, UTC(2024, 6, 9, 22, 30)},
      {"1hour", UTC(2024, 6, 10, 1, 30), 0, UTC(2024, 6, 10, 1, 30)},
      {"1week", UTC(2024, 12, 30), 1, UTC(2025, 1, 6)},
      {"3days", UTC(2024, 1, 3), -1, UTC(2023, 12, 31)},
      {"30mins", UTC(2024, 12, 31, 23, 45), 1, UTC(2025, 1, 1, 0, 15)},
      {"1day", UTC(2024, 2, 28), 2, UTC(2024, 3, 1)},
      {"7days", UTC(2024, 2, 28), 2, UTC(2024, 2, 28)},  // not canonical
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + c.in.FormatRFC3339());
    EXPECT_EQ(I(c.interval).NextTime(c.in, c.count), c.want);
  }
  // Absurd counts saturate instead of overflowing.
  Time far = I("12hours").NextTime(UTC(2024, 1, 1), std::numeric_limits<int64_t>::min());
  // Only the direction is checked, not the exact limit. The comparison is strict because a 64-bit
  // product of the minimum and an even step would wrap to zero and leave the time unmoved.
  EXPECT_LT(far, UTC(2024, 1, 1));
}

TEST(IntervalTest, NextStartAcrossMonthAndYearEnds) {
  struct Case {
    std::string_view interval;
    Time in, want;
  };
  // The inputs may lie anywhere in a period, and the result is counted from that period's start:
  // 30 December 2023 belongs to the period from 29 December, and three days later is 1 January.
  const Case cases[] = {
      {"1min", UTC(2024, 12, 31, 23, 59, 30), UTC(2025, 1, 1)},
      {"1day", UTC(2024, 2, 28, 13), UTC(2024, 2, 29)},
      {"1month", UTC(2024, 1, 31, 12), UTC(2024, 2, 1)},
      {"1month", UTC(2024, 12, 31, 12), UTC(2025, 1, 1)},
      {"1year", UTC(2024, 7, 4), UTC(2025, 1, 1)},
      {"3days", UTC(2023, 12, 30), UTC(2024, 1, 1)},  // short last period of 2023
      {"1week", UTC(2024, 12, 29), UTC(2024, 12, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + c.in.FormatRFC3339());
    EXPECT_EQ(I(c.interval).NextStart(c.in), c.want);
  }
}

TEST(IntervalTest, RangeSides) {
  // The count includes the period in progress, so three days ending with 10 June begin on 8 June.
  // The bound is the current period's start plus the duration, not the time passed in: 15:00 plays
  // no part. With a count of one and no duration both sides meet.
  auto [first, bound] = I("1day").RangeSides(3, UTC(2024, 6, 10, 15), 10 * kSecond);
  EXPECT_EQ(first, UTC(2024, 6, 8));
  EXPECT_EQ(bound, UTC(2024, 6, 10, 0, 0, 10));
  auto [one, one_bound] = I("1min").RangeSides(1, UTC(2024, 6, 10, 15, 0, 30), Duration(0));
  EXPECT_EQ(one, UTC(2024, 6, 10, 15));
  EXPECT_EQ(one_bound, UTC(2024, 6, 10, 15));
}

// Every width at the ends of the time range and with the extreme counts:
// results saturate (the sanitizer build aborts on any overflow on the way),
// and a range never ends before it starts.
TEST(IntervalTest, ArithmeticAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Location* berlin = *Location::Load("Europe/Berlin");
  // The fixed offsets point outwards, negative at the minimum and positive at the maximum, so that
  // adding the offset to get local time would itself leave the 64-bit range.
  const Time times[] = {Time::FromUnix(kMin),
                        Time::FromUnix(kMax, 999999999),
                        Time::FromUnix(kMin).In(Location::Fixed(-3600)),
                        Time::FromUnix(kMax).In(Location::Fixed(3600)),
                        Time::FromUnix(kMin).In(berlin),
                        Time::FromUnix(kMax).In(berlin),
                        UTC(2024, 6, 10, 15),
                        UTC(2024, 6, 10, 15).In(berlin)};
  // The minimum has no positive counterpart in 64 bits, and one above it is the smallest count
  // that can be negated; both are here to catch a plain negation.
  const int64_t counts[] = {kMin, kMin + 1, -1, 0, 1, kMax};
  for (const Interval& interval : AllIntervals()) {
    for (const Time& t : times) {
      SCOPED_TRACE(interval.String() + " " + t.FormatRFC3339());
      Time start = interval.CurrentStart(t);
      // Holds even at the minimum, where the true period start may lie below the range.
      EXPECT_LE(start, t);
      (void)interval.NextStart(t);
      for (int64_t count : counts) {
        SCOPED_TRACE(count);
        Time moved = interval.NextTime(t, count);
        if (count > 0) {
          // Not strict, since a time already at the limit cannot move further.
          EXPECT_GE(moved, t);
        } else if (count < 0) {
          EXPECT_LE(moved, t);
        }
        auto [first, bound] = interval.RangeSides(count, t, Duration::max());
        // A count of zero or less puts the first start after the current period's, so the order of
        // the two sides is checked for positive counts alone.
        if (count > 0) {
          EXPECT_LE(first, bound);
        }
      }
    }
  }
  // The smallest counts reach as far forward as the largest step.
  auto [first, bound] = I("1min").RangeSides(kMin + 1, UTC(2024, 6, 10, 15), Duration(0));
  // The first start lies count minus one periods back. Here that is the 64-bit minimum, whose
  // negation does not fit, so the result must stop at the latest second. The bound does not depend
  // on the count.
  EXPECT_EQ(first, Time::FromUnix(kMax));
  EXPECT_EQ(bound, UTC(2024, 6, 10, 15));
}

TEST(IntervalTest, JSON) {
  nlohmann::ordered_json j = I("1week");
  EXPECT_EQ(j.dump(), R"("1week")");
  EXPECT_EQ(*IntervalFromJSON(nlohmann::json(" 3DAY")), I("3days"));
  // A value that is not a string gives the same error as an unknown keyword, so callers have one
  // error to test for.
  EXPECT_EQ(IntervalFromJSON(nlohmann::json(5)).error(), ErrInvalidInterval);
  EXPECT_EQ(IntervalFromJSON(nlohmann::json("1days")).error(), ErrInvalidInterval);
  // Any text is written back as it is.
  EXPECT_EQ(nlohmann::json(I("bogus")).dump(), R"("bogus")");
}

}  // namespace
}  // namespace qv::chartutil
