// Exact exponential smoothing over wide integers, for EMA and DEMA.
//
// A smoothing step x m + p (1 - m) multiplies without rounding, so every step
// adds 16 fractional digits and the averages soon outgrow 128 bits. Rather
// than let each step allocate arbitrary-precision temporaries, these
// functions run the steps over the integers the decimals stand for, scaled
// to the final exponent, in scratch limbs, and build one decimal at the end.
// The result is the same value that the decimal steps give.
//
// They take values of any size whose exponents lie within a few thousand
// digits of each other, a seed with 16 fractional digits and a 128-bit
// coefficient (an average of such values), and a multiplier with 16
// fractional digits. Anything else gives nullopt and the caller takes the
// decimal steps.
#ifndef QV_02_UTIL_INDICATORS_SMOOTHING_H_
#define QV_02_UTIL_INDICATORS_SMOOTHING_H_

#include <optional>
#include <span>

#include "01_vocab/base/decimal.h"

namespace qv::indicators::internal {

// e = seed, then e = x m + e (1 - m) for each value x in order; multiplier
// is m (16 fractional digits, between 0 and 1).
std::optional<Decimal> SmoothExactly(const Decimal& seed, std::span<const Decimal> values,
                                     const Decimal& multiplier);

// As SmoothExactly, while r = seed, then r = e m + r (1 - m) after each step
// of e; gives r.
std::optional<Decimal> SmoothTwiceExactly(const Decimal& seed, std::span<const Decimal> values,
                                          const Decimal& multiplier);

}  // namespace qv::indicators::internal

#endif  // QV_02_UTIL_INDICATORS_SMOOTHING_H_
