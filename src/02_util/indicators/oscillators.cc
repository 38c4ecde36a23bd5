/*
 * Computes six oscillators, each from one window of decimals ordered oldest first. Calc rejects an
 * invalid object first, then a wrong number of values, and only then reads the window, so the code
 * after those checks can rely on at least one value. RSI and StochRSI share the sums in Moves and
 * the formula in RelativeStrength; Stoch and Aroon share the search in FindExtremes; CCI leaves
 * its average to a moving-average object. Divisions whose divisor is known to be nonzero drop the
 * error with value_or, the others pass it to the caller.
 */
#include "02_util/indicators/oscillators.h"

#include "02_util/indicators/errors.h"
#include "02_util/indicators/internal.h"
#include "02_util/indicators/statistics.h"

namespace qv::indicators {

using internal::kHundred;
using internal::kOne;
using internal::SizeIs;
using internal::ValidLength;

namespace {

constexpr Decimal kCCIConstant = Decimal::New(15, -3);  // 0.015

// The rises and falls between consecutive values of an RSI window. Sums of
// exact decimals are exact, so windows can slide by adding and removing.
struct Moves {
  // Subtracting a negative change keeps losses a sum of sizes, never below 0. For 1 2 1 3 the
  // changes +1, -1, +2 give gains 3 and losses 1.
  void Add(const Decimal& change) {
    if (change.IsNegative()) {
      losses -= change;
      ++falls;
    } else {
      gains += change;
      ++rises;
    }
  }
  // Undoes one Add, so it must get exactly a change added before; the same sign test then picks
  // the same sum and counter.
  void Remove(const Decimal& change) {
    if (change.IsNegative()) {
      losses += change;
      --falls;
    } else {
      gains -= change;
      --rises;
    }
  }

  Decimal gains;
  Decimal losses;
  // The counters tell a flat window from a falling one, which gains alone cannot: both have gains
  // of 0, but 5 5 5 counts two rises.
  int64_t rises = 0;  // changes of 0 or more
  int64_t falls = 0;
};

// The order of the first two tests decides the window of one value: it has no changes, so it gives
// 0, not 100. With gains 3, losses 1 and length 4 the ratio is 0.75 / 0.25 = 3 and the result 100
// - 100 / 4 = 75.
Result<Decimal> RelativeStrength(const Moves& moves, const Decimal& length) {
  if (moves.rises == 0) return Decimal();
  if (moves.falls == 0) return kHundred;
  // length >= 1: these two divisions cannot fail.
  const Decimal gain = moves.gains.Div(length).value_or(Decimal());
  const Decimal loss = moves.losses.Div(length).value_or(Decimal());
  // A loss below 0.5 x 10^-16 per value rounds to 0.
  Result<Decimal> ratio = gain.Div(loss);
  if (!ratio) return ratio;
  // 1 + ratio >= 1.
  return kHundred - kHundred.Div(kOne + *ratio).value_or(Decimal());
}

// Index of the highest and of the lowest value; of equal ones the latest.
struct Extremes {
  std::size_t highest = 0;
  std::size_t lowest = 0;
};

// Starts from index 0, so values must not be empty. The inclusive comparisons move ties to the
// later index: 1 3 3 2 gives highest 2 and lowest 0.
Extremes FindExtremes(std::span<const Decimal> values) {
  Extremes e;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] >= values[e.highest]) e.highest = i;
    if (values[i] <= values[e.lowest]) e.lowest = i;
  }
  return e;
}

}  // namespace

// ---- ROC ----

Result<ROC> NewROC(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  ROC roc;
  roc.valid_ = true;
  roc.length_ = length;
  return roc;
}

Result<Decimal> ROC::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  Result<Decimal> ratio = values.back().Div(values.front());
  if (!ratio) return ratio;
  // The ratio is already rounded to 16 places, so the product has at most 14. A negative oldest
  // value turns the sign: -4 to 2 gives (-0.5 - 1) x 100 = -150.
  return (*ratio - kOne) * kHundred;
}

// ---- RSI ----

Result<RSI> NewRSI(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  RSI rsi;
  rsi.valid_ = true;
  rsi.length_ = length;
  return rsi;
}

Result<Decimal> RSI::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  Moves moves;
  for (std::size_t i = 1; i < values.size(); ++i) moves.Add(values[i] - values[i - 1]);
  return RelativeStrength(moves, Decimal::FromInt(length_));
}

// ---- Stoch ----

Result<Stoch> NewStoch(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  Stoch stoch;
  stoch.valid_ = true;
  stoch.length_ = length;
  return stoch;
}

Result<Decimal> Stoch::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  const Extremes e = FindExtremes(values);
  const Decimal& lowest = values[e.lowest];
  const Decimal range = values[e.highest] - lowest;
  if (range.IsZero()) return Decimal();
  return (values.back() - lowest).Div(range).value_or(Decimal()) * kHundred;
}

// ---- StochRSI ----

Result<StochRSI> NewStochRSI(int64_t length) {
  Result<RSI> rsi = NewRSI(length);
  if (!rsi) return Fail(rsi.error());
  StochRSI stoch;
  stoch.valid_ = true;
  stoch.rsi_ = *rsi;
  return stoch;
}

// Slides one window instead of summing each afresh, so the work grows with length, not with its
// square. Only the newest, lowest and highest RSI are kept.
Result<Decimal> StochRSI::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  const std::size_t length = static_cast<std::size_t>(rsi_.length());
  const Decimal divisor = Decimal::FromInt(rsi_.length());
  // Window i is values[i, i + length): its changes are those ending at
  // i + 1 ... i + length - 1.
  Moves moves;
  for (std::size_t j = 1; j < length; ++j) moves.Add(values[j] - values[j - 1]);
  Result<Decimal> first = RelativeStrength(moves, divisor);
  if (!first) return first;
  Decimal newest = *std::move(first);
  Decimal lowest = newest;
  Decimal highest = newest;
  // Window i loses the change that ended at value i and gains the one ending at its new last
  // value. The last start, length - 1, ends at index 2 x length - 2, the final value. For length 2
  // over 1 2 1 the RSIs are 100, then 0, so the result is 0.
  for (std::size_t i = 1; i < length; ++i) {
    moves.Remove(values[i] - values[i - 1]);
    const std::size_t end = i + length - 1;
    moves.Add(values[end] - values[end - 1]);
    Result<Decimal> r = RelativeStrength(moves, divisor);
    if (!r) return r;
    newest = *std::move(r);
    if (newest < lowest) lowest = newest;
    if (newest > highest) highest = newest;
  }
  if (highest == lowest) return Decimal();
  return (newest - lowest).Div(highest - lowest);
}

// ---- Aroon ----

Result<std::string_view> Text(Trend trend) {
  switch (trend) {
    case Trend::kUp:
      return "up";
    case Trend::kDown:
      return "down";
  }
  // Reached by a value cast from an integer that names no enumerator.
  return Fail(ErrInvalidTrend);
}

Result<Trend> ParseTrend(std::string_view text) {
  if (text == "up" || text == "u") return Trend::kUp;
  if (text == "down" || text == "d") return Trend::kDown;
  return Fail(ErrInvalidTrend);
}

Error Validate(Trend trend) {
  if (trend == Trend::kUp || trend == Trend::kDown) return Error();
  return ErrInvalidTrend;
}

Result<Aroon> NewAroon(int64_t length) {
  if (!ValidLength(length)) return Fail(ErrInvalidLength);
  Aroon aroon;
  aroon.valid_ = true;
  aroon.length_ = length;
  return aroon;
}

Result<AroonValues> Aroon::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, length_)) return Fail(ErrInvalidDataSize);
  const Extremes e = FindExtremes(values);
  // length - periods since index i = i + 1.
  const Decimal length = Decimal::FromInt(length_);
  // Multiplying before dividing keeps all 16 places: index 1 of 3 gives 200 / 3 =
  // 66.6666666666666667. The oldest index still scores 100 / length, so the result is never 0.
  auto recency = [&](std::size_t i) {
    return (Decimal::FromInt(static_cast<int64_t>(i) + 1) * kHundred)
        .Div(length)
        .value_or(Decimal());
  };
  return AroonValues{recency(e.highest), recency(e.lowest)};
}

Result<Decimal> Aroon::CalcTrend(std::span<const Decimal> values, Trend trend) const {
  if (Error err = Validate(trend)) return Fail(err);
  Result<AroonValues> r = Calc(values);
  if (!r) return Fail(r.error());
  return trend == Trend::kUp ? r->up : r->down;
}

// ---- CCI ----

Result<CCI> NewCCI(MAType type, int64_t length) {
  Result<std::shared_ptr<const MA>> ma = NewMA(type, length);
  if (!ma) return Fail(ma.error());
  CCI cci;
  cci.valid_ = true;
  cci.ma_ = *std::move(ma);
  return cci;
}

Result<Decimal> CCI::Calc(std::span<const Decimal> values) const {
  if (!valid_) return Fail(ErrInvalidIndicator);
  if (!SizeIs(values, Count())) return Fail(ErrInvalidDataSize);
  Result<Decimal> average = ma_->Calc(values);
  if (!average) return average;
  // The deviation is taken around the plain mean of the window, whatever the average type. For 1 2
  // 3 4 with a simple average it is 0.015 x 1, and (4 - 2.5) / 0.015 = 100.
  const Decimal deviation = kCCIConstant * MeanDeviation(values);
  if (deviation.IsZero()) return Decimal();
  return (values.back() - *average).Div(deviation);
}

}  // namespace qv::indicators
