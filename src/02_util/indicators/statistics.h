// Statistics over decimal series, as the indicators use them.
//
// Each division rounds half away from zero to 16 fractional digits on its
// own; sums are exact. Thread safety: pure functions.
#ifndef QV_02_UTIL_INDICATORS_STATISTICS_H_
#define QV_02_UTIL_INDICATORS_STATISTICS_H_

#include <span>

#include "01_vocab/base/decimal.h"

namespace qv::indicators {

// The sum divided by the number of values; 0 for no values.
Decimal Average(std::span<const Decimal> values);

// The sum over the values of |v - Average| / n, each term rounded on its
// own; 0 for no values.
Decimal MeanDeviation(std::span<const Decimal> values);

// The population deviation: SquareRoot of the sum over the values of
// (v - Average)^2 / n, each term rounded on its own; 0 for no values.
Decimal StandardDeviation(std::span<const Decimal> values);

// The square root taken in binary double precision, given back as the
// shortest decimal that reads as the same double. Values without a real
// root (negative ones) and values beyond the double range give 0.
Decimal SquareRoot(const Decimal& value);

}  // namespace qv::indicators

#endif  // QV_02_UTIL_INDICATORS_STATISTICS_H_
