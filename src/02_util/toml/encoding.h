// The text rules that the encoders share: strings, keys, floats, number text
// and date-time values, each appended to an output buffer.
//
// Strings are written as literal strings when no byte needs escaping, else
// as basic strings (multi-line on request) with escapes. Keys are bare when
// they consist of ASCII letters, digits, "-" and "_", else quoted. Floats are
// written without exponent. Texts and keys must be UTF-8; date-time values
// must lie within what TOML can write (years 0 to 9999, fields in range).
//
// Thread safety: the functions keep no state.
#ifndef QV_02_UTIL_TOML_ENCODING_H_
#define QV_02_UTIL_TOML_ENCODING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/toml/literals.h"

namespace qv::toml {

// Bytes that may not stand raw in a TOML string.
constexpr bool IsInvalidAscii(uint8_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// The string rule.
Error encodeString(std::string* b, std::string_view s, bool multiline);
// The key rule for one key part.
Error encodeKey(std::string* b, std::string_view k);
// The float rule for 64-bit and 32-bit floats.
void encodeFloat(std::string* b, double f);
void encodeFloat32(std::string* b, float f);
// The number-text rule: an integer, else a float, else (no number) a string.
Error encodeNumberText(std::string* b, std::string_view text, bool multiline);
void encodeInt(std::string* b, int64_t v);
// Date-time values in their TOML forms.
Error encodeTime(std::string* b, const Time& t);
Error encodeLocalDate(std::string* b, const LocalDate& d);
Error encodeLocalTime(std::string* b, const LocalTime& t);
Error encodeLocalDateTime(std::string* b, const LocalDateTime& dt);

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_ENCODING_H_
