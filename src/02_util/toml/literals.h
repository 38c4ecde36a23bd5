// Scalar literals: integers, floats, offset date-times and TOML's local
// date and time values.
//
// The parser keeps each literal's text as written; these functions validate
// and convert it. Inputs are views into the document (a node's data), and
// every failure is a decodeError highlighting bytes of that text.
//
// Thread safety: the functions keep no state; the value types are plain
// values.
#ifndef QV_02_UTIL_TOML_LITERALS_H_
#define QV_02_UTIL_TOML_LITERALS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::toml {

// A date without time or offset.
struct LocalDate {
  int Year = 0;
  int Month = 0;
  int Day = 0;

  // Midnight of the date in loc (UTC when null).
  Time AsTime(const Location* loc) const;
  // "%04d-%02d-%02d".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Replaces the value on success; leaves it unchanged on error.
  Error UnmarshalText(std::string_view text);
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// A time of day without date or offset. Precision is the number of fraction
// digits written (0 to 9), 0 without a fraction.
struct LocalTime {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Nanosecond = 0;
  int Precision = 0;

  // "%02d:%02d:%02d" and the fraction: Precision digits when Precision is
  // set, else the nanoseconds without trailing zeros when not zero.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// A date and time without offset.
struct LocalDateTime {
  LocalDate Date;
  LocalTime Time;

  qv::Time AsTime(const Location* loc) const;
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

Result<int64_t> parseInteger(std::string_view b);
Result<double> parseFloat(std::string_view b);
Result<LocalDate> parseLocalDate(std::string_view b);
// The time and the text left after it.
Result<LocalTime> parseLocalTime(std::string_view b, std::string_view* rest);
Result<LocalDateTime> parseLocalDateTime(std::string_view b, std::string_view* rest);
// An instant in UTC ("Z", "z" or a zero offset) or in a fixed zone.
Result<Time> parseDateTime(std::string_view b);
// Every byte must be a digit; b holds at most a few digits.
Result<int> parseDecimalDigits(std::string_view b);

// Reads decimal float text (optional sign, fraction and exponent, "inf" and
// "nan") to the nearest double. Magnitudes beyond the double range fail;
// values too small to represent become zero. The error is the converter's
// own text; a magnitude beyond the range fails with ErrFloatRange.
Result<double> ConvertFloat(std::string_view text);
extern const Error ErrFloatRange;

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_LITERALS_H_
