/*
 * Converts the text of TOML numbers, dates and times to values, and formats the local date and
 * time types back to text. Number parsing first checks and removes underscores, then converts, and
 * wraps a plain conversion error in one that highlights the literal. Date-time parsing is layered:
 * the zone parser calls the local date-time parser, which calls those for date and time, and the
 * unread tail is handed back through rest. Error highlights are slices of the input, which lets a
 * caller find their place in the document.
 */
#include "02_util/toml/literals.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/toml/decode_error.h"

namespace qv::toml {
namespace {

// Indexed by the number of fraction digits, 1 to 9; the entry scales those digits to nanoseconds.
constexpr int kNsPow[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
// Days of a common year up to the end of each month, so neighbouring entries differ by a month's
// length: 59 - 31 = 28 for February.
constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

using stringutil::IsASCIIDigit;

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; parseLocalDate tests it before the call.
int DaysInMonth(int year, int month) {
  int days = kDaysBefore[month] - kDaysBefore[month - 1];
  if (month == 2 && IsLeap(year)) days++;
  return days;
}

// The text of b without underscores, in *buf when a copy is needed.
Result<std::string_view> checkAndRemoveUnderscoresIntegers(std::string_view b, std::string* buf) {
  size_t start = 0;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) start++;
  // Empty text or a lone sign goes back unchanged, and the conversion that follows refuses it.
  if (b.size() == start) return b;
  if (b[start] == '_') {
    return Fail(newDecodeError(b.substr(start, 1), "number cannot start with underscore"));
  }
  if (b.back() == '_') {
    return Fail(newDecodeError(b.substr(b.size() - 1), "number cannot end with underscore"));
  }
  size_t i = b.find('_');
  if (i == std::string_view::npos) return b;
  // The result then points into *buf, so the buffer must live as long as the returned view.
  buf->assign(b.substr(0, i));
  // The loop starts just after the first underscore, so a second one right there is refused:
  // "1__2" fails with both underscores highlighted, while "1_000" gives "1000".
  bool before = false;
  for (i++; i < b.size(); i++) {
    if (b[i] == '_') {
      if (!before) {
        return Fail(newDecodeError(b.substr(i - 1, 2),
                                   "number must have at least one digit between underscores"));
      }
      before = false;
    } else {
      before = true;
      buf->push_back(b[i]);
    }
  }
  return std::string_view(*buf);
}

// b must not be empty, since its first and last bytes are read at once; parseFloat checks this.
Result<std::string_view> checkAndRemoveUnderscoresFloats(std::string_view b, std::string* buf) {
  if (b[0] == '_')
    return Fail(newDecodeError(b.substr(0, 1), "number cannot start with underscore"));
  if (b.back() == '_') {
    return Fail(newDecodeError(b.substr(b.size() - 1), "number cannot end with underscore"));
  }
  if (b.find('_') == std::string_view::npos) return b;
  buf->clear();
  bool before = false;
  for (size_t i = 0; i < b.size(); i++) {
    char c = b[i];
    bool has_next = i + 1 < b.size();
    switch (c) {
      case '_':
        // The first byte is no underscore, so i is at least 1 here and i - 1 is a valid index.
        if (!before) {
          return Fail(newDecodeError(b.substr(i - 1, 2),
                                     "number must have at least one digit between underscores"));
        }
        if (has_next && (b[i + 1] == 'e' || b[i + 1] == 'E')) {
          return Fail(newDecodeError(b.substr(i + 1, 1), "cannot have underscore before exponent"));
        }
        before = false;
        break;
      case '+':
      case '-':
        buf->push_back(c);
        // Clearing the flag refuses an underscore right after a sign, as in "1e+_5".
        before = false;
        break;
      case 'e':
      case 'E':
        if (has_next && b[i + 1] == '_') {
          return Fail(newDecodeError(b.substr(i + 1, 1), "cannot have underscore after exponent"));
        }
        buf->push_back(c);
        break;
      case '.':
        if (has_next && b[i + 1] == '_') {
          return Fail(
              newDecodeError(b.substr(i + 1, 1), "cannot have underscore after decimal point"));
        }
        if (i > 0 && b[i - 1] == '_') {
          return Fail(
              newDecodeError(b.substr(i - 1, 1), "cannot have underscore before decimal point"));
        }
        buf->push_back(c);
        break;
      default:
        // Any other byte counts as a digit here, letters included; the later conversion refuses
        // what is not a number.
        before = true;
        buf->push_back(c);
        break;
    }
  }
  return std::string_view(*buf);
}

// Converts digits (no sign handling beyond what from_chars does) in a base.
Result<int64_t> ConvertInt(std::string_view s, int base) {
  if (s.empty()) return Fail(NewError("invalid syntax"));
  // from_chars takes a minus but no plus, so the plus is removed by hand. A second sign is
  // refused, or "+-5" would be read as -5.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return Fail(NewError("invalid syntax"));
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Fail(NewError("value out of range"));
  // from_chars stops at the first byte it cannot use, so the end pointer shows whether the whole
  // text was read.
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(NewError("invalid syntax"));
  return v;
}

Result<int64_t> parseIntPrefixed(std::string_view b, int base, const char* what) {
  std::string buf;
  auto cleaned = checkAndRemoveUnderscoresIntegers(b.substr(2), &buf);
  if (!cleaned) return Fail(cleaned.error());
  // A sign after the prefix must be caught here, because ConvertInt would accept "-5" from "0x-5".
  // The value must also fit a signed 64-bit integer, so 0x7FFFFFFFFFFFFFFF is the largest.
  auto v = (*cleaned).empty() || (*cleaned)[0] == '-' || (*cleaned)[0] == '+'
               ? Result<int64_t>(Fail(NewError("invalid syntax")))
               : ConvertInt(*cleaned, base);
  if (!v) return Fail(newDecodeError(b, "couldn't parse {} number: {}", what, v.error()));
  return v;
}

Result<int64_t> parseIntDec(std::string_view b) {
  std::string buf;
  auto cleaned = checkAndRemoveUnderscoresIntegers(b, &buf);
  if (!cleaned) return Fail(cleaned.error());
  std::string_view c = *cleaned;
  size_t start = !c.empty() && (c[0] == '+' || c[0] == '-') ? 1 : 0;
  // "0" and "-0" pass because nothing follows the zero; "+01" is refused.
  if (c.size() > start + 1 && c[start] == '0') {
    return Fail(newDecodeError(b, "leading zero not allowed on decimal number"));
  }
  auto v = ConvertInt(c, 10);
  if (!v) return Fail(newDecodeError(b, "couldn't parse decimal number: {}", v.error()));
  return v;
}

Result<int> ParseTwoDigits(std::string_view b) { return parseDecimalDigits(b); }

}  // namespace

// encodeNumberText compares against this value to tell a number too large for a double from text
// that is no number.
const Error ErrFloatRange = NewError("value out of range");

Result<double> ConvertFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Without this test "+-1" would be read as -1, since from_chars accepts the minus.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return Fail(NewError("invalid syntax"));
  }
  if (s.empty()) return Fail(NewError("invalid syntax"));
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error, so that trailing bytes make "1e999x" a syntax error and not an
  // overflow.
  if (ptr != s.data() + s.size()) return Fail(NewError("invalid syntax"));
  if (ec == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow; an underflow reads as the nearest
    // representable value (zero or a subnormal).
    std::string copy(s);
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    // "1e999" gives infinity and becomes ErrFloatRange, while "1e-999" gives 0 and is accepted.
    double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return Fail(ErrFloatRange);
    return d;
  }
  if (ec != std::errc()) return Fail(NewError("invalid syntax"));
  return v;
}

// The slice must be short enough for an int; the date and time parsers pass two or four bytes.
// Empty input gives 0.
Result<int> parseDecimalDigits(std::string_view b) {
  int v = 0;
  for (size_t i = 0; i < b.size(); i++) {
    if (!IsASCIIDigit(b[i])) return Fail(newDecodeError(b.substr(i, 1), "expected digit (0-9)"));
    v = v * 10 + (b[i] - '0');
  }
  return v;
}

Result<int64_t> parseInteger(std::string_view b) {
  // A sign or a length of at most two leads to the decimal parser, which refuses "0x" and "+0x1"
  // for their leading zero. Prefixed literals therefore cannot carry a sign.
  if (b.size() > 2 && b[0] == '0') {
    switch (b[1]) {
      case 'x':
        return parseIntPrefixed(b, 16, "hexadecimal");
      case 'b':
        return parseIntPrefixed(b, 2, "binary");
      case 'o':
        return parseIntPrefixed(b, 8, "octal");
      // Longer literals with a plain leading zero, such as "012", end here and not at the
      // leading-zero test of parseIntDec.
      default:
        return Fail(newDecodeError(
            b, "invalid base '{}', should have been checked by scanIntOrFloat", b[1]));
    }
  }
  return parseIntDec(b);
}

Result<double> parseFloat(std::string_view b) {
  if (b.empty()) return Fail(newDecodeError(b, "unable to parse float: invalid syntax"));
  // The sign of a NaN is dropped. Plain "nan" and the forms of "inf" pass the checks below and are
  // read by ConvertFloat.
  if (b == "+nan" || b == "-nan") return std::numeric_limits<double>::quiet_NaN();
  std::string buf;
  auto cleaned_or = checkAndRemoveUnderscoresFloats(b, &buf);
  if (!cleaned_or) return Fail(cleaned_or.error());
  std::string_view cleaned = *cleaned_or;
  // cleaned has at least one byte: b is not empty and its first byte is no underscore.
  if (cleaned[0] == '.') return Fail(newDecodeError(b, "float cannot start with a dot"));
  if (cleaned.back() == '.') return Fail(newDecodeError(b, "float cannot end with a dot"));
  // Underscores next to a dot were refused above, so the bytes around each
  // dot are the same in the literal as written.
  bool dot_seen = false;
  // Scans b and not cleaned, because cleaned may lie in the local buffer, and a highlight has to
  // point into the caller's text.
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] != '.') continue;
    if (dot_seen)
      return Fail(newDecodeError(b.substr(i, 1), "float can have at most one decimal point"));
    if (i == 0 || !IsASCIIDigit(b[i - 1])) {
      return Fail(newDecodeError(b.substr(i == 0 ? 0 : i - 1, i == 0 ? 1 : 2),
                                 "float decimal point must be preceded by a digit"));
    }
    // Refuses forms such as "1.e5", which from_chars would accept.
    if (i + 1 >= b.size() || !IsASCIIDigit(b[i + 1])) {
      return Fail(
          newDecodeError(b.substr(i, 2), "float decimal point must be followed by a digit"));
    }
    dot_seen = true;
  }
  size_t start = cleaned[0] == '+' || cleaned[0] == '-' ? 1 : 0;
  // "0.5" passes because a dot follows the zero; "00.5" and "-01.0" are refused.
  if (cleaned.size() > start + 1 && cleaned[start] == '0' && IsASCIIDigit(cleaned[start + 1])) {
    return Fail(newDecodeError(b, "float integer part cannot have leading zeroes"));
  }
  auto v = ConvertFloat(cleaned);
  if (!v) return Fail(newDecodeError(b, "unable to parse float: {}", v.error()));
  return v;
}

Result<LocalDate> parseLocalDate(std::string_view b) {
  // The length is tested first, which makes the fixed positions below valid.
  if (b.size() != 10 || b[4] != '-' || b[7] != '-') {
    return Fail(newDecodeError(b, "dates are expected to have the format YYYY-MM-DD"));
  }
  auto year = parseDecimalDigits(b.substr(0, 4));
  if (!year) return Fail(year.error());
  auto month = parseDecimalDigits(b.substr(5, 2));
  if (!month) return Fail(month.error());
  auto day = parseDecimalDigits(b.substr(8, 2));
  if (!day) return Fail(day.error());
  // The order matters: the month is checked before DaysInMonth uses it as an index. 2024-02-29
  // passes and 2023-02-29 does not.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return Fail(newDecodeError(b, "impossible date"));
  }
  return LocalDate{*year, *month, *day};
}

// *rest is set only on success, so a caller must check the result before reading it. It then holds
// the bytes after the time, such as a zone.
Result<LocalTime> parseLocalTime(std::string_view b, std::string_view* rest) {
  // Eight bytes cover HH:MM:SS, so the fixed slices below stay inside b.
  if (b.size() < 8) {
    return Fail(newDecodeError(b, "times are expected to have the format HH:MM:SS[.NNNNNN]"));
  }
  LocalTime t;
  auto hour = ParseTwoDigits(b.substr(0, 2));
  if (!hour) return Fail(hour.error());
  if (*hour > 23) return Fail(newDecodeError(b.substr(0, 2), "hour cannot be greater 23"));
  if (b[2] != ':') {
    return Fail(newDecodeError(b.substr(2, 1), "expecting colon between hours and minutes"));
  }
  auto minute = ParseTwoDigits(b.substr(3, 2));
  if (!minute) return Fail(minute.error());
  if (*minute > 59) return Fail(newDecodeError(b.substr(3, 2), "minutes cannot be greater 59"));
  if (b[5] != ':') {
    return Fail(newDecodeError(b.substr(5, 1), "expecting colon between minutes and seconds"));
  }
  auto second = ParseTwoDigits(b.substr(6, 2));
  if (!second) return Fail(second.error());
  // Allows 60 for a leap second, whatever the hour and minute.
  if (*second > 60) return Fail(newDecodeError(b.substr(6, 2), "seconds cannot be greater 60"));
  t.Hour = *hour;
  t.Minute = *minute;
  t.Second = *second;
  if (b.size() >= 9 && b[8] == '.') {
    int frac = 0, precision = 0;
    size_t digits = 0;
    for (size_t i = 9; i < b.size(); i++) {
      if (!IsASCIIDigit(b[i])) {
        // A byte that is no digit ends the fraction and starts the rest, except directly after the
        // point, where a digit is required.
        if (i == 9) {
          return Fail(
              newDecodeError(b.substr(8, 1), "need at least one digit after fraction point"));
        }
        break;
      }
      // digits counts every digit read and precision only those kept. Ten digits give precision 9,
      // yet *rest still starts after the tenth. Nine kept digits also fit in an int.
      digits++;
      // Digits past nanoseconds are read and dropped.
      if (precision == 9) continue;
      frac = frac * 10 + (b[i] - '0');
      precision++;
    }
    // Reached when the text ends at the point, as in "07:32:00.", since the loop then does not
    // run.
    if (precision == 0) {
      return Fail(newDecodeError(b.substr(8, 1), "nanoseconds need at least one digit"));
    }
    // ".25" gives 25 with precision 2, and 25 * 10000000 is 250000000 nanoseconds.
    t.Nanosecond = frac * kNsPow[precision];
    t.Precision = precision;
    *rest = b.substr(9 + digits);
    return t;
  }
  *rest = b.substr(8);
  return t;
}

Result<LocalDateTime> parseLocalDateTime(std::string_view b, std::string_view* rest) {
  // Eleven bytes cover the date and the separator; parseLocalTime checks the length of what
  // follows.
  if (b.size() < 11) {
    return Fail(newDecodeError(
        b, "local datetimes are expected to have the format YYYY-MM-DDTHH:MM:SS[.NNNNNNNNN]"));
  }
  auto date = parseLocalDate(b.substr(0, 10));
  if (!date) return Fail(date.error());
  char sep = b[10];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return Fail(
        newDecodeError(b.substr(10, 1), "datetime separator is expected to be T or a space"));
  }
  auto time = parseLocalTime(b.substr(11), rest);
  if (!time) return Fail(time.error());
  return LocalDateTime{*date, *time};
}

Result<Time> parseDateTime(std::string_view b) {
  std::string_view rest;
  auto dt = parseLocalDateTime(b, &rest);
  if (!dt) return Fail(dt.error());
  if (rest.empty()) return Fail(newDecodeError(b, "date time should have a timezone"));
  // Stays null for Z and for an offset of zero, so "Z", "+00:00" and "-00:00" all reach AsTime
  // alike.
  const Location* zone = nullptr;
  if (rest[0] == 'Z' || rest[0] == 'z') {
    rest.remove_prefix(1);
  } else {
    // An offset has exactly six bytes, such as "+05:30", which makes the fixed positions below
    // valid.
    if (rest.size() != 6) return Fail(newDecodeError(rest, "invalid date-time timezone"));
    int direction;
    if (rest[0] == '-') {
      direction = -1;
    } else if (rest[0] == '+') {
      direction = 1;
    } else {
      return Fail(newDecodeError(rest.substr(0, 1), "invalid timezone offset character"));
    }
    if (rest[3] != ':') return Fail(newDecodeError(rest.substr(3, 1), "expected a : separator"));
    auto hours = parseDecimalDigits(rest.substr(1, 2));
    if (!hours) return Fail(hours.error());
    if (*hours > 23)
      return Fail(newDecodeError(rest.substr(0, 1), "invalid timezone offset hours"));
    auto minutes = parseDecimalDigits(rest.substr(4, 2));
    if (!minutes) return Fail(minutes.error());
    if (*minutes > 59) {
      return Fail(newDecodeError(rest.substr(0, 1), "invalid timezone offset minutes"));
    }
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    int seconds = direction * (*hours * 3600 + *minutes * 60);
    if (seconds != 0) zone = Location::Fixed(seconds);
    rest.remove_prefix(6);
  }
  // Only the Z branch can leave bytes here, because an offset was held to six bytes and all six
  // are removed.
  if (!rest.empty()) return Fail(newDecodeError(rest, "extra bytes at the end of the timezone"));
  return dt->AsTime(zone);
}

// A date has no time of day, so the result is midnight in loc.
Time LocalDate::AsTime(const Location* loc) const {
  return Time::FromCivil(Year, Month, Day, 0, 0, 0, 0, loc);
}

Time LocalDateTime::AsTime(const Location* loc) const {
  // Inside this struct, Time names the member, so the class needs its qv:: prefix.
  return qv::Time::FromCivil(Date.Year, Date.Month, Date.Day, Time.Hour, Time.Minute, Time.Second,
                             Time.Nanosecond, loc);
}

std::string LocalDate::String() const {
  // Zero padding keeps the ten-byte form that parseLocalDate requires: year 33 prints as 0033.
  return fmt::format("{:04d}-{:02d}-{:02d}", Year, Month, Day);
}

std::string LocalTime::String() const {
  std::string out = fmt::format("{:02d}:{:02d}:{:02d}", Hour, Minute, Second);
  // A set precision keeps the digits as written, so half a second with precision 3 prints ".500".
  // With precision 0 the trailing zeros go, and the same value prints ".5".
  if (Precision > 0 || Nanosecond > 0) {
    std::string digits = fmt::format("{:09d}", Nanosecond);
    if (Precision > 0) {
      // digits holds nine characters for a nanosecond value in range; the cap keeps resize from
      // adding null characters after them.
      digits.resize(static_cast<size_t>(std::min(Precision, 9)));
    } else {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    out.push_back('.');
    out += digits;
  }
  return out;
}

// The separator is T even when the parsed text had a space or a lower-case t.
std::string LocalDateTime::String() const { return Date.String() + "T" + Time.String(); }

// The object changes only after a successful parse; on an error it keeps its old value.
Error LocalDate::UnmarshalText(std::string_view text) {
  auto d = parseLocalDate(text);
  if (!d) return d.error();
  *this = *d;
  return {};
}

Error LocalTime::UnmarshalText(std::string_view text) {
  std::string_view rest;
  auto t = parseLocalTime(text, &rest);
  if (!t) return t.error();
  // The whole text must be a time, so a zone after it is refused: "07:32:00Z" fails on the Z.
  if (!rest.empty()) return newDecodeError(rest, "extra characters");
  *this = *t;
  return {};
}

Error LocalDateTime::UnmarshalText(std::string_view text) {
  std::string_view rest;
  auto t = parseLocalDateTime(text, &rest);
  if (!t) return t.error();
  // Refuses a trailing zone as well; text with one is read by parseDateTime.
  if (!rest.empty()) return newDecodeError(rest, "extra characters");
  *this = *t;
  return {};
}

}  // namespace qv::toml
