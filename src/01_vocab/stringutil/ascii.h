// ASCII character classes, case folding and trimming.
//
// These look at bytes, never at code points: a byte of 0x80 or above is no
// letter, digit or white space, so UTF-8 text passes through unchanged, and
// no function depends on the C locale. Two white-space sets exist because
// the formats the system reads differ:
//   - ASCII white space: space, \t, \n, \v, \f and \r (isspace in the "C"
//     locale); keywords, codes, numbers and file lines are trimmed of it.
//   - HTTP optional white space (OWS, RFC 9110): space and \t only; header
//     values and the tokens of header lists are trimmed of it.
//
// Thread safety: pure functions.
#ifndef QV_01_VOCAB_STRINGUTIL_ASCII_H_
#define QV_01_VOCAB_STRINGUTIL_ASCII_H_

#include <string>
#include <string_view>

namespace qv::stringutil {

constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsASCIIAlnum(char c) { return IsASCIIDigit(c) || IsASCIIAlpha(c); }
constexpr bool IsASCIIHexDigit(char c) {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII white space: " \t\n\v\f\r".
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// HTTP optional white space: space and horizontal tab.
constexpr bool IsHTTPSpace(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}
constexpr std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() && IsHTTPSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHTTPSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ASCIILower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ASCIIUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// s with A-Z lower-cased; every other byte unchanged.
std::string ToASCIILower(std::string_view s);

// Whether a and b are equal when A-Z and a-z are not told apart.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ASCIILower(a[i]) != ASCIILower(b[i])) return false;
  }
  return true;
}

}  // namespace qv::stringutil

#endif  // QV_01_VOCAB_STRINGUTIL_ASCII_H_
