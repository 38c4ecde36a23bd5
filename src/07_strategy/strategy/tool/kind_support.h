// Helpers that the market-reading tool kinds share: candle counts, the
// window a tool cuts out of the run's candles, one field's values over it,
// and the condition limits of a kind.
//
// Thread safety: pure functions, except that FieldValues hands out a buffer
// of the calling thread (see there).
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_KIND_SUPPORT_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_KIND_SUPPORT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "06_records/chartutil/candle.h"
#include "07_strategy/strategy/tool/condition.h"

namespace qv::tool::support {

// 400 "invalid offset": a negative candle offset, which validation refuses;
// a tool that skipped validation must still not read outside its candles.
extern const qv::Error ErrInvalidOffset;

// 424 "cannot divide by 0": the window's values leave the indicator without
// a value (a rate of change from an oldest value of 0, a band width over a
// middle band of 0, as zero-volume candles give). A market state that the
// report shows as it is, like ErrNotEnoughCandles, not a fault.
extern const qv::Error ErrUndefinedIndicator;
// An indicator library error as the tool reports it: the library's zero
// divisor becomes ErrUndefinedIndicator, anything else stays.
qv::Error IndicatorError(const qv::Error& err);

// offset + count, saturated to the int64 range: what a tool declares and
// asks for. Absurd parameters then fail the fetch instead of overflowing.
int64_t CountPlus(int64_t offset, int64_t count);

// The count consecutive candles that end offset candles before the newest
// of candles (the run's newest CountPlus(offset, count), oldest first).
// ErrInvalidOffset for a negative offset or count, ErrNotEnoughCandles when
// candles hold fewer than needed.
Result<std::span<const chartutil::Candle>> Window(std::span<const chartutil::Candle> candles,
                                                  int64_t count, int64_t offset);

// The field's values of candles, oldest first. The values live in a buffer
// of the calling thread that its next call reuses, so a run needs no
// allocation once the buffer has grown: use them before calling again.
std::span<const Decimal> FieldValues(std::span<const chartutil::Candle> candles,
                                     chartutil::CandleField field);

// ConditionLimitsOf(kind), or limits that admit no target for a kind
// without any (so such a condition is refused, never dereferenced).
const ConditionTargetLimits& LimitsOf(std::string_view kind);

}  // namespace qv::tool::support

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_KIND_SUPPORT_H_
