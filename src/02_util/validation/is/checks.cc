// Text-format checks: character classes, numbers, identifiers, codes.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/utf8.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/is/is.h"
#include "02_util/validation/is/tables.h"

namespace qv::validation::is {

namespace {

// The whole text has to match, so patterns passed here need no anchors.
bool Full(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

using stringutil::IsASCIIAlpha;
using stringutil::IsASCIIDigit;
using stringutil::IsASCIIHexDigit;

// Whether text is valid UTF-8 and every code point satisfies pred.
template <class Pred>
bool AllRunes(std::string_view text, Pred pred) {
  // The loop has no step of its own: DecodeRune moves pos forward. Empty text passes, so callers
  // that need content test for it themselves.
  for (std::size_t pos = 0; pos < text.size();) {
    bool invalid = false;
    char32_t cp = DecodeRune(text, &pos, &invalid);
    if (invalid || !pred(cp)) return false;
  }
  return true;
}

// Whether text is valid UTF-8 and some code point satisfies pred.
template <class Pred>
bool AnyRune(std::string_view text, Pred pred) {
  bool found = false;
  for (std::size_t pos = 0; pos < text.size();) {
    bool invalid = false;
    char32_t cp = DecodeRune(text, &pos, &invalid);
    if (invalid) return false;
    // No early return on a hit: a bad byte further on must still make the result false.
    if (pred(cp)) found = true;
  }
  return found;
}

using tables::InRanges;

// Removes the separators that card numbers and ISBNs may be written with.
std::string Strip(std::string_view text, std::string_view seps) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Drops separators wherever they stand, so their position and number do not matter to the
    // callers.
    if (seps.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

bool IsUUIDOf(std::string_view text, char version) {
  // Comes first because it fixes the length at 36, which makes indexes 14 and 19 valid. These are
  // the first digits of the third and fourth groups: the version, and the variant, whose top two
  // bits must be 10 (8, 9, a or b).
  if (!IsUUID(text)) return false;
  if (text[14] != version) return false;
  char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
         variant == 'B';
}

bool DecimalInRange(std::string_view text, double limit) {
  // Allows neither an exponent nor a bare trailing dot, and refuses empty text, so text[0] below
  // exists.
  static const RE2 kDecimal(R"([-+]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+))");
  if (!Full(text, kDecimal)) return false;
  // from_chars reads no sign "+" and, unlike strtod, ignores the locale.
  if (text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The limits are inclusive: with 90, "90.0" passes and "90.1" fails. A number outside the range
  // of double sets ec and is refused.
  return ec == std::errc() && end == text.data() + text.size() && v >= -limit && v <= limit;
}

}  // namespace

namespace tables {

// Needs ranges sorted by lo and not overlapping. The search finds the first range starting after
// cp, so only the one before it can hold cp. With 10-20 and 30-40, 25 is compared with the end 20
// and fails, and 5 has no range before it.
bool InRanges(std::span<const Range> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != ranges.begin() && cp <= std::prev(it)->hi;
}

// The codes must be sorted for the binary search. The comparison is exact, without case folding.
bool InCodes(std::span<const std::string_view> codes, std::string_view code) {
  return std::binary_search(codes.begin(), codes.end(), code);
}

}  // namespace tables

bool IsAlpha(std::string_view text) {
  // all_of is true for empty text, hence the separate test, here and in the checks like it.
  return !text.empty() && std::ranges::all_of(text, IsASCIIAlpha);
}

bool IsDigit(std::string_view text) {
  // In RE2 "$" matches only at the very end of the text, so a trailing newline is refused.
  static const RE2 kDigits("^[0-9]+$");
  return RE2::PartialMatch(text, kDigits);
}

bool IsAlphanumeric(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, stringutil::IsASCIIAlnum);
}

bool IsUTFLetter(std::string_view text) {
  return !text.empty() &&
         AllRunes(text, [](char32_t cp) { return InRanges(tables::kLetterRanges, cp); });
}

bool IsUTFDigit(std::string_view text) {
  return !text.empty() &&
         AllRunes(text, [](char32_t cp) { return InRanges(tables::kDecimalDigitRanges, cp); });
}

bool IsUTFLetterNumeric(std::string_view text) {
  return !text.empty() && AllRunes(text, [](char32_t cp) {
    // Both tables are needed: a code point passes as a letter or as a number of the wider class,
    // not just as a decimal digit.
    return InRanges(tables::kLetterRanges, cp) || InRanges(tables::kNumberRanges, cp);
  });
}

bool IsUTFNumeric(std::string_view text) {
  return !text.empty() &&
         AllRunes(text, [](char32_t cp) { return InRanges(tables::kNumberRanges, cp); });
}

// Refuses uppercase code points rather than requiring lowercase ones, so "abc1" and empty text
// pass. Invalid UTF-8 fails. IsUpperCase mirrors this.
bool IsLowerCase(std::string_view text) {
  return AllRunes(text, [](char32_t cp) { return !InRanges(tables::kUpperRanges, cp); });
}

bool IsUpperCase(std::string_view text) {
  return AllRunes(text, [](char32_t cp) { return !InRanges(tables::kLowerRanges, cp); });
}

bool IsHexadecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsASCIIHexDigit);
}

bool IsHexColor(std::string_view text) {
  // Takes off at most one "#": "#fff" leaves three digits, while the second "#" of "##fff" fails
  // the digit test.
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  return (text.size() == 3 || text.size() == 6) && std::ranges::all_of(text, IsASCIIHexDigit);
}

bool IsRGBColor(std::string_view text) {
  // The alternatives limit each component to 0-255 without leading zeros: "255" fits, "256" and
  // "05" do not. Blanks are allowed around the numbers, but not before the parenthesis.
  static const RE2 kRGB(
      R"(rgb\(\s*(0|[1-9]\d?|1\d\d|2[0-4]\d|25[0-5])\s*,\s*(0|[1-9]\d?|1\d\d|2[0-4]\d|25[0-5])\s*,)"
      R"(\s*(0|[1-9]\d?|1\d\d|2[0-4]\d|25[0-5])\s*\))");
  return Full(text, kRGB);
}

bool IsInt(std::string_view text) {
  // Checks the form alone; the number may be too large for any integer type.
  static const RE2 kInt(R"([-+]?[0-9]+)");
  return Full(text, kInt);
}

bool IsFloat(std::string_view text) {
  // A digit is required on at least one side of the dot: "1.", ".5" and "1e5" pass, "." does not.
  static const RE2 kFloat(R"([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)");
  return Full(text, kFloat);
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes at these four indexes give the 8-4-4-4-12 layout. Digits may be of either case, and
    // the version is left to IsUUIDOf.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsASCIIHexDigit(text[i])) return false;
  }
  return true;
}

bool IsUUIDv3(std::string_view text) { return IsUUIDOf(text, '3'); }
bool IsUUIDv4(std::string_view text) { return IsUUIDOf(text, '4'); }
bool IsUUIDv5(std::string_view text) { return IsUUIDOf(text, '5'); }

bool IsULID(std::string_view text) {
  // 26 characters of Crockford's base32; the first one carries only 3 bits.
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // 26 characters of 5 bits make 130, two more than the 128 of a ULID, so the first may not exceed
  // 7. The length test keeps text[0] in range.
  if (text.size() != 26 || text[0] > '7') return false;
  return std::ranges::all_of(text, [](char c) {
    // Lowercase is accepted by folding it first; the letters I, L, O and U are not in the
    // alphabet.
    return kAlphabet.find(stringutil::ASCIIUpper(c)) != std::string_view::npos;
  });
}

bool IsCreditCard(std::string_view text) {
  std::string digits = Strip(text, " -");
  if (digits.size() < 12 || digits.size() > 19) return false;
  if (!std::ranges::all_of(digits, IsASCIIDigit)) return false;
  // Luhn: double every second digit from the right.
  int sum = 0;
  // Starts false, so the rightmost digit, the check digit, is counted once.
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      // Same as adding the two digits of the product: 8 doubles to 16, and 16 - 9 = 7 = 1 + 6.
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

bool IsISBN10(std::string_view text) {
  std::string s = Strip(text, " -");
  if (s.size() != 10) return false;
  int sum = 0;
  for (int i = 0; i < 10; ++i) {
    int d;
    if (IsASCIIDigit(s[i])) {
      d = s[i] - '0';
    } else if (i == 9 && (s[i] == 'X' || s[i] == 'x')) {
      // X stands for 10 and is valid only as the last character, the check digit.
      d = 10;
    } else {
      return false;
    }
    // Weights run from 10 down to 1. For 0-306-40615-2 the sum is 132 = 12 * 11, so it passes.
    sum += (10 - i) * d;
  }
  return sum % 11 == 0;
}

bool IsISBN13(std::string_view text) {
  std::string s = Strip(text, " -");
  if (s.size() != 13 || !std::ranges::all_of(s, IsASCIIDigit)) return false;
  int sum = 0;
  // Weights alternate 1, 3, starting with 1. For 978-0-306-40615-7 the sum is 100, so it passes.
  for (int i = 0; i < 13; ++i) sum += (s[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return sum % 10 == 0;
}

bool IsISBN(std::string_view text) { return IsISBN10(text) || IsISBN13(text); }

bool IsJSON(std::string_view text) {
  // The nesting check runs first, so text that fails it never reaches the parser.
  return jsonutil::NestsWithin(text) && nlohmann::json::accept(text);
}

bool IsASCII(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
  // comparison.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsPrintableASCII(std::string_view text) {
  // Tab and newline fail. Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned
  // (above 0x7E).
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool IsMultibyte(std::string_view text) {
  // One code point outside ASCII is enough; the rest may be ASCII.
  return AnyRune(text, [](char32_t cp) { return cp >= 0x80; });
}

bool IsFullWidth(std::string_view text) {
  return AnyRune(text, [](char32_t cp) { return InRanges(tables::kFullWidthRanges, cp); });
}

bool IsHalfWidth(std::string_view text) {
  return AnyRune(text, [](char32_t cp) { return InRanges(tables::kHalfWidthRanges, cp); });
}

// Needs at least one code point of each kind.
bool IsVariableWidth(std::string_view text) { return IsFullWidth(text) && IsHalfWidth(text); }

bool IsBase64(std::string_view text) {
  // The last group of four is mandatory, so empty text fails and the length is a multiple of 4:
  // "TQ==" passes, "TQ" does not. Line breaks are refused.
  static const RE2 kBase64(
      R"(^(?:[A-Za-z0-9+\/]{4})*(?:[A-Za-z0-9+\/]{2}==|[A-Za-z0-9+\/]{3}=|[A-Za-z0-9+\/]{4})$)");
  return RE2::PartialMatch(text, kBase64);
}

bool IsDataURI(std::string_view text) {
  // data:[<type>/<subtype>][;<name>=<value>]*;base64,<data>
  static const RE2 kHeader(
      R"(data:(?:[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+)?(?:;[A-Za-z0-9!#$&^_.+-]+=[^;,]+)*;base64)");
  // The first comma ends the header, which is unambiguous because the header pattern admits no
  // comma, even in parameter values.
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  // "data:;base64,TWE=" passes, as the type is optional; with nothing after the comma IsBase64
  // refuses the empty data.
  return Full(text.substr(0, comma), kHeader) && IsBase64(text.substr(comma + 1));
}

bool IsE164(std::string_view text) {
  // The plus sign is optional; 2 to 15 digits follow, the first not zero.
  static const RE2 kE164(R"(^\+?[1-9]\d{1,14}$)");
  return RE2::PartialMatch(text, kE164);
}

bool IsCountryCode2(std::string_view text) { return tables::InCodes(tables::kCountry2Codes, text); }
bool IsCountryCode3(std::string_view text) { return tables::InCodes(tables::kCountry3Codes, text); }
bool IsCurrencyCode(std::string_view text) { return tables::InCodes(tables::kCurrencyCodes, text); }

bool IsMAC(std::string_view text) {
  // 48- or 64-bit addresses: pairs joined by ":" or "-", or quads joined by ".".
  auto groups = [&](char sep, std::size_t width, std::size_t count) {
    // Groups plus the separators between them: six pairs need 6 * 2 + 5 = 17 characters, three
    // quads 3 * 4 + 2 = 14.
    if (text.size() != count * width + (count - 1)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Separators end each run of width characters: for pairs, indexes 2, 5, 8 and so on.
      if ((i + 1) % (width + 1) == 0) {
        if (text[i] != sep) return false;
      } else if (!IsASCIIHexDigit(text[i])) {
        return false;
      }
    }
    return true;
  };
  // Each call fixes one separator, so an address mixing ":" and "-" fits none of them.
  return groups(':', 2, 6) || groups('-', 2, 6) || groups(':', 2, 8) || groups('-', 2, 8) ||
         groups('.', 4, 3) || groups('.', 4, 4);
}

bool IsPort(std::string_view text) {
  // At most five digits means at most 99999, which fits an int, so the from_chars result needs no
  // check. Leading zeros count towards the length: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, IsASCIIDigit)) return false;
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port >= 1 && port <= 65535;
}

bool IsMongoID(std::string_view text) {
  return text.size() == 24 && std::ranges::all_of(text, IsASCIIHexDigit);
}

bool IsLatitude(std::string_view text) { return DecimalInRange(text, 90); }
bool IsLongitude(std::string_view text) { return DecimalInRange(text, 180); }

bool IsSSN(std::string_view text) {
  // US social security numbers: AAA-GG-SSSS (or without separators);
  // area 000, 666 and 900-999, group 00 and serial 0000 are never issued.
  std::string_view area, group, serial;
  if (text.size() == 9) {
    area = text.substr(0, 3), group = text.substr(3, 2), serial = text.substr(5, 4);
  } else if (text.size() == 11 && text[3] == text[6] && (text[3] == '-' || text[3] == ' ')) {
    // The condition above requires the same separator in both places, so one dash and one blank do
    // not pass.
    area = text.substr(0, 3), group = text.substr(4, 2), serial = text.substr(7, 4);
  } else {
    return false;
  }
  auto digits = [](std::string_view s) { return std::ranges::all_of(s, IsASCIIDigit); };
  // Comes before the range tests, which compare text and mean something only for digits. In the
  // nine-character form it also refuses stray separators.
  if (!digits(area) || !digits(group) || !digits(serial)) return false;
  return area != "000" && area != "666" && area[0] != '9' && group != "00" && serial != "0000";
}

bool IsSemver(std::string_view text) {
  // Accepts an optional "v" and needs all three numbers. Numbers, including numeric pre-release
  // parts, may not have leading zeros, but build parts may: "v1.2.3-rc.1+01" passes, "1.02.3" and
  // "1.0.0-01" fail.
  static const RE2 kSemver(
      R"(v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  return Full(text, kSemver);
}

}  // namespace qv::validation::is
