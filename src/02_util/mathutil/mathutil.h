// Decimal helpers shared by the connectors, the indicator tools and the
// order outcomes: re-normalising a value, rounding to an exchange's step,
// division that reports a zero divisor, and percentage conversions.
//
// Every division here rounds half away from zero to kDivisionPrecision (16)
// fractional digits. The functions are pure and safe to call from any thread.
#ifndef QV_02_UTIL_MATHUTIL_MATHUTIL_H_
#define QV_02_UTIL_MATHUTIL_MATHUTIL_H_

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"

namespace qv::mathutil {

// The value with no more fractional digits than its canonical text: 1.500
// comes back as 1.5, 1e3 as 1000 with exponent 0. Equal to the value.
Decimal RecreateDecimal(const Decimal& value);

// value / step taken to 16 places, rounded to an integer (down towards
// negative infinity with floor, otherwise half away from zero), times step.
// A zero step gives the value unchanged.
Decimal RoundStep(const Decimal& value, const Decimal& step, bool floor);

// dividend / divisor to 16 places; ErrDivideByZero ("cannot divide by 0", no
// status) for a zero divisor.
Result<Decimal> SafeDiv(const Decimal& dividend, const Decimal& divisor);

// The value that, changed by percent per cent, gives value. A zero percent
// gives the value, a zero value gives zero. At exactly -100 per cent no value
// before exists; the value itself is returned (no change).
Decimal OrigBeforePercent(const Decimal& value, const Decimal& percent);

// value - OrigBeforePercent(value, percent): the absolute change that a
// change of percent per cent ending at value represents (zero at -100).
Decimal PercentToUnitChange(const Decimal& value, const Decimal& percent);

}  // namespace qv::mathutil

#endif  // QV_02_UTIL_MATHUTIL_MATHUTIL_H_
