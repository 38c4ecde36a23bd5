/*
 * Cuts an indicator's window out of the run's candles, copies one field of it into decimals, and
 * maps errors and condition limits for the kinds. Window relies on CountPlus to saturate, so a
 * huge offset fails as too few candles.
 */
#include "07_strategy/strategy/tool/kind_support.h"

#include <limits>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/tool/input.h"

namespace qv::tool::support {

const qv::Error ErrInvalidOffset = errutil::NewStatus(400, "invalid offset");
const qv::Error ErrUndefinedIndicator =
    errutil::NewStatus(424, std::string(qv::ErrDivideByZero.Text()));

qv::Error IndicatorError(const qv::Error& err) {
  return err.Is(qv::ErrDivideByZero) ? ErrUndefinedIndicator : err;
}

int64_t CountPlus(int64_t offset, int64_t count) {
  int64_t sum = 0;
  if (__builtin_add_overflow(offset, count, &sum)) {
    // A sum overflows only when both operands have the same sign, so the offset's sign tells which
    // end to clamp to.
    return offset < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

Result<std::span<const chartutil::Candle>> Window(std::span<const chartutil::Candle> candles,
                                                  int64_t count, int64_t offset) {
  if (offset < 0 || count < 0) return Fail(ErrInvalidOffset);
  const int64_t need = CountPlus(offset, count);
  const auto size = static_cast<int64_t>(candles.size());
  if (size < need) return Fail(ErrNotEnoughCandles);
  // With 5 candles, count 3 and offset 2, need is 5 and the view covers the oldest three.
  return candles.subspan(static_cast<std::size_t>(size - need), static_cast<std::size_t>(count));
}

std::span<const Decimal> FieldValues(std::span<const chartutil::Candle> candles,
                                     chartutil::CandleField field) {
  // The returned view points into this buffer, and the next call on the same thread overwrites it,
  // so finish with one result before asking for another.
  thread_local std::vector<Decimal> buffer;
  buffer.clear();
  buffer.reserve(candles.size());
  for (const chartutil::Candle& c : candles) buffer.push_back(chartutil::Extract(field, c));
  return buffer;
}

const ConditionTargetLimits& LimitsOf(std::string_view kind) {
  static const ConditionTargetLimits kNone;
  const ConditionTargetLimits* limits = ConditionLimitsOf(kind);
  return limits != nullptr ? *limits : kNone;
}

}  // namespace qv::tool::support
