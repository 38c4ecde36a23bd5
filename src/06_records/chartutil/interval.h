// Candle widths and their calendar arithmetic.
//
// An Interval holds the keyword of a candle width ("1min" ... "1year"). It
// may hold any text (MarshalText writes it unchecked); only the 16 canonical
// keywords take part in the arithmetic, every other text leaves times
// unchanged. Widths of up to 12 hours are a grid from the zero instant
// (aligned to midnight UTC whatever the time's zone); days, weeks, months and
// years are calendar periods in the time's own zone (Monday starts a week).
//
// Thread safety: values; functions are pure.
#ifndef QV_06_RECORDS_CHARTUTIL_INTERVAL_H_
#define QV_06_RECORDS_CHARTUTIL_INTERVAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::chartutil {

// 400 "invalid interval".
extern const Error ErrInvalidInterval;

class Interval {
 public:
  // The canonical widths, in ascending order.
  enum class Kind : int8_t {
    kUnknown = -1,
    k1Min,
    k3Mins,
    k5Mins,
    k15Mins,
    k30Mins,
    k1Hour,
    k2Hours,
    k4Hours,
    k6Hours,
    k8Hours,
    k12Hours,
    k1Day,
    k3Days,
    k1Week,
    k1Month,
    k1Year,
  };

  Interval() = default;
  // Any text; a canonical keyword (exactly, no case change) gets its width.
  explicit Interval(std::string_view text);

  const std::string& String() const { return text_; }
  // The interval's text, unchecked.
  const std::string& MarshalText() const { return text_; }
  Kind kind() const { return kind_; }
  bool IsCanonical() const { return kind_ != Kind::kUnknown; }

  // Moves t by count steps (count may be negative): fixed widths add count
  // times their length, days and weeks add calendar days, months and years
  // calendar months and years (an overflowing date is normalised: 31
  // January plus one month is 2 or 3 March).
  Time NextTime(const Time& t, int64_t count) const;
  // The start of the period that holds t.
  Time CurrentStart(const Time& t) const;
  // NextTime(CurrentStart(t), 1).
  Time NextStart(const Time& t) const;
  // The range to ask an exchange for count candles ending at end: with S =
  // CurrentStart(end), (NextTime(S, 1 - count), S + extra).
  std::pair<Time, Time> RangeSides(int64_t count, const Time& end, Duration extra) const;

  friend bool operator==(const Interval& a, const Interval& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Interval& a, const Interval& b) { return a.text_ <=> b.text_; }

 private:
  Interval(std::string_view text, Kind kind) : text_(text), kind_(kind) {}
  friend Result<Interval> ParseInterval(std::string_view text);
  friend const Interval& IntervalOf(Kind kind);

  std::string text_;
  Kind kind_ = Kind::kUnknown;
};

// Trims and lower-cases text and maps every accepted spelling ("3min" for
// "3mins", "4hour" for "4hours", ...) to its keyword; ErrInvalidInterval
// otherwise. (UnmarshalText of an interval.)
Result<Interval> ParseInterval(std::string_view text);

// The canonical interval of a kind (kUnknown gives the empty interval).
const Interval& IntervalOf(Interval::Kind kind);
// All 16 canonical intervals, ascending.
std::span<const Interval> AllIntervals();

// JSON: the text; reading a JSON string goes through ParseInterval, anything
// else fails with ErrInvalidInterval.
void to_json(nlohmann::ordered_json& j, const Interval& i);
void to_json(nlohmann::json& j, const Interval& i);
Result<Interval> IntervalFromJSON(const nlohmann::ordered_json& j);
Result<Interval> IntervalFromJSON(const nlohmann::json& j);

}  // namespace qv::chartutil

template <>
struct std::hash<qv::chartutil::Interval> {
  std::size_t operator()(const qv::chartutil::Interval& i) const noexcept {
    return std::hash<std::string>{}(i.String());
  }
};

#endif  // QV_06_RECORDS_CHARTUTIL_INTERVAL_H_
