/*
 * Cuts strings and comments off the front of a view and turns string tokens into their values. The
 * scan functions find where a token ends and return it with the rest of the input; the parse
 * functions call the matching scan, drop the delimiters and yield either a view into the input or,
 * once an escape was seen, text decoded into an arena buffer. Literal strings and comments have
 * their bytes validated during the scan, basic strings only in the parse step. The opening
 * delimiter is skipped unchecked, so the caller must have recognized it first. Errors highlight a
 * part of the input, empty and at its end when the input ran out.
 */
#include "02_util/toml/scanner.h"

#include <array>
#include <cstring>

#include "01_vocab/base/utf8.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/toml/decode_error.h"

namespace qv::toml {
namespace {

// Bytes below 0x80 that may not stand raw in a document.
constexpr std::array<bool, 256> MakeRefusedAscii() {
  // Tab, LF and CR stay allowed, so code that forbids line breaks has to test for them itself.
  // Entries from 0x80 up are false without meaning valid: callers must sort those bytes out first.
  std::array<bool, 256> t{};
  for (int c = 0x00; c <= 0x08; c++) t[c] = true;
  t[0x0B] = true;
  t[0x0C] = true;
  for (int c = 0x0E; c <= 0x1F; c++) t[c] = true;
  t[0x7F] = true;
  return t;
}
constexpr std::array<bool, 256> kRefusedAscii = MakeRefusedAscii();

// char may be signed, and a byte such as 0xC3 would then turn negative, failing the range tests
// and indexing the table out of bounds.
inline uint8_t At(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Range of the second byte allowed after a lead byte, and the sequence
// length; length 0 for bytes that cannot lead.
struct LeadClass {
  uint8_t size;
  uint8_t lo;
  uint8_t hi;
};
// The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). The ED test must come before the E1 to EF range that contains it. C0, C1,
// F5 and up, and continuation bytes cannot lead.
inline LeadClass ClassifyLead(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool StartsWith3(std::string_view b, size_t i, char c) {
  return b.size() >= i + 3 && b[i] == c && b[i + 1] == c && b[i + 2] == c;
}

// Resolves the escape after the backslash at token[i] (i + 1 < end holds)
// into buf. hex_end bounds what \u and \U may read. On success *i is the
// last byte consumed.
Error AppendEscape(std::string_view token, size_t* i, size_t hex_end, std::string* buf) {
  size_t k = *i + 1;
  uint8_t c = At(token, k);
  switch (c) {
    case '"':
    case '\\':
      buf->push_back(static_cast<char>(c));
      break;
    case 'b':
      buf->push_back('\b');
      break;
    case 'e':
      buf->push_back('\x1B');
      break;
    case 'f':
      buf->push_back('\f');
      break;
    case 'n':
      buf->push_back('\n');
      break;
    case 'r':
      buf->push_back('\r');
      break;
    case 't':
      buf->push_back('\t');
      break;
    case 'u':
    case 'U': {
      int length = c == 'u' ? 4 : 8;
      uint32_t r = 0;
      // The view is cut at hex_end, so missing digits show up as a short view in hexToRune.
      // Surrogates and values that are too large are refused there too, before AppendRune sees
      // them.
      if (Error err = hexToRune(token.substr(k + 1, hex_end - (k + 1)), length, &r)) return err;
      AppendRune(buf, r);
      k += static_cast<size_t>(length);
      break;
    }
    default:
      return newDecodeError(token.substr(k, 1), "invalid escaped character {}", RuneDisplay(c));
  }
  *i = k;
  return {};
}

}  // namespace

bool IsAllowedAscii(uint8_t b) { return b < 0x80 && !kRefusedAscii[b]; }

// Returns the byte length of the first character, or 0 if it is not allowed. Empty input gives 0
// as well, so callers loop only while bytes remain. E2 82 AC gives 3, the overlong E0 80 80 gives
// 0.
size_t utf8ValidNext(std::string_view p) {
  if (p.empty()) return 0;
  uint8_t c = At(p, 0);
  if (c < 0x80) return kRefusedAscii[c] ? 0 : 1;
  LeadClass lc = ClassifyLead(c);
  // A sequence cut off by the end of the view counts as invalid, which also keeps the reads below
  // in bounds.
  if (lc.size == 0 || p.size() < lc.size) return 0;
  uint8_t c1 = At(p, 1);
  if (c1 < lc.lo || c1 > lc.hi) return 0;
  for (size_t j = 2; j < lc.size; j++) {
    uint8_t cj = At(p, j);
    if (cj < 0x80 || cj > 0xBF) return 0;
  }
  return lc.size;
}

// Callers must test the size of the result, not its position: an error in the first byte also has
// position 0, while size 0 means that everything is valid.
InvalidSpan utf8TomlValidAlreadyEscaped(std::string_view p) {
  size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    // Runs of plain ASCII are the common case: test eight bytes at a time.
    if (n - i >= 8) {
      uint64_t block;
      // memcpy reads the block at any alignment. The mask tests the top bit of all eight bytes at
      // once, so byte order does not matter.
      std::memcpy(&block, p.data() + i, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        // Plain ASCII can still contain control characters; going in order reports the first one.
        for (size_t j = 0; j < 8; j++) {
          if (kRefusedAscii[At(p, i + j)]) return {i + j, 1};
        }
        i += 8;
        continue;
      }
    }
    uint8_t c = At(p, i);
    if (c < 0x80) {
      if (kRefusedAscii[c]) return {i, 1};
      i++;
      continue;
    }
    // A block with any non-ASCII byte lands here and advances by one character before the block
    // test is tried again.
    LeadClass lc = ClassifyLead(c);
    if (lc.size == 0) return {i, 1};
    if (i + lc.size > n) return {i, n - i};
    uint8_t c1 = At(p, i + 1);
    if (c1 < lc.lo || c1 > lc.hi) return {i, 2};
    for (size_t j = 2; j < lc.size; j++) {
      uint8_t cj = At(p, i + j);
      // The span runs from the lead byte through the byte that broke the sequence: E2 82 41 gives
      // a size of 3.
      if (cj < 0x80 || cj > 0xBF) return {i, j + 1};
    }
    i += lc.size;
  }
  return {0, 0};
}

Error hexToRune(std::string_view b, int length, uint32_t* out) {
  auto len = static_cast<size_t>(length);
  if (b.size() < len) {
    return newDecodeError(b, "unicode point needs {} character, not {}", length, b.size());
  }
  b = b.substr(0, len);
  uint32_t r = 0;
  for (size_t i = 0; i < len; i++) {
    int digit = stringutil::HexDigitValue(b[i]);
    if (digit < 0) return newDecodeError(b.substr(i, 1), "non-hex character");
    // Eight digits fill 32 bits exactly, so r cannot overflow and the range check below sees the
    // true value.
    r = r * 16 + static_cast<uint32_t>(digit);
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return newDecodeError(b, "escape sequence is invalid Unicode code point");
  }
  *out = r;
  return {};
}

// Finds the closing quote without checking the bytes in between. The escaped flag tells
// parseBasicString whether it can return a view or has to decode.
Error scanBasicString(std::string_view b, std::string_view* token, bool* escaped,
                      std::string_view* rest) {
  *escaped = false;
  for (size_t i = 1; i < b.size(); i++) {
    switch (b[i]) {
      case '"':
        *token = b.substr(0, i + 1);
        *rest = b.substr(i + 1);
        return {};
      case '\n':
      case '\r':
        return newDecodeError(b.substr(i, 1), "basic strings cannot have new lines");
      case '\\':
        if (b.size() < i + 2) return newDecodeError(b.substr(i, 1), "need a character after \\");
        *escaped = true;
        // Skips the byte after the backslash unseen, so \" does not close the string. A line break
        // skipped this way is refused later by AppendEscape as an invalid escape.
        i++;
        break;
      default:
        break;
    }
  }
  return newDecodeError(b.substr(b.size()), "basic string not terminated by \"");
}

Error scanMultilineBasicString(std::string_view b, std::string_view* token, bool* escaped,
                               std::string_view* rest) {
  *escaped = false;
  size_t n = b.size();
  for (size_t i = 3; i < n; i++) {
    switch (b[i]) {
      case '"':
        // One or two quotes alone are content. In a run of three to five the last three close the
        // string, so a followed by five quotes has the value a"". A sixth quote is an error,
        // highlighted as the last four of the run.
        if (StartsWith3(b, i, '"')) {
          i += 3;
          // Up to two more quotes belong to the content.
          if (i < n && b[i] == '"') {
            i++;
            if (i < n && b[i] == '"') {
              i++;
              if (i < n && b[i] == '"') {
                return newDecodeError(b.substr(i - 3, 4),
                                      "\"\"\" not allowed in multiline basic string");
              }
            }
          }
          *token = b.substr(0, i);
          *rest = b.substr(i);
          return {};
        }
        break;
      case '\\':
        if (n < i + 2) return newDecodeError(b.substr(n), "need a character after \\");
        *escaped = true;
        i++;
        break;
      // A CR is accepted only as part of CRLF; both bytes are consumed together.
      case '\r':
        if (n < i + 2) return newDecodeError(b.substr(n), "need a \\n after \\r");
        if (b[i + 1] != '\n') return newDecodeError(b.substr(i, 2), "need a \\n after \\r");
        i++;
        break;
      default:
        break;
    }
  }
  return newDecodeError(b.substr(n), "multiline basic string not terminated by \"\"\"");
}

Error scanLiteralString(std::string_view b, std::string_view* token, std::string_view* rest) {
  size_t n = b.size();
  for (size_t i = 1; i < n;) {
    char c = b[i];
    if (c == '\'') {
      *token = b.substr(0, i + 1);
      *rest = b.substr(i + 1);
      return {};
    }
    // This test has to come before utf8ValidNext, which accepts line breaks. Backslashes need no
    // case, as they are ordinary content here.
    if (c == '\n' || c == '\r') {
      return newDecodeError(b.substr(i, 1), "literal strings cannot have new lines");
    }
    size_t size = utf8ValidNext(b.substr(i));
    if (size == 0) return newDecodeError(b.substr(i, 1), "invalid character");
    i += size;
  }
  return newDecodeError(b.substr(n), "unterminated literal string");
}

Error scanMultilineLiteralString(std::string_view b, std::string_view* token,
                                 std::string_view* rest) {
  size_t n = b.size();
  for (size_t i = 3; i < n;) {
    char c = b[i];
    // Closing quotes follow the same rule as in scanMultilineBasicString: up to two extra quotes
    // belong to the content, and a sixth is refused.
    if (c == '\'' && StartsWith3(b, i, '\'')) {
      i += 3;
      if (i < n && b[i] == '\'') {
        i++;
        if (i < n && b[i] == '\'') {
          i++;
          if (i < n && b[i] == '\'') {
            return newDecodeError(b.substr(i - 3, 4),
                                  "''' not allowed in multiline literal string");
          }
        }
      }
      *token = b.substr(0, i);
      *rest = b.substr(i);
      return {};
    }
    // utf8ValidNext would let a lone CR through, so it must be caught first. A lone LF is fine and
    // takes the path below.
    if (c == '\r') {
      if (n < i + 2) return newDecodeError(b.substr(n), "need a \\n after \\r");
      if (b[i + 1] != '\n') return newDecodeError(b.substr(i, 2), "need a \\n after \\r");
      i += 2;
      continue;
    }
    size_t size = utf8ValidNext(b.substr(i));
    if (size == 0) return newDecodeError(b.substr(i, 1), "invalid character");
    i += size;
  }
  return newDecodeError(b.substr(n), "multiline literal string not terminated by '''");
}

Error parseLiteralString(std::string_view b, StringToken* out) {
  std::string_view token, rest;
  if (Error err = scanLiteralString(b, &token, &rest)) return err;
  *out = {token, token.substr(1, token.size() - 2), rest};
  return {};
}

Error parseMultilineLiteralString(std::string_view b, StringToken* out) {
  std::string_view token, rest;
  if (Error err = scanMultilineLiteralString(b, &token, &rest)) return err;
  // A line break right after the opening quotes is not part of the value. For ''', LF, x, ''' the
  // token has 8 bytes and i becomes 4, leaving 8 - 3 - 4 = 1 byte, the x.
  size_t i = 3;
  if (i < token.size() && token[i] == '\n') {
    i++;
  } else if (i + 1 < token.size() && token[i] == '\r' && token[i + 1] == '\n') {
    i += 2;
  }
  *out = {token, token.substr(i, token.size() - 3 - i), rest};
  return {};
}

Error parseBasicString(std::string_view b, StringArena* arena, StringToken* out) {
  std::string_view token, rest;
  bool escaped = false;
  if (Error err = scanBasicString(b, &token, &escaped, &rest)) return err;
  size_t end = token.size() - 1;
  // Without escapes the value is the source text itself, so it only needs validating and the arena
  // is left alone.
  if (!escaped) {
    std::string_view str = token.substr(1, end - 1);
    InvalidSpan bad = utf8TomlValidAlreadyEscaped(str);
    if (bad.size != 0) return newDecodeError(str.substr(bad.pos, bad.size), "invalid UTF-8");
    *out = {token, str, rest};
    return {};
  }
  // The result will point into this buffer, so the arena must outlive it. An escape never decodes
  // to more bytes than it takes in the source, so the reserved size is enough.
  std::string* buf = arena->NewBuffer();
  buf->reserve(end - 1);
  for (size_t i = 1; i < end; i++) {
    uint8_t c = At(token, i);
    if (c == '\\') {
      // \u and \U may read up to the closing quote.
      if (Error err = AppendEscape(token, &i, end, buf)) return err;
      continue;
    }
    size_t size = utf8ValidNext(token.substr(i, end - i));
    if (size == 0)
      return newDecodeError(token.substr(i, 1), "invalid character {}", RuneDisplay(c));
    buf->append(token.data() + i, size);
    // The loop adds the last step itself, hence size - 1.
    i += size - 1;
  }
  *out = {token, *buf, rest};
  return {};
}

Error parseMultilineBasicString(std::string_view b, StringArena* arena, StringToken* out) {
  std::string_view token, rest;
  bool escaped = false;
  if (Error err = scanMultilineBasicString(b, &token, &escaped, &rest)) return err;
  size_t i = 3;
  if (i < token.size() && token[i] == '\n') {
    i++;
  } else if (i + 1 < token.size() && token[i] == '\r' && token[i + 1] == '\n') {
    i += 2;
  }
  size_t start = i;
  // Only the final three quotes are cut off, so extra quotes that the scan accepted remain in the
  // value.
  size_t end = token.size() - 3;
  if (!escaped) {
    std::string_view str = token.substr(start, end - start);
    InvalidSpan bad = utf8TomlValidAlreadyEscaped(str);
    if (bad.size != 0) return newDecodeError(str.substr(bad.pos, bad.size), "invalid UTF-8");
    *out = {token, str, rest};
    return {};
  }
  std::string* buf = arena->NewBuffer();
  buf->reserve(end - start);
  for (i = start; i < end; i++) {
    uint8_t c = At(token, i);
    if (c == '\\') {
      // A line-ending backslash drops the line break and the blanks after it.
      size_t j = i + 1;
      // Looks past blanks for a line break without committing to it. For CRLF, j stops on the LF,
      // so one test below serves both kinds of line end.
      while (j < end) {
        if (token[j] == ' ' || token[j] == '\t') {
          j++;
        } else if (token[j] == '\r' && j + 1 < end && token[j + 1] == '\n') {
          j++;
          break;
        } else {
          break;
        }
      }
      // If no line break follows, j is dropped and the backslash is handled as a normal escape, so
      // a backslash before a mere space is an error.
      if (j < end && token[j] == '\n') {
        j++;
        // Blank lines are swallowed too, up to the next visible character or the end: a,
        // backslash, LF, two spaces, b becomes ab. Setting i to j - 1 allows for the loop
        // increment.
        while (j < end &&
               (token[j] == ' ' || token[j] == '\t' || token[j] == '\r' || token[j] == '\n')) {
          j++;
        }
        i = j - 1;
        continue;
      }
      // \u and \U read at most their digits, closing quotes included.
      size_t hex_end = std::min(token.size(), i + 2 + (token[i + 1] == 'u' ? 4 : 8));
      if (Error err = AppendEscape(token, &i, hex_end, buf)) return err;
      continue;
    }
    size_t size = utf8ValidNext(token.substr(i, end - i));
    if (size == 0)
      return newDecodeError(token.substr(i, 1), "invalid character {}", RuneDisplay(c));
    // Raw line breaks are copied as they stand, so a CRLF in the source stays a CRLF in the value.
    buf->append(token.data() + i, size);
    i += size - 1;
  }
  *out = {token, *buf, rest};
  return {};
}

Error scanComment(std::string_view b, std::string_view* comment, std::string_view* rest) {
  size_t n = b.size();
  // The comment also ends, without error, where the input ends; rest is then empty.
  for (size_t i = 1; i < n;) {
    char c = b[i];
    if (c == '\n') {
      *comment = b.substr(0, i);
      *rest = b.substr(i);
      return {};
    }
    if (c == '\r') {
      // The CR goes to the comment and the LF stays in rest, so after either line ending rest
      // starts with LF. "# x\r\ny" splits into "# x\r" and "\ny".
      if (i + 1 < n && b[i + 1] == '\n') {
        *comment = b.substr(0, i + 1);
        *rest = b.substr(i + 1);
        return {};
      }
      return newDecodeError(b.substr(i, 1), "invalid character in comment");
    }
    size_t size = utf8ValidNext(b.substr(i));
    if (size == 0) return newDecodeError(b.substr(i, 1), "invalid character in comment");
    i += size;
  }
  *comment = b;
  *rest = b.substr(n);
  return {};
}

}  // namespace qv::toml
