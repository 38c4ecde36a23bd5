/*
 * Checks parsing and Next against tables of expression, starting time and expected firing, first
 * in UTC and then across daylight-saving changes, and checks that malformed expressions are
 * refused. CheckNext parses both texts of a row and compares the result as RFC 3339 text. The zone
 * tests need a tz database that holds the named zones.
 */
#include "03_log/timeutil/cron_schedule.h"

#include <gtest/gtest.h>

namespace qv::timeutil {
namespace {

// One row: Next is asked from the instant from, and want is the exact text expected back, offset
// included.
struct NextCase {
  const char* expr;
  const char* from;
  const char* want;  // empty: never
};

// A failed ASSERT returns from this helper only, so the caller's loop still runs the remaining
// rows; the expression in each message tells them apart.
void CheckNext(const NextCase& c, const Location* loc) {
  auto schedule = ParseCronSpec(c.expr, loc);
  // The streamed text is evaluated only on failure, so error() is not called on a result that
  // holds a schedule.
  ASSERT_TRUE(schedule.has_value()) << c.expr << ": " << schedule.error().Text();
  auto from = Time::ParseRFC3339(c.from);
  ASSERT_TRUE(from.has_value()) << c.from;
  Time got = (*schedule)->Next(*from);
  // The zero time means no firing within the horizon, so it is tested directly instead of being
  // compared as text.
  if (*c.want == '\0') {
    EXPECT_TRUE(got.IsZero()) << c.expr << " from " << c.from << " gave " << got.FormatRFC3339();
    return;
  }
  // Comparing text also checks the zone: 02:00+01:00 and 03:00+02:00 on the same day are one
  // instant but would not pass for each other.
  EXPECT_EQ(got.FormatRFC3339(), c.want) << c.expr << " from " << c.from;
}

TEST(CronScheduleTest, NextInUTC) {
  // Some rows worked through: "5/20" allows seconds 5, 25 and 45, so 30 leads to 45. "JAN/3"
  // allows months 1, 4, 7 and 10, so February leads to April. 2 February 2024 is a Friday, so "1 *
  // MON" fires on Monday the 5th, while "1 * *" waits for 1 March. "30 2" makes Next run through
  // its whole horizon without a match.
  const NextCase cases[] = {
      {"*/5 * * * * *", "2024-01-01T00:00:03Z", "2024-01-01T00:00:05Z"},
      {"15,45 * * * * *", "2024-01-01T00:00:15Z", "2024-01-01T00:00:45Z"},  // strictly after
      {"5/20 * * * * *", "2024-01-01T00:00:30Z", "2024-01-01T00:00:45Z"},
      {"0 0 0 31 * *", "2024-04-15T00:00:00Z", "2024-05-31T00:00:00Z"},  // April has 30 days
      {"0 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},  // next leap day
      {"0 0 0 29 FEB ?", "2024-02-28T12:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 0 0 30 2 *", "2024-01-01T00:00:00Z", ""},  // never
      {"0 30 9 * * MON-FRI", "2024-02-17T10:00:00Z", "2024-02-19T09:30:00Z"},
      {"0 0 12 1 * MON", "2024-02-02T00:00:00Z", "2024-02-05T12:00:00Z"},  // either day field
      {"0 0 12 1 * *", "2024-02-02T00:00:00Z", "2024-03-01T12:00:00Z"},
      {"0 0 0 ? * sun", "2024-02-19T00:00:00Z", "2024-02-25T00:00:00Z"},
      {"0 0 0 1 JAN/3 *", "2024-02-10T00:00:00Z", "2024-04-01T00:00:00Z"},
      {"0 59 23 31 12 *", "2024-12-31T23:59:00Z", "2025-12-31T23:59:00Z"},
      {"@yearly", "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"@annually", "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"@monthly", "2024-01-31T12:00:00Z", "2024-02-01T00:00:00Z"},
      {"@weekly", "2024-02-19T00:00:00Z", "2024-02-25T00:00:00Z"},
      {"@daily", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"@midnight", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"@hourly", "2024-01-01T10:59:59.5Z", "2024-01-01T11:00:00Z"},
      {"@every 90s", "2024-01-01T10:00:00.7Z", "2024-01-01T10:01:30Z"},
      {"@every 1500ms", "2024-01-01T10:00:00Z", "2024-01-01T10:00:01Z"},  // whole seconds
      {"  0 0 * * * *  ", "2024-01-01T10:20:00Z", "2024-01-01T11:00:00Z"},
  };
  for (const auto& c : cases) CheckNext(c, Location::UTC());
}

TEST(CronScheduleTest, NextAcrossDaylightSavingInBerlin) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << "the tz database lacks Europe/Berlin";
  // 2024-03-31 02:00 CET jumps to 03:00 CEST; 2024-10-27 03:00 CEST falls
  // back to 02:00 CET.
  const NextCase cases[] = {
      // A skipped wall time fires at the change.
      {"0 30 2 * * *", "2024-03-31T00:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 2 * * *", "2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"},
      {"0 0 * * * *", "2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 * * * *", "2024-03-31T01:45:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 * * * *", "2024-03-31T03:00:00+02:00", "2024-03-31T03:30:00+02:00"},
      {"* * * * * *", "2024-03-31T01:59:59+01:00", "2024-03-31T03:00:00+02:00"},
      // A repeated wall time fires once, at its first occurrence...
      {"0 30 2 * * *", "2024-10-27T00:00:00+02:00", "2024-10-27T02:30:00+02:00"},
      {"0 30 2 * * *", "2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"},
      {"0 30 2 * * *", "2024-10-27T02:10:00+01:00", "2024-10-28T02:30:00+01:00"},
      {"0 0 2-3 * * *", "2024-10-27T02:00:00+02:00", "2024-10-27T03:00:00+01:00"},
      // ...unless the schedule runs every hour: it goes on in real time.
      {"0 */30 * * * *", "2024-10-27T02:45:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"0 */30 * * * *", "2024-10-27T02:00:00+01:00", "2024-10-27T02:30:00+01:00"},
      // Ordinary days keep their wall time in either offset.
      {"0 0 9 * * *", "2024-03-30T10:00:00+01:00", "2024-03-31T09:00:00+02:00"},
      {"0 0 9 * * *", "2024-10-26T10:00:00+02:00", "2024-10-27T09:00:00+01:00"},
      {"@daily", "2024-10-26T12:00:00+02:00", "2024-10-27T00:00:00+02:00"},
  };
  for (const auto& c : cases) CheckNext(c, *berlin);
}

// A change in the very second after the search's start must still fire the
// wall times it skips, at the moment of the change.
TEST(CronScheduleTest, ASpringForwardRightAfterTheStartStillFires) {
  // Adds the zone to a row, since each one here may need a different location.
  struct ZoneCase {
    const char* zone;
    NextCase next;
  };
  // From 01:59:59 in New York the next second already has the new offset, so the skipped 02:59:59
  // or 02:30:30 must fire at 03:00. Starting one second earlier, "59 59 1,2" still finds 01:59:59
  // itself. In Santiago the skipped time is midnight, so @daily fires at 01:00 and then returns to
  // midnight the day after.
  const ZoneCase cases[] = {
      // 2025-03-09 02:00 EST jumps to 03:00 EDT.
      {"America/New_York",
       {"59 59 1,2 * * *", "2025-03-09T01:59:59-05:00", "2025-03-09T03:00:00-04:00"}},
      {"America/New_York",
       {"59 59 1,2 * * *", "2025-03-09T01:59:58-05:00", "2025-03-09T01:59:59-05:00"}},
      {"America/New_York",
       {"30 30 2 * * *", "2025-03-09T01:59:59-05:00", "2025-03-09T03:00:00-04:00"}},
      {"America/New_York",
       {"30 30 2 * * *", "2025-03-09T01:59:58-05:00", "2025-03-09T03:00:00-04:00"}},
      {"America/New_York",
       {"30 30 2 * * *", "2025-03-09T03:00:00-04:00", "2025-03-10T02:30:30-04:00"}},
      // 2025-03-30 02:00 CET jumps to 03:00 CEST.
      {"Europe/Berlin", {"0 30 2 * * *", "2025-03-30T01:59:59+01:00", "2025-03-30T03:00:00+02:00"}},
      {"Europe/Berlin", {"0 0 2 * * *", "2025-03-30T01:59:59+01:00", "2025-03-30T03:00:00+02:00"}},
      // 2027-09-05 00:00 -04 jumps to 01:00 -03: midnight never shows.
      {"America/Santiago", {"@daily", "2027-09-04T23:59:59-04:00", "2027-09-05T01:00:00-03:00"}},
      {"America/Santiago", {"@daily", "2027-09-04T23:59:58-04:00", "2027-09-05T01:00:00-03:00"}},
      {"America/Santiago", {"@daily", "2027-09-05T01:00:00-03:00", "2027-09-06T00:00:00-03:00"}},
  };
  for (const auto& c : cases) {
    auto loc = Location::Load(c.zone);
    ASSERT_TRUE(loc.has_value()) << "the tz database lacks " << c.zone;
    CheckNext(c.next, *loc);
  }
}

TEST(CronScheduleTest, RefusesBadExpressions) {
  // The rows reach different refusals: field count, range limits, a zero step, a backwards range,
  // empty terms, unknown names, bad periods and unknown descriptors. Day of week 7 is refused
  // because Sunday is written only as 0 or SUN.
  const char* bad[] = {
      "",
      "* * * * *",  // five fields
      "* * * * * * *",
      "60 * * * * *",
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 13 *",
      "* * * * * 7",
      "*/0 * * * * *",
      "5-1 * * * * *",
      "a * * * * *",
      "1,,2 * * * * *",
      "1- * * * * *",
      "* * * * FOO *",
      "@every",
      "@every 0s",
      "@every -1m",
      "@every soon",
      "@fortnightly",
      "@daily extra",
  };
  for (const char* expr : bad) {
    auto got = ParseCronSpec(expr, Location::UTC());
    // Must stop here on a wrongly accepted expression, since the checks below read error().
    ASSERT_FALSE(got.has_value()) << expr;
    // The returned error is not the plain one itself; Is finds it by following Unwrap.
    EXPECT_TRUE(got.error().Is(ErrInvalidCronExpression)) << expr;
    EXPECT_TRUE(got.error().Text().starts_with("invalid cron expression: ")) << got.error().Text();
  }
  // Leaves out the location, so the default null is covered too, and pins the full wording with
  // the count of fields found.
  EXPECT_EQ(ParseCronSpec("* * * * *").error().Text(),
            "invalid cron expression: expected exactly 6 fields, found 5");
}

}  // namespace
}  // namespace qv::timeutil
