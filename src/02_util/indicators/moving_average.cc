#include "02_util/indicators/moving_average.h"

#include <cmath>

#include "02_util/indicators/errors.h"
#include "02_util/indicators/internal.h"
#include "02_util/indicators/smoothing.h"

namespace qv::indicators {

using internal::SizeIs;
using internal::ValidLength;

namespace {

constexpr int64_t kMaxExponentialLength = int64_t{1} << 26;

__extension__ typedef unsigned __int128 Uint128;

constexpr int64_t kWeightScale = 10000000000000000;  // 10^16: weights carry 16 places

// The WMA weights (i + 1) / D, D = n (n + 1) / 2, for i = 0, 1, ... as
// coefficients of 10^-16, rounded half away from zero. Stepping the
// quotient and remainder of (i + 1) x 10^16 by those of 10^16 gives exactly
// what dividing each weight on its own gives, without a division per value.
class Weights {
 public:
  explicit Weights(uint64_t n)
      : divisor_(static_cast<Uint128>(n) * (n + 1) / 2),
        step_quotient_(kWeightScale / divisor_),
        step_remainder_(kWeightScale % divisor_) {}

  int64_t Next() {
    quotient_ += step_quotient_;
    remainder_ += step_remainder_;
    if (remainder_ >= divisor_) {
      remainder_ -= divisor_;
      ++quotient_;
    }
    // Half away from zero: up when the remainder is at least half the divisor.
    return static_cast<int64_t>(quotient_) + (remainder_ >= divisor_ - remainder_ ? 1 : 0);
  }

 private:
  Uint128 divisor_;
  Uint128 step_quotient_;
  Uint128 step_remainder_;
  Uint128 quotient_ = 0;
  Uint128 remainder_ = 0;
};

// The WMA of all the values (at least one).
Decimal WeightedSum(std::span<const Decimal> values) {
  Weights weights(values.size());
  Decimal sum;
  for (const Decimal& v : values) sum += v * Decimal::New(weights.Next(), -16);
  return sum;
}

}  // namespace

Result<std::string_view> Text(MAType type) {
  switch (type) {
    case MAType::kDoubleExponential:
      return "double-exponential";
    case MAType::kExponential:
      return "exponential";
    case MAType::kHull:
      return "hull";
    case MAType::kSimple:
      return "simple";
    case MAType::kWeighted:
      return "weighted";
  }
  return Fail(ErrInvalidMovingAverage);
}

Result<MAType> ParseMAType(std::string_view text) {
  if (text == "double-exponential") return MAType::kDoubleExponential;
  if (text == "exponential") return MAType::kExponential;
  if (text == "hull") return MAType::kHull;
  if (text == "simple") return MAType::kSimple;
  if (text == "weighted") return MAType::kWeighted;
  return Fail(ErrInvalidMovingAverage);
}

// ---- SMA ----

Result<SMA> NewSMA(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  SMA sma;
  sma.valid_ = true;
  sma.length_ = length;
  return sma;
}

Result<Decimal> SMA::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  return internal::Sum(values).Div(Decimal::FromInt(length_));
}

// ---- WMA ----

Result<WMA> NewWMA(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  WMA wma;
  wma.valid_ = true;
  wma.length_ = length;
  return wma;
}

Result<Decimal> WMA::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  return WeightedSum(values);
}

// ---- EMA ----

Result<EMA> NewEMA(int64_t length) {
  // Each step adds 16 fractional digits; longer averages would take the
  // exponent of their exact result out of range.
  if (length > kMaxExponentialLength) return Fail(ErrInvalidLength);
  Result<SMA> sma = NewSMA(length);
  if (!sma) return Fail(sma.error());
  EMA ema;
  ema.valid_ = true;
  ema.sma_ = *sma;
  ema.multiplier_ = internal::DivByCount(Decimal::FromInt(2), length + 1);
  ema.rest_ = internal::kOne - ema.multiplier_;
  return ema;
}

int64_t EMA::Count() const { return length() == 0 ? 0 : 2 * length() - 1; }

Result<Decimal> EMA::CalcNext(const Decimal& prev, const Decimal& value) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  return Step(prev, value);
}

Result<Decimal> EMA::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  const std::size_t length = static_cast<std::size_t>(sma_.length());
  Result<Decimal> average = sma_.Calc(values.first(length));
  if (!average) return average;
  const std::span<const Decimal> rest = values.subspan(length);
  if (std::optional<Decimal> e = internal::SmoothExactly(*average, rest, multiplier_)) return *e;
  Decimal e = *std::move(average);
  for (const Decimal& v : rest) e = Step(e, v);
  return e;
}

// ---- DEMA ----

Result<DEMA> NewDEMA(int64_t length) {
  Result<EMA> ema = NewEMA(length);
  if (!ema) return Fail(ema.error());
  DEMA dema;
  dema.valid_ = true;
  dema.ema_ = *std::move(ema);
  return dema;
}

Result<Decimal> DEMA::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  const std::size_t length = static_cast<std::size_t>(ema_.length());
  Result<Decimal> average = ema_.sma_.Calc(values.first(length));
  if (!average) return average;
  const std::span<const Decimal> rest = values.subspan(length);
  if (std::optional<Decimal> r = internal::SmoothTwiceExactly(*average, rest, ema_.multiplier_)) {
    return *r;
  }
  // e runs through the exponential averages, r smooths them in turn. r
  // starts as the first of them: smoothing it with itself changes nothing.
  Decimal e = *std::move(average);
  Decimal r = e;
  for (const Decimal& v : rest) {
    e = ema_.Step(e, v);
    r = ema_.Step(r, e);
  }
  return r;
}

// ---- HMA ----

Result<HMA> NewHMA(int64_t length) {
  // Length 1 has a half length of 0: no average exists for it.
  if (length < 2) return Fail(ErrInvalidLength);
  Result<WMA> wma = NewWMA(length);
  if (!wma) return Fail(wma.error());
  HMA hma;
  hma.valid_ = true;
  hma.wma_ = *wma;
  hma.root_ = static_cast<int64_t>(std::sqrt(static_cast<double>(length)));
  return hma;
}

int64_t HMA::Count() const { return length() == 0 ? 0 : length() + root_ - 1; }

Result<Decimal> HMA::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  const std::size_t length = static_cast<std::size_t>(wma_.length());
  const std::size_t half = length / 2;
  const std::size_t windows = static_cast<std::size_t>(root_);
  // The outer WMA over the window differences, accumulated as they come.
  Weights weights(windows);
  Decimal sum;
  for (std::size_t i = 0; i < windows; ++i) {
    const std::span<const Decimal> window = values.subspan(i, length);
    const Decimal half_average = WeightedSum(window.last(half));
    const Decimal difference = half_average + half_average - WeightedSum(window);
    sum += difference * Decimal::New(weights.Next(), -16);
  }
  return sum;
}

// ---- MA ----

Result<std::shared_ptr<const MA>> NewMA(MAType type, int64_t length) {
  auto make = [](auto made) -> Result<std::shared_ptr<const MA>> {
    if (!made) return Fail(made.error());
    return std::make_shared<const typename decltype(made)::value_type>(*std::move(made));
  };
  switch (type) {
    case MAType::kDoubleExponential:
      return make(NewDEMA(length));
    case MAType::kExponential:
      return make(NewEMA(length));
    case MAType::kHull:
      return make(NewHMA(length));
    case MAType::kSimple:
      return make(NewSMA(length));
    case MAType::kWeighted:
      return make(NewWMA(length));
  }
  return Fail(ErrInvalidMovingAverage);
}

}  // namespace qv::indicators
