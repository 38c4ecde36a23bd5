/*
 * Converts durations to floating-point units and rounds them in whole nanoseconds, saturating
 * where a result would not fit.
 */
#include "03_log/timeutil/duration.h"

namespace qv::timeutil {

namespace {

// Splits first so that large counts keep their precision.
double InUnits(Duration d, int64_t unit) {
  int64_t whole = d.count() / unit;
  int64_t rest = d.count() % unit;
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit);
}

bool LessThanHalf(int64_t x, int64_t y) {
  // Doubling is done unsigned because twice a large remainder can exceed int64_t.
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}

}  // namespace

double Hours(Duration d) { return InUnits(d, kHour.count()); }
double Minutes(Duration d) { return InUnits(d, kMinute.count()); }
double Seconds(Duration d) { return InUnits(d, kSecond.count()); }

Duration Round(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  int64_t v = d.count();
  int64_t step = m.count();
  int64_t r = v % step;
  if (v < 0) {
    // For -90min and a step of 1h, r is 30min, not less than half, so the result is -90min - 30min
    // = -2h.
    r = -r;
    if (LessThanHalf(r, step)) return Duration(v + r);
    // Grouped so that v - step cannot overflow on its own.
    if (v >= Duration::min().count() + (step - r)) return Duration(v - (step - r));
    return Duration::min();
  }
  if (LessThanHalf(r, step)) return Duration(v - r);
  if (v <= Duration::max().count() - (step - r)) return Duration(v + (step - r));
  return Duration::max();
}

Duration Truncate(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  // The remainder has the sign of d, so -90min becomes -90min + 30min = -1h.
  return d - d % m;
}

}  // namespace qv::timeutil
