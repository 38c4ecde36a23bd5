// Duration helpers that std::chrono lacks.
//
// A Duration (std::chrono::nanoseconds) is written as duration text:
// "0s", "1.5µs", "250ms", "1h0m0s", "-1m30s". Reading takes "" and "0" as
// zero and otherwise an optional sign with groups of a decimal number and a
// unit (ns, us, µs, μs, ms, s, m, h); bad text fails with the plain error
// "invalid duration" (ErrInvalidDuration of 01_vocab/base/time.h, no status code).
//
// Every function here is pure and may be called from any thread.
#ifndef QV_03_LOG_TIMEUTIL_DURATION_H_
#define QV_03_LOG_TIMEUTIL_DURATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"

namespace qv::timeutil {

// The canonical duration text.
inline std::string MarshalText(Duration d) { return FormatDuration(d); }
inline std::string String(Duration d) { return FormatDuration(d); }
// Reads duration text.
inline Result<Duration> UnmarshalText(std::string_view text) { return ParseDuration(text); }
inline Result<Duration> Parse(std::string_view text) { return ParseDuration(text); }

// The absolute value; the most negative length gives the largest positive one.
constexpr Duration Abs(Duration d) {
  if (d >= Duration::zero()) return d;
  if (d == Duration::min()) return Duration::max();
  return -d;
}

// The length as a floating-point number of hours, minutes or seconds.
double Hours(Duration d);
double Minutes(Duration d);
double Seconds(Duration d);
// The length as a whole number of units, truncated toward zero.
constexpr int64_t Milliseconds(Duration d) { return d.count() / 1000000; }
constexpr int64_t Microseconds(Duration d) { return d.count() / 1000; }
constexpr int64_t Nanoseconds(Duration d) { return d.count(); }

// d rounded to the nearest multiple of m, halfway values away from zero;
// saturates at the range of Duration. m <= 0 leaves d unchanged.
Duration Round(Duration d, Duration m);
// d rounded toward zero to a multiple of m. m <= 0 leaves d unchanged.
Duration Truncate(Duration d, Duration m);

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_DURATION_H_
