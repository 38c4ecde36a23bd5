// Tickers: the latest market summary of a symbol.
//
// A stream update may carry only some fields; Status tells which, and
// ApplyChange merges such an update into a whole ticker. Status and
// DuplicationPreventionKey are not part of the JSON form (a ticker read from
// JSON is full and has no key).
//
// Thread safety: values; functions are pure.
#ifndef QV_06_RECORDS_CHARTUTIL_TICKER_H_
#define QV_06_RECORDS_CHARTUTIL_TICKER_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"

namespace qv::chartutil {

// 400 "invalid ticker field".
extern const Error ErrInvalidTickerField;

// Which fields a ticker update carries. Other values carry none.
enum TickerStatus : int {
  TickerStatusFull = 0,   // all six
  TickerStatusStats = 1,  // last, change, percent change, volume
  TickerStatusBook = 2,   // ask, bid
};

struct Ticker {
  Decimal Last{};
  Decimal Ask{};
  Decimal Bid{};
  Decimal Change{};
  Decimal PercentChange{};
  Decimal Volume{};
  TickerStatus Status = TickerStatusFull;
  // Set by a component that republishes tickers, to recognise its own.
  std::string DuplicationPreventionKey{};

  // Copies the fields change carries by its status; this ticker's own
  // Status and DuplicationPreventionKey stay.
  void ApplyChange(const Ticker& change);

  friend bool operator==(const Ticker&, const Ticker&) = default;
};

enum class TickerField : int {
  kLast = 1,
  kAsk = 2,
  kBid = 3,
  kChange = 4,
  kPercentChange = 5,
  kVolume = 6,
};

// ErrInvalidTickerField unless the value is 1 to 6.
Error Validate(TickerField f);
// The keyword, or ErrInvalidTickerField.
Result<std::string_view> MarshalText(TickerField f);
// The exact keyword, or ErrInvalidTickerField.
Result<TickerField> ParseTickerField(std::string_view text);
// The field's value; zero for any other value.
Decimal Extract(TickerField f, const Ticker& t);

// JSON {"last","ask","bid","change","percent_change","volume"}, decimals as
// strings. Reading fails with 400 "invalid <key>".
void to_json(nlohmann::ordered_json& j, const Ticker& t);
Result<Ticker> TickerFromJSON(const nlohmann::ordered_json& j);
Result<Ticker> TickerFromJSON(const nlohmann::json& j);

}  // namespace qv::chartutil

#endif  // QV_06_RECORDS_CHARTUTIL_TICKER_H_
