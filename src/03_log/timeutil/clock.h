// The system clock and Unix-time conversions.
//
// Now is the one source of every time the system stamps; it is UTC. Timers
// and deadlines do not use it: they run on the steady clock.
//
// Every function here is pure (apart from reading the clock) and may be
// called from any thread.
#ifndef QV_03_LOG_TIMEUTIL_CLOCK_H_
#define QV_03_LOG_TIMEUTIL_CLOCK_H_

#include <cstdint>
#include <string>

#include "01_vocab/base/time.h"

namespace qv::timeutil {

// The current wall-clock time in UTC.
inline Time Now() { return qv::Now(); }
// The time whole seconds after the Unix epoch, in UTC.
inline Time Unix(int64_t seconds) { return Time::FromUnix(seconds); }
// The time milliseconds after the Unix epoch, in UTC.
inline Time UnixMilli(int64_t milliseconds) { return Time::FromUnixMilli(milliseconds); }
// RFC 3339 in UTC with whole seconds and "Z"; fractions are cut off.
inline std::string Format(const Time& t) { return t.UTC().FormatRFC3339Seconds(); }

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_CLOCK_H_
