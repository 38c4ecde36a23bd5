// UTF-8 decoding and encoding shared by every text rule of the system.
//
// One rule everywhere: a well-formed sequence is the shortest form of a code
// point up to U+10FFFF that is not a surrogate; anything else is invalid and
// reads as U+FFFD for exactly one byte, so decoding always advances. All of
// it is constexpr, allocation-free and safe to call from any thread.
#ifndef QV_01_VOCAB_BASE_UTF8_H_
#define QV_01_VOCAB_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr char32_t kRuneError = 0xFFFD;

// The UTF-8 form of kRuneError.
inline constexpr std::string_view kRuneErrorText = "\xEF\xBF\xBD";

// Decodes the code point at s[*pos] (*pos < s.size()) and advances *pos past
// it. An invalid or truncated sequence (overlong forms and surrogates
// included) gives kRuneError and advances by one byte; *invalid is set when
// given.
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

// Whether s is well-formed UTF-8.
constexpr bool ValidUTF8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool invalid = false;
    DecodeRune(s, &pos, &invalid);
    if (invalid) return false;
  }
  return true;
}

// Writes the UTF-8 form of r (at most U+10FFFF) to out and returns its
// length, 1 to 4 bytes. Callers that need valid text refuse surrogates
// first.
constexpr std::size_t EncodeRune(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Appends the UTF-8 form of r to *out.
inline void AppendRune(std::string* out, char32_t r) {
  char buf[4];
  out->append(buf, EncodeRune(r, buf));
}

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_UTF8_H_
