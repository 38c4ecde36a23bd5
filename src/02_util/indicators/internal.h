// Helpers shared by the indicator sources, not meant for their callers.
#ifndef QV_02_UTIL_INDICATORS_INTERNAL_H_
#define QV_02_UTIL_INDICATORS_INTERNAL_H_

#include <cstdint>
#include <limits>
#include <span>

#include "01_vocab/base/decimal.h"

namespace qv::indicators::internal {

inline constexpr Decimal kOne = Decimal::FromInt(1);
inline constexpr Decimal kHundred = Decimal::FromInt(100);

// Larger lengths are refused so that every value count (at most
// 2 x length - 1) fits in int64_t.
inline constexpr int64_t kMaxLength = std::numeric_limits<int64_t>::max() / 2;

inline bool ValidLength(int64_t length) { return length >= 1 && length <= kMaxLength; }

inline bool SizeIs(std::span<const Decimal> values, int64_t count) {
  return count >= 0 && values.size() == static_cast<uint64_t>(count);
}

inline Decimal Sum(std::span<const Decimal> values) {
  Decimal sum;
  for (const Decimal& v : values) sum += v;
  return sum;
}

// value / n for n >= 1, which cannot fail.
inline Decimal DivByCount(const Decimal& value, int64_t n) {
  return value.Div(Decimal::FromInt(n)).value_or(Decimal());
}

}  // namespace qv::indicators::internal

#endif  // QV_02_UTIL_INDICATORS_INTERNAL_H_
