/*
 * Reduces a decimal series to its mean and two measures of spread. Both measures start from the
 * already rounded Average and divide each term by the count before adding it, so the rounding of
 * the terms carries into the result. Only SquareRoot leaves decimal arithmetic, for binary
 * doubles.
 */
#include "02_util/indicators/statistics.h"

#include <cmath>

#include "02_util/indicators/internal.h"

namespace qv::indicators {

using internal::DivByCount;

Decimal Average(std::span<const Decimal> values) {
  if (values.empty()) return Decimal();
  return DivByCount(internal::Sum(values), static_cast<int64_t>(values.size()));
}

Decimal MeanDeviation(std::span<const Decimal> values) {
  if (values.empty()) return Decimal();
  const Decimal average = Average(values);
  const int64_t n = static_cast<int64_t>(values.size());
  Decimal sum;
  // For 1, 1, 2 the terms are 0.1111111111111111 twice and 0.2222222222222222, adding up to
  // 0.4444444444444444.
  for (const Decimal& v : values) sum += DivByCount((v - average).Abs(), n);
  return sum;
}

Decimal StandardDeviation(std::span<const Decimal> values) {
  if (values.empty()) return Decimal();
  const Decimal average = Average(values);
  const int64_t n = static_cast<int64_t>(values.size());
  Decimal sum;
  for (const Decimal& v : values) {
    const Decimal d = v - average;
    sum += DivByCount(d * d, n);
  }
  return SquareRoot(sum);
}

Decimal SquareRoot(const Decimal& value) {
  // FromDouble gives 0 for the NaN of a negative value and for infinity.
  return Decimal::FromDouble(std::sqrt(value.ToDouble()));
}

}  // namespace qv::indicators
