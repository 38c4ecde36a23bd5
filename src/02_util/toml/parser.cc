/*
 * Splits TOML text into small node trees, one for each table header or key-value, leaving numbers
 * and dates as text. NextExpression drives the work: it demands a newline between expressions,
 * skips blank and comment lines, and leaves the root in ref_ for Expression. The parse functions
 * take the remaining text by pointer and move it past what they accept; the first error lands in
 * err_ and ends the parse. Nodes live in builder_, which is reset between expressions, so a tree
 * has to be used before the next one is requested. depth_ and header_depth_ limit the nesting.
 */
#include "02_util/toml/parser.h"

#include <algorithm>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/toml/decode_error.h"

namespace qv::toml {
namespace {

using stringutil::IsASCIIDigit;

inline bool IsUnquotedKeyChar(char c) {
  return stringutil::IsASCIIAlnum(c) || c == '-' || c == '_';
}
// Underscores pass anywhere among the digits here; parseInteger checks their placement.
inline bool IsHexRune(char c) { return stringutil::IsASCIIHexDigit(c) || c == '_'; }
inline bool IsOctalRune(char c) { return (c >= '0' && c <= '7') || c == '_'; }
inline bool IsBinaryRune(char c) { return c == '0' || c == '1' || c == '_'; }

// Keys and strings pass a source range. Numbers, booleans and dates leave it empty and carry their
// text in data.
inline Node MakeNode(Kind kind, Range raw = {}, std::string_view data = {}) {
  return Node{kind, raw, data, 0, 0};
}

// Stops at line ends, and callers rely on that: a newline ends a key-value and is refused between
// the pairs of an inline table.
inline std::string_view parseWhitespace(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) i++;
  return b.substr(i);
}

// substr clamps to the length of b, so a text shorter than prefix compares unequal instead of
// being read past its end.
inline bool StartsWith(std::string_view b, std::string_view prefix) {
  return b.substr(0, prefix.size()) == prefix;
}

// Moves *b past x, or leaves it unchanged on failure.
Error expect(char x, std::string_view* b) {
  if (b->empty()) {
    return newDecodeError(*b, "expected character {} but the document ended here", x);
  }
  if ((*b)[0] != x) return newDecodeError(b->substr(0, 1), "expected character {}", x);
  b->remove_prefix(1);
  return {};
}

// parseNewline has already seen the \r, so only the byte after it is tested. A lone \r is an
// error.
Error scanWindowsNewline(std::string_view* b) {
  if (b->size() < 2) return newDecodeError(*b, "windows new line expected");
  if ((*b)[1] != '\n') return newDecodeError(*b, "windows new line should be \\r\\n");
  b->remove_prefix(2);
  return {};
}

}  // namespace

// left_ shrinks as text is consumed, while data_ keeps the whole document for RangeOf. The nodes
// hold views of these bytes, so the buffer behind b must outlive them.
void parser::Reset(std::string_view b) {
  builder_.Reset();
  arena_.Clear();
  ref_ = Reference{};
  first_ = true;
  depth_ = 0;
  header_depth_ = 0;
  data_ = b;
  left_ = b;
  err_ = {};
  if (b.size() > kMaxDocumentSize) {
    err_ = Errorf("toml: document of {} bytes is too large (at most {} bytes)", b.size(),
                  kMaxDocumentSize);
    // With nothing left and err_ set, NextExpression returns false at once.
    left_ = {};
  }
}

// The node belongs to builder_, so the pointer must not be kept across a call to NextExpression or
// Reset.
const Node* parser::Expression() const { return ref_.Valid() ? builder_.NodeAt(ref_) : nullptr; }

// Returns false both at the end of the text and on an error; err_ tells them apart. Stray text
// after an expression is found by the following call: for "a = 1 b = 2" the first call yields a,
// and the second fails at b, where a newline is due.
bool parser::NextExpression() {
  if (left_.empty() || err_) return false;
  builder_.Reset();
  ref_ = Reference{};
  while (!left_.empty() && !err_) {
    // No newline comes before the first line. Later rounds start at the line end that
    // parseExpression left in place.
    if (!first_) {
      err_ = parseNewline(&left_);
      if (err_) break;
    }
    if (left_.empty()) break;
    Reference ref;
    err_ = parseExpression(&left_, &ref);
    if (err_) break;
    first_ = false;
    // A blank or comment line gives an invalid reference, and the loop goes on to the next line.
    if (ref.Valid()) {
      ref_ = ref;
      return true;
    }
  }
  return false;
}

// The offset is a pointer difference, so raw must be a view into data_; string text decoded into
// arena_ would give a meaningless range. Offset and size are narrowed to 32 bits.
Range parser::RangeOf(std::string_view raw) const {
  return Range{static_cast<uint32_t>(raw.data() - data_.data()), static_cast<uint32_t>(raw.size())};
}

// Leaves depth_ raised for as long as the construct is open; the code that closes it takes the
// levels off. A failure undoes nothing, since the error ends the parse.
qv::Error parser::enterNesting(std::string_view at, int levels) {
  depth_ += levels;
  if (depth_ > kMaxNestingDepth) {
    return newDecodeError(at,
                          "document nests deeper than {} levels of arrays, inline tables and keys",
                          kMaxNestingDepth);
  }
  return {};
}

// *b must not be empty, because its first byte is read without a check.
qv::Error parser::parseNewline(std::string_view* b) {
  char c = (*b)[0];
  if (c == '\n') {
    b->remove_prefix(1);
    return {};
  }
  if (c == '\r') return scanWindowsNewline(b);
  return newDecodeError(b->substr(0, 1), "expected newline but got {}",
                        RuneDisplay(static_cast<uint8_t>(c)));
}

qv::Error parser::parseExpression(std::string_view* b, Reference* ref) {
  *ref = Reference{};
  *b = parseWhitespace(*b);
  if (b->empty() || (*b)[0] == '\n' || (*b)[0] == '\r') return {};
  std::string_view comment;
  if ((*b)[0] == '#') return scanComment(*b, &comment, b);
  // A key-value nests below the keys of the table header it follows, so
  // the limit bounds the depth of the whole document.
  bool header = (*b)[0] == '[';
  // After [a.b] header_depth_ is 2, so x = [1] starts at 2, counts x as 3 and the array as 4.
  depth_ = header ? 0 : header_depth_;
  qv::Error err = header ? parseTable(b, ref) : parseKeyval(b, ref);
  if (err) return err;
  *b = parseWhitespace(*b);
  if (!b->empty() && (*b)[0] == '#') return scanComment(*b, &comment, b);
  return {};
}

qv::Error parser::parseTable(std::string_view* b, Reference* ref) {
  // The brackets must touch. "[ [a]]" goes to parseStdTable and fails at the second bracket, which
  // cannot start a key.
  if (b->size() > 1 && (*b)[1] == '[') return parseArrayTable(b, ref);
  return parseStdTable(b, ref);
}

qv::Error parser::parseArrayTable(std::string_view* b, Reference* ref) {
  *ref = builder_.Push(MakeNode(Kind::ArrayTable));
  *b = parseWhitespace(b->substr(2));
  Reference key;
  int parts = 0;
  if (qv::Error err = parseKey(b, &key, &parts)) return err;
  // Stays in force for the key-values below until the next header replaces it.
  header_depth_ = parts;
  builder_.AttachChild(*ref, key);
  *b = parseWhitespace(*b);
  // The closing brackets must touch too: "[[a] ]" fails on the blank.
  if (qv::Error err = expect(']', b)) return err;
  return expect(']', b);
}

qv::Error parser::parseStdTable(std::string_view* b, Reference* ref) {
  *ref = builder_.Push(MakeNode(Kind::Table));
  *b = parseWhitespace(b->substr(1));
  Reference key;
  int parts = 0;
  if (qv::Error err = parseKey(b, &key, &parts)) return err;
  header_depth_ = parts;
  builder_.AttachChild(*ref, key);
  *b = parseWhitespace(*b);
  return expect(']', b);
}

// Serves top-level lines and inline tables alike. The value comes first among the children and the
// key parts follow: a.b = 1 gives 1, then a, then b.
qv::Error parser::parseKeyval(std::string_view* b, Reference* ref) {
  *ref = builder_.Push(MakeNode(Kind::KeyValue));
  Reference key;
  int parts = 0;
  if (qv::Error err = parseKey(b, &key, &parts)) return err;
  *b = parseWhitespace(*b);
  if (b->empty()) {
    return newDecodeError(*b, "expected = after a key, but the document ends there");
  }
  if (qv::Error err = expect('=', b)) return err;
  *b = parseWhitespace(*b);
  Reference value;
  if (qv::Error err = parseVal(b, &value)) return err;
  // The key parts count while the value is parsed, then come off so that the next pair of an
  // inline table starts at the same depth.
  depth_ -= parts;
  builder_.Chain(value, key);
  builder_.AttachChild(*ref, value);
  return {};
}

// Makes one Key node for each part of a dotted key and raises depth_ by *parts. Blanks around the
// dots are skipped, so "a . b" equals "a.b". A trailing dot fails, because another part must
// follow.
qv::Error parser::parseKey(std::string_view* b, Reference* ref, int* parts) {
  std::string_view raw, key;
  // parseSimpleKey moves *b, so the start is kept to highlight the part that nests too deep.
  std::string_view start = *b;
  if (qv::Error err = parseSimpleKey(b, &raw, &key)) return err;
  if (qv::Error err = enterNesting(start.substr(0, 1), 1)) return err;
  *parts = 1;
  *ref = builder_.Push(MakeNode(Kind::Key, RangeOf(raw), key));
  for (;;) {
    *b = parseWhitespace(*b);
    if (b->empty() || (*b)[0] != '.') break;
    *b = parseWhitespace(b->substr(1));
    start = *b;
    if (qv::Error err = parseSimpleKey(b, &raw, &key)) return err;
    if (qv::Error err = enterNesting(start.substr(0, 1), 1)) return err;
    ++*parts;
    builder_.PushAndChain(MakeNode(Kind::Key, RangeOf(raw), key));
  }
  return {};
}

// *raw is the key as written and *key its name. For a bare key both are the same view. Quoted keys
// go to the single-line string functions only, unlike the values in parseVal.
qv::Error parser::parseSimpleKey(std::string_view* b, std::string_view* raw,
                                 std::string_view* key) {
  if (b->empty()) return newDecodeError(*b, "expected key but found none");
  char c = (*b)[0];
  StringToken tok;
  if (c == '\'' || c == '"') {
    qv::Error err = c == '\'' ? parseLiteralString(*b, &tok) : parseBasicString(*b, &arena_, &tok);
    if (err) return err;
    *raw = tok.raw;
    *key = tok.value;
    *b = tok.rest;
    return {};
  }
  if (IsUnquotedKeyChar(c)) {
    size_t i = 1;
    while (i < b->size() && IsUnquotedKeyChar((*b)[i])) i++;
    *raw = b->substr(0, i);
    *key = *raw;
    b->remove_prefix(i);
    return {};
  }
  return newDecodeError(b->substr(0, 1), "invalid character at start of key: {}",
                        RuneText(static_cast<uint8_t>(c)));
}

// Chooses by the first byte and consumes no more than the value. Text stuck to it is left to the
// caller: true1 yields true, and the 1 then fails the check for a newline or comma.
qv::Error parser::parseVal(std::string_view* b, Reference* ref) {
  if (b->empty()) return newDecodeError(*b, "expected value, not eof");
  char c = (*b)[0];
  StringToken tok;
  switch (c) {
    case '"':
    case '\'': {
      qv::Error err;
      if (c == '"') {
        // Three quotes are looked for first, since the first two alone would read as an empty
        // string.
        err = StartsWith(*b, "\"\"\"") ? parseMultilineBasicString(*b, &arena_, &tok)
                                       : parseBasicString(*b, &arena_, &tok);
      } else {
        err = StartsWith(*b, "'''") ? parseMultilineLiteralString(*b, &tok)
                                    : parseLiteralString(*b, &tok);
      }
      if (err) return err;
      *ref = builder_.Push(MakeNode(Kind::String, RangeOf(tok.raw), tok.value));
      *b = tok.rest;
      return {};
    }
    case 't':
      if (!StartsWith(*b, "true")) {
        return newDecodeError(b->substr(0, std::min<size_t>(4, b->size())), "expected 'true'");
      }
      *ref = builder_.Push(MakeNode(Kind::Bool, {}, b->substr(0, 4)));
      b->remove_prefix(4);
      return {};
    case 'f':
      if (!StartsWith(*b, "false")) {
        return newDecodeError(b->substr(0, std::min<size_t>(5, b->size())), "expected 'false'");
      }
      *ref = builder_.Push(MakeNode(Kind::Bool, {}, b->substr(0, 5)));
      b->remove_prefix(5);
      return {};
    case '[':
      return parseValArray(b, ref);
    case '{':
      return parseInlineTable(b, ref);
    default:
      return parseIntOrFloatOrDateTime(b, ref);
  }
}

// Elements may be spread over lines with comments between them. They form a chain of siblings, of
// which only the first is attached to the array node.
qv::Error parser::parseValArray(std::string_view* b, Reference* ref) {
  std::string_view array_start = *b;
  if (qv::Error err = enterNesting(array_start.substr(0, 1), 1)) return err;
  b->remove_prefix(1);
  Reference parent = builder_.Push(MakeNode(Kind::Array));
  bool first = true;
  Reference last_child;
  while (!b->empty()) {
    if (qv::Error err = parseOptionalWhitespaceCommentNewline(b)) return err;
    if (b->empty()) return newDecodeError(array_start.substr(0, 1), "array is incomplete");
    if ((*b)[0] == ']') break;
    // A comma is taken only after an element, and one at a time: in [1,,2] the second comma
    // reaches parseVal, where it cannot start a value.
    if ((*b)[0] == ',') {
      if (first) return newDecodeError(b->substr(0, 1), "array cannot start with comma");
      b->remove_prefix(1);
      if (qv::Error err = parseOptionalWhitespaceCommentNewline(b)) return err;
    } else if (!first) {
      return newDecodeError(b->substr(0, 1), "array elements must be separated by commas");
    }
    // A trailing comma is allowed.
    if (!b->empty() && (*b)[0] == ']') break;
    Reference value;
    if (qv::Error err = parseVal(b, &value)) return err;
    if (first) {
      builder_.AttachChild(parent, value);
    } else {
      builder_.Chain(last_child, value);
    }
    last_child = value;
    if (qv::Error err = parseOptionalWhitespaceCommentNewline(b)) return err;
    first = false;
  }
  // Text that ends right after the opening bracket or an element leaves the loop with *b empty,
  // and expect reports the missing bracket.
  if (qv::Error err = expect(']', b)) return err;
  depth_--;
  *ref = parent;
  return {};
}

// Stricter than an array: no line breaks between pairs and no trailing comma. In {a=1,} the comma
// commits to another pair, and parseKeyval fails at the brace.
qv::Error parser::parseInlineTable(std::string_view* b, Reference* ref) {
  if (qv::Error err = enterNesting(b->substr(0, 1), 1)) return err;
  Reference parent = builder_.Push(MakeNode(Kind::InlineTable));
  b->remove_prefix(1);
  bool first = true;
  Reference child;
  while (!b->empty()) {
    // Not empty, by the loop condition, so there is a byte to highlight even if skipping blanks
    // uses up *b.
    std::string_view previous = *b;
    *b = parseWhitespace(*b);
    if (b->empty()) return newDecodeError(previous.substr(0, 1), "inline table is incomplete");
    if ((*b)[0] == '}') break;
    if (!first) {
      if (qv::Error err = expect(',', b)) return err;
      *b = parseWhitespace(*b);
    }
    Reference kv;
    if (qv::Error err = parseKeyval(b, &kv)) return err;
    if (first) {
      builder_.AttachChild(parent, kv);
    } else {
      builder_.Chain(child, kv);
    }
    child = kv;
    first = false;
  }
  if (qv::Error err = expect('}', b)) return err;
  depth_--;
  *ref = parent;
  return {};
}

// Stops at the first byte that is no blank, comment or line end, which may be the end of the text;
// callers must test for empty afterwards.
qv::Error parser::parseOptionalWhitespaceCommentNewline(std::string_view* b) {
  std::string_view comment;
  while (!b->empty()) {
    *b = parseWhitespace(*b);
    if (!b->empty() && (*b)[0] == '#') {
      if (qv::Error err = scanComment(*b, &comment, b)) return err;
    }
    if (b->empty()) break;
    if ((*b)[0] != '\n' && (*b)[0] != '\r') break;
    if (qv::Error err = parseNewline(b)) return err;
  }
  return {};
}

// Tells dates and times from numbers by the first five bytes: digits up to a colon at index 2, as
// in 07:32, or up to a dash at index 4, as in 1979-05. Other text is scanned as a number, so 1-2
// becomes an Integer node that parseInteger refuses.
qv::Error parser::parseIntOrFloatOrDateTime(std::string_view* b, Reference* ref) {
  char c = (*b)[0];
  if (c == 'i' || c == 'n') {
    std::string_view word = c == 'i' ? "inf" : "nan";
    if (!StartsWith(*b, word)) {
      std::string_view hl = b->substr(0, std::min<size_t>(3, b->size()));
      return c == 'i' ? newDecodeError(hl, "expected 'inf'") : newDecodeError(hl, "expected 'nan'");
    }
    *ref = builder_.Push(MakeNode(Kind::Float, {}, b->substr(0, 3)));
    b->remove_prefix(3);
    return {};
  }
  // Dates and times have no sign, so a signed value is a number, +inf and -nan included.
  if (c == '+' || c == '-' || b->size() < 3) return scanIntOrFloat(b, ref);
  size_t s = std::min<size_t>(5, b->size());
  for (size_t idx = 0; idx < s; idx++) {
    char d = (*b)[idx];
    if (IsASCIIDigit(d)) continue;
    if ((idx == 2 && d == ':') || (idx == 4 && d == '-')) return scanDateTime(b, ref);
    break;
  }
  return scanIntOrFloat(b, ref);
}

// Takes the run of bytes that can occur in a date or time and picks the kind from the marks seen.
// Ranges are not checked: 2023-13-01 becomes a LocalDate node and fails in parseLocalDate.
qv::Error parser::scanDateTime(std::string_view* b, Reference* ref) {
  bool has_date = false, has_time = false, has_tz = false, seen_space = false;
  size_t i = 0;
  size_t n = b->size();
  for (; i < n; i++) {
    char c = (*b)[i];
    if (IsASCIIDigit(c)) continue;
    if (c == '-') {
      has_date = true;
      // A dash this far in is the sign of an offset.
      if (i >= 8) has_tz = true;
    } else if (c == 'T' || c == 't' || c == ':' || c == '.') {
      has_time = true;
    } else if (c == '+' || c == 'Z' || c == 'z') {
      has_tz = true;
    } else if (c == ' ' && !seen_space && i + 1 < n && IsASCIIDigit((*b)[i + 1])) {
      // Take the blank, the digit and the byte after it.
      i += 2;
      // Steps back at the end of the text so that the loop's i++ lands on n. For "1979-05-27 0" n
      // is 12, and i goes from 10 to 12, 11 and 12 again.
      if (i >= n) i--;
      seen_space = true;
      has_time = true;
    } else {
      break;
    }
  }
  Kind kind;
  if (has_date) {
    kind = has_time ? (has_tz ? Kind::DateTime : Kind::LocalDateTime) : Kind::LocalDate;
  } else {
    kind = Kind::LocalTime;
  }
  *ref = builder_.Push(MakeNode(kind, {}, b->substr(0, i)));
  b->remove_prefix(i);
  return {};
}

qv::Error parser::scanIntOrFloat(std::string_view* b, Reference* ref) {
  size_t n = b->size();
  size_t i = 0;
  // n counts the rest of the document, not the literal. A 0 without a dot or exponent after it is
  // either a base prefix or a number by itself.
  if (n > 2 && (*b)[0] == '0' && (*b)[1] != '.' && (*b)[1] != 'e' && (*b)[1] != 'E') {
    bool (*valid)(char) = nullptr;
    switch ((*b)[1]) {
      case 'x':
        valid = IsHexRune;
        break;
      case 'o':
        valid = IsOctalRune;
        break;
      case 'b':
        valid = IsBinaryRune;
        break;
      default:
        // Takes the 0 alone. In 01 followed by a line end, the 1 is left over and the caller
        // refuses it.
        i++;
        break;
    }
    if (valid != nullptr) {
      for (i = 2; i < n && valid((*b)[i]); i++) {
      }
    }
    *ref = builder_.Push(MakeNode(Kind::Integer, {}, b->substr(0, i)));
    b->remove_prefix(i);
    return {};
  }
  bool is_float = false;
  for (; i < n; i++) {
    char c = (*b)[i];
    if (IsASCIIDigit(c) || c == '+' || c == '-' || c == '_') continue;
    if (c == '.' || c == 'e' || c == 'E') {
      is_float = true;
      continue;
    }
    // Signed words end up here: for -inf the word starts at i = 1, and the node takes i + 3 = 4
    // bytes.
    if (c == 'i' || c == 'n') {
      if (StartsWith(b->substr(i), c == 'i' ? "inf" : "nan")) {
        *ref = builder_.Push(MakeNode(Kind::Float, {}, b->substr(0, i + 3)));
        b->remove_prefix(i + 3);
        return {};
      }
      return c == 'i' ? newDecodeError(b->substr(i, 1),
                                       "unexpected character 'i' while scanning for a number")
                      : newDecodeError(b->substr(i, 1),
                                       "unexpected character 'n' while scanning for a number");
    }
    break;
  }
  // The first byte cannot belong to a number. A key-value whose line ends after the equals sign
  // gets here as well.
  if (i == 0) return newDecodeError(*b, "incomplete number");
  *ref = builder_.Push(MakeNode(is_float ? Kind::Float : Kind::Integer, {}, b->substr(0, i)));
  b->remove_prefix(i);
  return {};
}

}  // namespace qv::toml
