// Binance's interval codes and the system's interval keywords, translated
// both ways by exact, case-sensitive match on fifteen pairs ("1min" "1m",
// "3mins" "3m", ..., "1week" "1w", "1month" "1M"; "1year" has no code).
// Anything else fails with 400 "invalid interval".
//
// The connector offers fourteen of them (Intervals): not "4hours", which
// both directions still translate.
//
// Thread safety: pure functions over constant tables.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_INTERVAL_CODES_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_INTERVAL_CODES_H_

#include <string_view>

#include "01_vocab/base/error.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/adapter.h"

namespace qv::binance {

// "1hour" -> "1h".
Result<std::string_view> FormatInterval(const chartutil::Interval& interval);
// "1h" -> "1hour".
Result<chartutil::Interval> ParseInterval(std::string_view code);
// The fourteen offered keywords, "1min" to "1month", without "4hours".
const exchutil::IntervalList& OfferedIntervals();

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_INTERVAL_CODES_H_
