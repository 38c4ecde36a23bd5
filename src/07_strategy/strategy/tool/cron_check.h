// The schedules of the curfew tool: cron expressions tested against one
// instant ("is it due now?"), not a scheduler.
//
// An expression has 5 to 7 fields separated by blanks: an optional second,
// then minute, hour, day of month, month and day of week, then an optional
// year. Six fields whose last is a four-digit number are minute to year;
// otherwise six fields start with the second. Without a second field the
// second is 0: such an expression is due only during the first second of a
// matching minute (back-test frames open on second 0).
//
// A field is "*" or "?" (anything), or a list of terms joined by ",", each
// a value, a range "a-b", or either of them (or "*") followed by "/step".
// Values: second and minute 0-59, hour 0-23, day of month 1-31, month 1-12
// or JAN-DEC, day of week 0-7 or SUN-SAT (0 and 7 are Sunday), year
// 1-9999; names and shortcuts are read in any letter case. "a/n" and "*/n"
// run to the end of the field, which for the day of week is Saturday (6),
// as in the scheduler's cron: "1/2" is Monday, Wednesday and Friday. An expression is
// due at t when every field matches that part of t (both day fields
// included). Shortcuts: "@yearly"/"@annually", "@monthly", "@weekly",
// "@daily", "@hourly", "@always", "@5minutes", "@10minutes", "@15minutes",
// "@30minutes" and "@everysecond".
//
// Thread safety: immutable after Parse; IsDue may run on any task.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_CRON_CHECK_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_CRON_CHECK_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::tool {

class CronExpression {
 public:
  // Reads an expression; a plain error (no status) names what is wrong.
  static Result<CronExpression> Parse(std::string_view expr);

  // Whether t, read in its own zone, matches every field.
  bool IsDue(const Time& t) const;

 private:
  struct YearTerm {
    int64_t low;
    int64_t high;
    int64_t step;
  };

  uint64_t second_ = 0;
  uint64_t minute_ = 0;
  uint64_t hour_ = 0;
  uint64_t day_ = 0;
  uint64_t month_ = 0;
  uint64_t weekday_ = 0;
  // Empty: any year.
  std::vector<YearTerm> years_;
};

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_CRON_CHECK_H_
