/*
 * Turns strings, keys, numbers and date-time values into TOML text appended to a caller's buffer.
 * The functions that return an error check their input before they append, so a refused value
 * leaves the buffer as it was. Number text is tried as an integer, then as a float, and only then
 * goes to the string encoder. Strings and keys share one quoting test and one escaping routine.
 */
#include "02_util/toml/encoding.h"

#include <charconv>
#include <cmath>

#include "01_vocab/base/utf8.h"

namespace qv::toml {
namespace {

// A literal string has no escapes, so an apostrophe, a line break or a control byte forces the
// quoted form. CR and LF are tested here because IsInvalidAscii leaves them out. Tab passes, and
// so do bytes from 0x80 up.
bool needsQuoting(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '\'' || c == '\r' || c == '\n' || IsInvalidAscii(c)) return true;
  }
  return false;
}

// Copies bytes from 0x80 up unchanged, so s must already be valid UTF-8; both callers check that
// first.
void encodeQuotedString(std::string* b, std::string_view s, bool multiline) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // TOML drops a line feed that directly follows the opening delimiter, so adding one here keeps a
  // leading line feed of s from being lost.
  const char* quotes = multiline ? "\"\"\"\n" : "\"";
  b->append(quotes);
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '\\':
        b->append("\\\\");
        break;
      case '"':
        b->append("\\\"");
        break;
      case '\b':
        b->append("\\b");
        break;
      case '\t':
        b->append("\\t");
        break;
      case '\f':
        b->append("\\f");
        break;
      case '\r':
        b->append("\\r");
        break;
      case '\n':
        // Only LF may stand raw in the multi-line form. CR is escaped in both forms, so a CR LF
        // pair becomes the escape for CR followed by a real line break.
        b->append(multiline ? "\n" : "\\n");
        break;
      default:
        if (IsInvalidAscii(c)) {
          b->append("\\u00");
          b->push_back(kHex[c >> 4]);
          b->push_back(kHex[c & 0xF]);
        } else {
          b->push_back(ch);
        }
    }
  }
  b->append(multiline ? "\"\"\"" : "\"");
}

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Optional sign and decimal digits only, whatever the magnitude.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal signed 64-bit integer: optional sign and digits only.
bool ParseInt64Text(std::string_view s, int64_t* out) {
  if (!IsIntegerText(s)) return false;
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Parse the magnitude as unsigned so that the minimum fits.
  uint64_t mag = 0;
  // The sign is gone and all bytes are digits, so the one failure left is a magnitude beyond 64
  // bits.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (r.ec != std::errc()) return false;
  if (negative) {
    // The magnitude of INT64_MIN, 9223372036854775808, is one more than INT64_MAX. It is mapped by
    // hand because negating it as an int64_t would overflow.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

// The month is tested before DaysIn is called, so DaysIn gets only 1 to 12.
bool ValidLocalDate(const LocalDate& d) {
  return d.Year >= 0 && d.Year <= 9999 && d.Month >= 1 && d.Month <= 12 && d.Day >= 1 &&
         d.Day <= DaysIn(d.Year, d.Month);
}
// Second 60 passes, as it does in parseLocalTime, so a leap second that was read can be written
// back.
bool ValidLocalTime(const LocalTime& t) {
  return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 &&
         t.Second <= 60 && t.Nanosecond >= 0 && t.Nanosecond <= 999999999 && t.Precision >= 0 &&
         t.Precision <= 9;
}

}  // namespace

Error encodeString(std::string* b, std::string_view s, bool multiline) {
  if (!ValidUTF8(s)) return NewError("toml: cannot encode text that is not valid UTF-8");
  // The literal form wins even when multiline is asked for; the flag matters only for text that
  // needs escapes.
  if (!needsQuoting(s)) {
    b->push_back('\'');
    b->append(s);
    b->push_back('\'');
  } else {
    encodeQuotedString(b, s, multiline);
  }
  return {};
}

Error encodeKey(std::string* b, std::string_view k) {
  // An empty key would pass the loop below as bare and write nothing, so it gets its quotes here.
  if (k.empty()) {
    b->append("''");
    return {};
  }
  bool bare = true;
  for (char c : k) bare = bare && IsBareKeyChar(c);
  if (bare) {
    b->append(k);
    return {};
  }
  // A bare key is pure ASCII, so the UTF-8 check is needed only from here on.
  if (!ValidUTF8(k)) return NewError("toml: cannot encode a key that is not valid UTF-8");
  if (needsQuoting(k)) {
    // TOML does not allow multi-line strings as keys.
    encodeQuotedString(b, k, false);
  } else {
    b->push_back('\'');
    b->append(k);
    b->push_back('\'');
  }
  return {};
}

void encodeFloat(std::string* b, double f) {
  if (std::isnan(f)) {
    b->append("nan");
    return;
  }
  if (std::isinf(f)) {
    b->append(f > 0 ? "inf" : "-inf");
    return;
  }
  // Large enough for the exact digits of the largest double and the
  // shortest fixed form of the smallest.
  char buf[1100];
  // NaN and the infinities must be handled before this test, because an infinity equals its own
  // trunc. The ".0" keeps a whole number a float when read back: 3 gives 3.0.
  if (f == std::trunc(f)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 0);
    b->append(buf, r.ptr);
    b->append(".0");
  } else {
    // Without a precision, to_chars picks the shortest digits that read back as the same double,
    // here without exponent: 1e-7 gives 0.0000001.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    b->append(buf, r.ptr);
  }
}

void encodeFloat32(std::string* b, float f) {
  if (std::isnan(f)) {
    b->append("nan");
    return;
  }
  if (std::isinf(f)) {
    b->append(f > 0 ? "inf" : "-inf");
    return;
  }
  // Integral values print their exact digits, which a double holds too; the
  // others need the shortest form that reads back as the same float.
  if (f == std::trunc(f)) {
    encodeFloat(b, static_cast<double>(f));
    return;
  }
  char buf[128];
  // Formatting as float matters: 0.1f gives 0.1, while the same value widened to double would
  // print many more digits.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  b->append(buf, r.ptr);
}

void encodeInt(std::string* b, int64_t v) {
  // The longest result, INT64_MIN, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  b->append(buf, r.ptr);
}

Error encodeNumberText(std::string* b, std::string_view text, bool multiline) {
  int64_t i;
  // Integers are rewritten from their value, so "+007" comes out as 7.
  if (ParseInt64Text(text, &i)) {
    encodeInt(b, i);
    return {};
  }
  // An integer TOML cannot hold: as a float it would be another value of
  // another type (18446744073709551615 would come back 18446744073709551616.0).
  if (IsIntegerText(text)) {
    return Errorf("toml: cannot encode number {}: it is beyond the range of a 64-bit integer",
                  text);
  }
  // from_chars also reads "inf" and "nan", so these texts are written as floats and not as
  // strings.
  auto f = ConvertFloat(text);
  if (f) {
    encodeFloat(b, *f);
    return {};
  }
  // A number beyond the double range has no TOML form; writing it as a
  // string would silently change its type.
  if (f.error() == ErrFloatRange) {
    return Errorf("toml: cannot encode number {}: it is beyond the range of a 64-bit float", text);
  }
  return encodeString(b, text, multiline);
}

Error encodeTime(std::string* b, const Time& t) {
  // RFC 3339 years have exactly four digits, hence the range.
  int64_t year = t.Civil().year;
  if (year < 0 || year > 9999) {
    return Errorf("toml: cannot encode time {}: its year is outside 0 to 9999", t.FormatRFC3339());
  }
  b->append(t.FormatRFC3339());
  return {};
}

Error encodeLocalDate(std::string* b, const LocalDate& d) {
  if (!ValidLocalDate(d)) return Errorf("toml: cannot encode invalid local date {}", d.String());
  b->append(d.String());
  return {};
}

Error encodeLocalTime(std::string* b, const LocalTime& t) {
  if (!ValidLocalTime(t)) return NewError("toml: cannot encode invalid local time");
  b->append(t.String());
  return {};
}

Error encodeLocalDateTime(std::string* b, const LocalDateTime& dt) {
  if (!ValidLocalDate(dt.Date) || !ValidLocalTime(dt.Time)) {
    return NewError("toml: cannot encode invalid local date-time");
  }
  b->append(dt.String());
  return {};
}

}  // namespace qv::toml
