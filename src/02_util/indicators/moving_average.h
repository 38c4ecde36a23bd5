// Moving averages over decimal series: simple, weighted, exponential, double
// exponential and Hull, behind the common interface MA.
//
// Every object is made by its New* constructor, which checks the length; a
// default-constructed object is invalid and its Calc fails with
// ErrInvalidIndicator. Count() tells how many values Calc needs; Calc takes
// exactly that many, oldest first (the last value is the most recent), and
// fails with ErrInvalidDataSize otherwise. Nothing is kept between calls.
//
// Arithmetic is exact except that every division rounds its quotient half
// away from zero to 16 fractional digits, each on its own. The exponential
// smoothing step has no division, so EMA and DEMA results carry all the
// digits of their products (about 16 more per step).
//
// Thread safety: objects are immutable after construction; Calc has no side
// effects, so one object may be used from several threads at once.
#ifndef QV_02_UTIL_INDICATORS_MOVING_AVERAGE_H_
#define QV_02_UTIL_INDICATORS_MOVING_AVERAGE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"

namespace qv::indicators {

// Kinds of moving average, with the keywords of their text form.
enum class MAType : int {
  kDoubleExponential = 1,  // "double-exponential"
  kExponential = 2,        // "exponential"
  kHull = 3,               // "hull"
  kSimple = 4,             // "simple"
  kWeighted = 5,           // "weighted"
};

// The keyword of type; ErrInvalidMovingAverage for any other value.
Result<std::string_view> Text(MAType type);
// The type whose keyword is exactly text (case-sensitive);
// ErrInvalidMovingAverage otherwise.
Result<MAType> ParseMAType(std::string_view text);

// A moving average of some kind.
class MA {
 public:
  virtual ~MA() = default;
  // The average of exactly Count() values, oldest first.
  virtual Result<Decimal> Calc(std::span<const Decimal> values) const = 0;
  // The number of values Calc needs; 0 for an invalid object.
  virtual int64_t Count() const = 0;
};

// The mean of length values.
class SMA final : public MA {
 public:
  SMA() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const override;
  int64_t Count() const override { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<SMA> NewSMA(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// Value i (from 0, oldest) weighs (i + 1) / (length x (length + 1) / 2),
// each weight rounded on its own; the result is the exact weighted sum.
class WMA final : public MA {
 public:
  WMA() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const override;
  int64_t Count() const override { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<WMA> NewWMA(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// Seeded with the SMA of the oldest length values, then smoothed with each
// of the remaining length - 1 values: 2 x length - 1 values in all.
class EMA final : public MA {
 public:
  EMA() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const override;
  int64_t Count() const override;
  // One smoothing step: value x m + prev x (1 - m), m = 2 / (length + 1).
  Result<Decimal> CalcNext(const Decimal& prev, const Decimal& value) const;
  bool valid() const { return valid_; }
  int64_t length() const { return sma_.length(); }
  const SMA& sma() const { return sma_; }

 private:
  friend Result<EMA> NewEMA(int64_t length);
  friend class DEMA;
  Decimal Step(const Decimal& prev, const Decimal& value) const {
    return value * multiplier_ + prev * rest_;
  }

  bool valid_ = false;
  SMA sma_;
  Decimal multiplier_;  // 2 / (length + 1), rounded
  Decimal rest_;        // 1 - multiplier_, exact
};

// The EMA of the length exponential averages that 2 x length - 1 values
// give, seeded with the oldest of them.
class DEMA final : public MA {
 public:
  DEMA() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const override;
  int64_t Count() const override { return ema_.Count(); }
  bool valid() const { return valid_; }
  int64_t length() const { return ema_.length(); }
  const EMA& ema() const { return ema_; }

 private:
  friend Result<DEMA> NewDEMA(int64_t length);
  bool valid_ = false;
  EMA ema_;
};

// The WMA of length s = floor(sqrt(length)) over s values 2 x WMA(length / 2)
// - WMA(length) of consecutive windows: length + s - 1 values in all. A
// length of 1 has no half-length average and is refused.
class HMA final : public MA {
 public:
  HMA() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const override;
  int64_t Count() const override;
  bool valid() const { return valid_; }
  int64_t length() const { return wma_.length(); }
  const WMA& wma() const { return wma_; }

 private:
  friend Result<HMA> NewHMA(int64_t length);
  bool valid_ = false;
  WMA wma_;
  int64_t root_ = 0;  // floor(sqrt(length)) in binary floating point
};

// ErrInvalidLength for a length below 1 (HMA: below 2), one whose value
// count would not fit in 64 bits, and for EMA and DEMA one above 2^26, whose
// exact result would need more fractional digits than a decimal can hold.
Result<SMA> NewSMA(int64_t length);
Result<WMA> NewWMA(int64_t length);
Result<EMA> NewEMA(int64_t length);
Result<DEMA> NewDEMA(int64_t length);
Result<HMA> NewHMA(int64_t length);

// The average of the kind type names: ErrInvalidMovingAverage for an unknown
// type, otherwise the constructor's own error.
Result<std::shared_ptr<const MA>> NewMA(MAType type, int64_t length);

}  // namespace qv::indicators

#endif  // QV_02_UTIL_INDICATORS_MOVING_AVERAGE_H_
