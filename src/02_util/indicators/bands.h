// Bollinger bands over decimal series.
//
// The rules of moving_average.h hold: a BB comes from NewBB (a
// default-constructed one is invalid and its Calc fails with
// ErrInvalidIndicator, checked first), Calc takes exactly Count() values,
// oldest first (ErrInvalidDataSize otherwise), arithmetic is exact with
// every division rounded half away from zero to 16 places on its own.
//
// Thread safety: objects are immutable after construction; Calc has no side
// effects, so one object may be used from several threads at once.
#ifndef QV_02_UTIL_INDICATORS_BANDS_H_
#define QV_02_UTIL_INDICATORS_BANDS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "02_util/indicators/moving_average.h"

namespace qv::indicators {

// Which value of the bands a caller wants, with its keyword.
enum class Band : int {
  kUpper = 1,  // "upper"
  kLower = 2,  // "lower"
  kWidth = 3,  // "width"
};

// The keyword of band; ErrInvalidBand for any other value.
Result<std::string_view> Text(Band band);
// The band whose keyword is exactly text; ErrInvalidBand otherwise.
Result<Band> ParseBand(std::string_view text);
// ErrInvalidBand unless band is one of the three.
Error Validate(Band band);

struct BBValues {
  Decimal upper;
  Decimal lower;
  Decimal width;
};

// upper and lower = MA -+ StandardDeviation x multiplier, both over all
// Count() values of the moving average; width = (upper - lower) / MA x 100.
// A moving average of 0 leaves the width undefined: ErrDivideByZero.
class BB {
 public:
  BB() = default;  // invalid
  Result<BBValues> Calc(std::span<const Decimal> values) const;
  // One of the values; an invalid band fails first. The upper and the
  // lower band need no division, so only the width fails on a zero average.
  Result<Decimal> CalcBand(std::span<const Decimal> values, Band band) const;
  int64_t Count() const { return ma_ == nullptr ? 0 : ma_->Count(); }
  bool valid() const { return valid_; }
  const Decimal& std_dev() const { return std_dev_; }
  const std::shared_ptr<const MA>& ma() const { return ma_; }

 private:
  friend Result<BB> NewBB(MAType type, const Decimal& std_dev, int64_t length);
  struct Middle;
  Result<Middle> CalcMiddle(std::span<const Decimal> values) const;

  bool valid_ = false;
  Decimal std_dev_;
  std::shared_ptr<const MA> ma_;
};

// NewMA's errors first, then ErrInvalidStandardDeviation for a multiplier
// of zero or less.
Result<BB> NewBB(MAType type, const Decimal& std_dev, int64_t length);

}  // namespace qv::indicators

#endif  // QV_02_UTIL_INDICATORS_BANDS_H_
