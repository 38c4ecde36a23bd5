/*
 * Turns a moving average and a standard deviation into an upper band, a lower band and a relative
 * width. CalcMiddle does the checks and yields the average with the half width; Calc and CalcBand
 * both derive their results from that pair, so they agree digit for digit. Errors travel up
 * unchanged as Result values.
 */
#include "02_util/indicators/bands.h"

#include "02_util/indicators/errors.h"
#include "02_util/indicators/internal.h"
#include "02_util/indicators/statistics.h"

namespace qv::indicators {

using internal::kHundred;
using internal::SizeIs;

Result<std::string_view> Text(Band band) {
  switch (band) {
    case Band::kUpper:
      return "upper";
    case Band::kLower:
      return "lower";
    case Band::kWidth:
      return "width";
  }
  // Reached when band holds a number outside the enumerators, such as a cast 4.
  return Fail(ErrInvalidBand);
}

Result<Band> ParseBand(std::string_view text) {
  if (text == "upper") return Band::kUpper;
  if (text == "lower") return Band::kLower;
  if (text == "width") return Band::kWidth;
  return Fail(ErrInvalidBand);
}

Error Validate(Band band) {
  if (Text(band)) return Error();
  return ErrInvalidBand;
}

Result<BB> NewBB(MAType type, const Decimal& std_dev, int64_t length) {
  Result<std::shared_ptr<const MA>> ma = NewMA(type, length);
  if (!ma) return Fail(ma.error());
  if (!std_dev.IsPositive()) return Fail(ErrInvalidStandardDeviation);
  BB bb;
  bb.valid_ = true;
  bb.std_dev_ = std_dev;
  bb.ma_ = *std::move(ma);
  return bb;
}

// The moving average and the half width of the bands.
struct BB::Middle {
  Decimal average;
  Decimal offset;
};

Result<BB::Middle> BB::CalcMiddle(std::span<const Decimal> values) const {
  // Must precede the size check: a default BB has Count() 0, so an empty span would pass it and
  // the null ma_ would be dereferenced.
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  Result<Decimal> average = ma_->Calc(values);
  if (!average) return Fail(average.error());
  return Middle{*std::move(average), StandardDeviation(values) * std_dev_};
}

namespace {

// The ratio is rounded to 16 places before scaling, so a width has at most 14. For upper 4, lower
// 0 and average 2: 4 / 2 = 2, times 100 gives 200.
Result<Decimal> Width(const Decimal& upper, const Decimal& lower, const Decimal& average) {
  Result<Decimal> ratio = (upper - lower).Div(average);
  if (!ratio) return ratio;
  return *ratio * kHundred;
}

}  // namespace

Result<BBValues> BB::Calc(std::span<const Decimal> values) const {
  Result<Middle> m = CalcMiddle(values);
  if (!m) return Fail(m.error());
  BBValues bands{m->average + m->offset, m->average - m->offset, Decimal()};
  Result<Decimal> width = Width(bands.upper, bands.lower, m->average);
  if (!width) return Fail(width.error());
  bands.width = *std::move(width);
  return bands;
}

Result<Decimal> BB::CalcBand(std::span<const Decimal> values, Band band) const {
  // With other values refused here, leaving the switch below means kWidth.
  if (Error err = Validate(band)) return Fail(err);
  Result<Middle> m = CalcMiddle(values);
  if (!m) return Fail(m.error());
  switch (band) {
    case Band::kUpper:
      return m->average + m->offset;
    case Band::kLower:
      return m->average - m->offset;
    case Band::kWidth:
      break;
  }
  return Width(m->average + m->offset, m->average - m->offset, m->average);
}

}  // namespace qv::indicators
