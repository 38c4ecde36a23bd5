// Cron schedules with a seconds field.
//
// An expression has exactly six fields separated by blanks: second (0-59),
// minute (0-59), hour (0-23), day of month (1-31), month (1-12 or JAN-DEC)
// and day of week (0-6 or SUN-SAT, 0 is Sunday); names are read in any
// letter case. A field is "*" or "?" (any value) or a list of terms joined
// by ",", each a value, a range "a-b", or either followed by "/step"; "a/n"
// means from a to the field's maximum. When both day fields are restricted
// a day matches either of them; otherwise it must match both.
//
// Descriptors stand for whole expressions: "@yearly" (also "@annually"),
// "@monthly", "@weekly", "@daily" (also "@midnight"), "@hourly", and
// "@every <duration text>", which fires every period (whole seconds, at
// least one) counted from the previous firing, in any zone.
//
// Field schedules follow the wall clock of their zone. When a
// daylight-saving change skips a wall time that matches, the schedule fires
// at the moment of the change instead. When a change repeats wall times,
// they fire once, at their first occurrence, unless the schedule matches
// every hour: such schedules keep running through both passes, so frequent
// jobs keep their rhythm in real time.
//
// Schedules are immutable and may be shared between threads.
#ifndef QV_03_LOG_TIMEUTIL_CRON_SCHEDULE_H_
#define QV_03_LOG_TIMEUTIL_CRON_SCHEDULE_H_

#include <memory>
#include <string_view>

#include "01_vocab/base/time.h"

namespace qv::timeutil {

class CronSchedule {
 public:
  virtual ~CronSchedule() = default;
  // The first firing time strictly after t, in the schedule's zone; the zero
  // time when the schedule does not fire within five years.
  virtual Time Next(const Time& t) const = 0;
};

// The plain error that every refused expression wraps.
extern const Error ErrInvalidCronExpression;

// Reads an expression for the zone loc (the machine's local zone when
// null). Fails with an error that reads "invalid cron expression: <reason>" and
// is ErrInvalidCronExpression along its chain.
Result<std::shared_ptr<const CronSchedule>> ParseCronSpec(std::string_view expr,
                                                          const Location* loc = nullptr);

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_CRON_SCHEDULE_H_
