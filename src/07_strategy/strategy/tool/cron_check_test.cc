#include "07_strategy/strategy/tool/cron_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::tool {
namespace {

Time At(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

TEST(CronExpressionTest, Syntax) {
  for (const char* ok :
       {"* * * * *", "0 9 * * *", "*/5 * * * * *", "0 0 9 * * * 2030", "0 9 * * * 2030",
        "0,30 8-17/2 ? jan-MAR Mon-fri", "  0   9 * * *  ", "@Daily", "@everysecond", "0 0 * * 7",
        "5/15 * * * *", "* * * * * * 2024-2030/2"}) {
    EXPECT_TRUE(CronExpression::Parse(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "* * * *", "* * * * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                          "* * * 13 *", "* * * * 8", "5-1 * * * *", "*/0 * * * *", "1,,2 * * * *",
                          "x * * * *", "@never", "* * * * * * 10000",
                          // Six fields end in a year only when it is one plain year.
                          "* * * * * 2024-2030/2"}) {
    EXPECT_FALSE(CronExpression::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(CronExpression::Parse("* * * *").error().Text(),
            "expr should contain 5-7 segments separated by space");
}

TEST(CronExpressionTest, IsDue) {
  struct Case {
    const char* expr;
    const char* at;
    bool due;
  };
  // 2024-03-04 is a Monday.
  const Case cases[] = {
      // Without a seconds field only the first second of the minute
      // matches.
      {"30 9 * * *", "2024-03-04T09:30:00Z", true},
      {"30 9 * * *", "2024-03-04T09:30:00.9Z", true},
      {"30 9 * * *", "2024-03-04T09:30:01Z", false},
      {"30 9 * * *", "2024-03-04T09:30:15Z", false},
      {"30 9 * * *", "2024-03-04T09:30:59.9Z", false},
      {"30 9 * * *", "2024-03-04T09:31:00Z", false},
      // With one, only the seconds it names.
      {"0 30 9 * * *", "2024-03-04T09:30:00Z", true},
      {"0 30 9 * * *", "2024-03-04T09:30:01Z", false},
      {"*/20 * * * * *", "2024-03-04T09:30:40Z", true},
      {"*/20 * * * * *", "2024-03-04T09:30:41Z", false},
      // Both day fields must match.
      {"* * 4 * MON", "2024-03-04T12:00:00Z", true},
      {"* * 4 * TUE", "2024-03-04T12:00:00Z", false},
      {"* * * * 7", "2024-03-03T12:00:00Z", true},  // a Sunday
      // Day-of-week steps stop at Saturday, as in the scheduler's cron;
      // 7 names Sunday only on its own or ending a range.
      {"* * * * 1/2", "2024-03-08T12:00:00Z", true},   // a Friday
      {"* * * * 1/2", "2024-03-03T12:00:00Z", false},  // a Sunday
      {"* * * * 1/2", "2024-03-05T12:00:00Z", false},  // a Tuesday
      {"* * * * */3", "2024-03-09T12:00:00Z", true},   // a Saturday
      {"* * * * 5-7/2", "2024-03-03T12:00:00Z", true},
      {"* * * * 5-7", "2024-03-02T12:00:00Z", true},
      {"* * * mar *", "2024-03-04T12:00:00Z", true},
      {"* * * 4-12 *", "2024-03-04T12:00:00Z", false},
      // A six-field expression ending in a four-digit year has no seconds.
      {"0 12 * * * 2024", "2024-03-04T12:00:00Z", true},
      {"0 12 * * * 2024", "2024-03-04T12:00:30Z", false},
      {"0 12 * * * 2025", "2024-03-04T12:00:00Z", false},
      {"0 0 12 * * * 2023-2029/2", "2024-03-04T12:00:00Z", false},
      {"0 0 12 * * * 2023-2029/2", "2025-03-04T12:00:00Z", true},
      {"@hourly", "2024-03-04T12:00:00Z", true},
      {"@hourly", "2024-03-04T12:00:42Z", false},
      {"@hourly", "2024-03-04T12:01:00Z", false},
      {"@30minutes", "2024-03-04T12:30:00Z", true},
      {"@30minutes", "2024-03-04T12:30:10Z", false},
      {"@always", "2024-03-04T12:31:00Z", true},
      {"@always", "2024-03-04T12:31:01Z", false},
      {"@everysecond", "2024-03-04T12:31:01Z", true},
      {"@yearly", "2024-01-01T00:00:00Z", true},
      {"@yearly", "2024-01-02T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    auto e = CronExpression::Parse(c.expr);
    ASSERT_TRUE(e.has_value()) << c.expr << ": " << e.error().Text();
    EXPECT_EQ(e->IsDue(At(c.at)), c.due) << c.expr << " at " << c.at;
  }
}

}  // namespace
}  // namespace qv::tool
