// Oscillators over decimal series: rate of change, relative strength index,
// stochastic oscillator, stochastic RSI, Aroon and commodity channel index.
//
// The rules of moving_average.h hold: objects come from their New*
// constructors (a default-constructed object is invalid and its Calc fails
// with ErrInvalidIndicator, checked first), Calc takes exactly Count()
// values, oldest first (ErrInvalidDataSize otherwise), arithmetic is exact
// with every division rounded half away from zero to 16 places on its own.
//
// Thread safety: objects are immutable after construction; Calc has no side
// effects, so one object may be used from several threads at once.
#ifndef QV_02_UTIL_INDICATORS_OSCILLATORS_H_
#define QV_02_UTIL_INDICATORS_OSCILLATORS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "02_util/indicators/moving_average.h"

namespace qv::indicators {

// (newest / oldest - 1) x 100: the change in per cent over the window. An
// oldest value of 0 gives ErrDivideByZero.
class ROC {
 public:
  ROC() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const;
  int64_t Count() const { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<ROC> NewROC(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// 100 - 100 / (1 + g / l) with g and l the sums of rises and falls between
// consecutive values, each divided by length (not by the number of
// changes). 0 when nothing rose or stayed (a change of 0 counts as a rise),
// 100 when nothing fell. Falls too small to survive the division by length
// give ErrDivideByZero.
class RSI {
 public:
  RSI() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const;
  int64_t Count() const { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<RSI> NewRSI(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// Where the newest value lies between the lowest and the highest, 0 to 100;
// 0 when all values are equal.
class Stoch {
 public:
  Stoch() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const;
  int64_t Count() const { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<Stoch> NewStoch(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// Where the newest of length consecutive RSIs lies between their lowest and
// highest, as a fraction from 0 to 1 (0 when they are all equal):
// 2 x length - 1 values in all.
class StochRSI {
 public:
  StochRSI() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const;
  int64_t Count() const { return rsi_.length() == 0 ? 0 : 2 * rsi_.length() - 1; }
  bool valid() const { return valid_; }
  int64_t length() const { return rsi_.length(); }
  const RSI& rsi() const { return rsi_; }

 private:
  friend Result<StochRSI> NewStochRSI(int64_t length);
  bool valid_ = false;
  RSI rsi_;
};

// Aroon direction keyword: "up" (or "u"), "down" (or "d").
enum class Trend : int {
  kUp = 1,
  kDown = 2,
};

// "up" or "down"; ErrInvalidTrend for any other value.
Result<std::string_view> Text(Trend trend);
// "up" or "u", "down" or "d", exactly; ErrInvalidTrend otherwise.
Result<Trend> ParseTrend(std::string_view text);
// ErrInvalidTrend unless trend is kUp or kDown.
Error Validate(Trend trend);

struct AroonValues {
  Decimal up;
  Decimal down;
};

// How recent the highest (up) and the lowest (down) value are, 0 to 100:
// (length - periods since it) x 100 / length. Of equal extremes the most
// recent counts.
class Aroon {
 public:
  Aroon() = default;  // invalid
  Result<AroonValues> Calc(std::span<const Decimal> values) const;
  // The up or the down value; an invalid trend fails first.
  Result<Decimal> CalcTrend(std::span<const Decimal> values, Trend trend) const;
  int64_t Count() const { return length_; }
  bool valid() const { return valid_; }
  int64_t length() const { return length_; }

 private:
  friend Result<Aroon> NewAroon(int64_t length);
  bool valid_ = false;
  int64_t length_ = 0;
};

// (newest - MA) / (0.015 x MeanDeviation), over the Count() values of its
// moving average (the mean deviation too); 0 when the deviation is 0. Not
// multiplied by 100.
class CCI {
 public:
  CCI() = default;  // invalid
  Result<Decimal> Calc(std::span<const Decimal> values) const;
  int64_t Count() const { return ma_ == nullptr ? 0 : ma_->Count(); }
  bool valid() const { return valid_; }
  const std::shared_ptr<const MA>& ma() const { return ma_; }

 private:
  friend Result<CCI> NewCCI(MAType type, int64_t length);
  bool valid_ = false;
  std::shared_ptr<const MA> ma_;
};

// ErrInvalidLength for a length below 1 or one whose value count would not
// fit in 64 bits.
Result<ROC> NewROC(int64_t length);
Result<RSI> NewRSI(int64_t length);
Result<Stoch> NewStoch(int64_t length);
Result<StochRSI> NewStochRSI(int64_t length);
Result<Aroon> NewAroon(int64_t length);
// NewMA's errors.
Result<CCI> NewCCI(MAType type, int64_t length);

}  // namespace qv::indicators

#endif  // QV_02_UTIL_INDICATORS_OSCILLATORS_H_
