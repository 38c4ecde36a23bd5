// Candles: the price summary of one period of an interval.
//
// A Candle opens at the start of its period (OpenedAt, zone included) and
// holds open, high, low, close and volume. CandleField names one column
// ("open" ... "typical-price"). FillCandleGaps completes a candle list an
// exchange returned with holes.
//
// Thread safety: values; functions are pure.
#ifndef QV_06_RECORDS_CHARTUTIL_CANDLE_H_
#define QV_06_RECORDS_CHARTUTIL_CANDLE_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "06_records/chartutil/interval.h"

namespace qv::chartutil {

// 400 "invalid candle field".
extern const Error ErrInvalidCandleField;
// 500 "invalid candle data", for connectors that get malformed candles.
extern const Error ErrInvalidCandleData;
// The plain error "invalid open time" of ParseCandle.
extern const Error ErrInvalidOpenTime;

struct Candle {
  Time OpenedAt{};
  Decimal Open{};
  Decimal High{};
  Decimal Low{};
  Decimal Close{};
  Decimal Volume{};

  // Folds one trade in; zero fields count as not set: the open is set when
  // zero, high and low widen to the price, the close becomes the price and
  // the quantity is added to the volume. OpenedAt is left alone.
  void Update(const Decimal& price, const Decimal& quantity);

  friend bool operator==(const Candle&, const Candle&) = default;
};

// Whether t can be the time of a record an exchange sends: from 1970 to the
// end of year 9999. Anything else is a corrupt reply, refused before its
// time reaches any arithmetic.
bool IsRecordTime(const Time& t);

// A candle from exchange texts: an open time that is no record time (such
// as the zero time) fails with ErrInvalidOpenTime, then the texts are parsed in the order open,
// high, low, close, volume and the first that is no decimal fails the call with the decimal
// parser's error.
Result<Candle> ParseCandle(const Time& opened_at, std::string_view open, std::string_view high,
                           std::string_view low, std::string_view close, std::string_view volume);

// Checks a list an exchange returned for count candles ending at end and
// fills its holes with flat candles at the last known close (zero volume).
// Fails with 400 "exchange returned invalid number of candles" (empty or
// longer than count), "exchange returned invalid candle data (invalid start
// candle time)" or "... (invalid middle candle time)". A list of exactly
// count candles comes back untouched.
Result<std::vector<Candle>> FillCandleGaps(std::vector<Candle> candles, const Interval& interval,
                                           int64_t count, const Time& end);

enum class CandleField : int {
  kOpen = 1,
  kHigh = 2,
  kLow = 3,
  kClose = 4,
  kVolume = 5,
  kTypicalPrice = 6,
};

// ErrInvalidCandleField unless the value is 1 to 6.
Error Validate(CandleField f);
// The keyword, or ErrInvalidCandleField.
Result<std::string_view> MarshalText(CandleField f);
// The exact keyword (case-sensitive, not trimmed), or ErrInvalidCandleField.
Result<CandleField> ParseCandleField(std::string_view text);
// The field's value; the typical price is (high + low + close) / 3 to 16
// places; any other value gives zero.
Decimal Extract(CandleField f, const Candle& c);
// Extract of the field for every candle, in order.
std::vector<Decimal> FromCandles(std::span<const Candle> candles, CandleField f);

// JSON {"opened_at","open","high","low","close","volume"}; decimals as
// strings, the time as RFC 3339. Reading fails with 400 "invalid <key>".
void to_json(nlohmann::ordered_json& j, const Candle& c);
Result<Candle> CandleFromJSON(const nlohmann::ordered_json& j);
Result<Candle> CandleFromJSON(const nlohmann::json& j);

}  // namespace qv::chartutil

#endif  // QV_06_RECORDS_CHARTUTIL_CANDLE_H_
