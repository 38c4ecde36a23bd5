#include "02_util/mathutil/mathutil.h"

namespace qv::mathutil {

namespace {
constinit const Decimal kHundred = Decimal::FromInt(100);
}  // namespace

Decimal RecreateDecimal(const Decimal& value) {
  // Reading the canonical text back is cheap for ordinary values.
  if (Result<Decimal> parsed = Decimal::Parse(value.String())) return *std::move(parsed);
  // Values too long for the parser's input limits are re-created directly
  // rather than collapsing to zero.
  const int32_t exp = value.Exponent();
  // Adding a zero of exponent 0 rescales exactly to exponent 0.
  if (exp >= 0) return value + Decimal();
  // Fewest fractional digits that still hold the value: a value holds p
  // digits when truncating to p leaves it unchanged, and holding p implies
  // holding p + 1, so the count can be searched by halves.
  int64_t lo = 0;
  int64_t hi = -static_cast<int64_t>(exp);
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (value.Truncate(static_cast<int32_t>(mid)) == value) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return value.Truncate(static_cast<int32_t>(lo));
}

Decimal RoundStep(const Decimal& value, const Decimal& step, bool floor) {
  Result<Decimal> quotient = value.Div(step);
  if (!quotient) return value;
  const Decimal steps = floor ? quotient->RoundFloor(0) : quotient->Round(0);
  return steps * step;
}

Result<Decimal> SafeDiv(const Decimal& dividend, const Decimal& divisor) {
  return dividend.Div(divisor);
}

Decimal OrigBeforePercent(const Decimal& value, const Decimal& percent) {
  if (percent.IsZero()) return value;
  if (value.IsZero()) return Decimal();
  Result<Decimal> part = value.Div(percent + kHundred);
  if (!part) return value;
  return *part * kHundred;
}

Decimal PercentToUnitChange(const Decimal& value, const Decimal& percent) {
  return value - OrigBeforePercent(value, percent);
}

}  // namespace qv::mathutil
