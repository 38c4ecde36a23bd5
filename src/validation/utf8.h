// A small UTF-8 decoder for the text rules.
#ifndef QV_VALIDATION_UTF8_H_
#define QV_VALIDATION_UTF8_H_

#include <cstddef>
#include <string_view>

namespace qv::validation {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[*pos] and advances *pos past it. An invalid or
// truncated sequence (overlong forms and surrogates included) gives
// kRuneError and advances by one byte; *invalid is set when given.
constexpr char32_t DecodeRune(std::string_view s, std::size_t* pos, bool* invalid = nullptr) {
  auto bad = [&]() {
    ++*pos;
    if (invalid != nullptr) *invalid = true;
    return kRuneError;
  };
  const auto b0 = static_cast<unsigned char>(s[*pos]);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  if (*pos + n > s.size()) return bad();
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[*pos + i]);
    if ((b & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  *pos += n;
  return cp;
}

// The number of code points of s; each invalid byte counts as one.
constexpr std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) DecodeRune(s, &pos);
  return n;
}

}  // namespace qv::validation

#endif  // QV_VALIDATION_UTF8_H_
