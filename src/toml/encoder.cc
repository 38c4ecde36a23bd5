/*
 * Turns a Value tree into TOML text. Marshal accepts only a table as root and runs one encoder,
 * whose recursion appends to a single buffer; Encoder::Encode writes the finished text to a
 * stream. Each table puts its plain members first and its sub-tables and arrays of tables after
 * them under headers, while tables inside a key-value are written inline. The position travels in
 * an encoderCtx copied at each call, but the key stack is shared: a context owns only its first
 * nkeys entries. Keys are views into the tree, which must stay unchanged during the call.
 */
#include "toml/encoder.h"

#include <charconv>
#include <cmath>
#include <new>
#include <string_view>
#include <vector>

#include "toml/literals.h"

namespace qv::toml {
namespace {

// Bytes that may not stand raw in a TOML string.
constexpr bool IsInvalidAscii(uint8_t c) {
  // Tab, line feed and carriage return are left out: a tab may stand raw, and the callers test the
  // two line breaks themselves.
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t size;
    // The first byte sets the length and may narrow the range of the second: E0 needs at least A0
    // and F0 at least 90 (no overlong forms), ED at most 9F (no surrogates), F4 at most 8F
    // (nothing above U+10FFFF).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      size = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      size = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      size = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character.
      return false;
    }
    // Checked before the following bytes are read, so a character cut off at the end is refused
    // without reading past the text.
    if (i + size > n) return false;
    auto c1 = static_cast<uint8_t>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t j = 2; j < size; j++) {
      auto cj = static_cast<uint8_t>(s[i + j]);
      if (cj < 0x80 || cj > 0xBF) return false;
    }
    i += size;
  }
  return true;
}

// Tells whether the text cannot stand between single quotes. TOML's literal strings have no
// escapes, so a quote, a line break or a control byte forces the double-quoted form; a backslash
// or a double quote does not, and C:\x is written as 'C:\x'.
bool needsQuoting(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c == '\'' || c == '\r' || c == '\n' || IsInvalidAscii(c)) return true;
  }
  return false;
}

// Bytes from 0x80 up are copied as they are, so the caller must have checked the UTF-8 first.
void encodeQuotedString(std::string* b, std::string_view s, bool multiline) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // TOML drops a line break directly after the opening triple quotes, so this one does not become
  // part of the value.
  const char* quotes = multiline ? "\"\"\"\n" : "\"";
  b->append(quotes);
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '\\':
        b->append("\\\\");
        break;
      case '"':
        // Escaped in the multiline form too, so that three quotes in the text cannot close the
        // string early.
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

// The check comes first, so on an error nothing has been appended.
Error encodeString(std::string* b, std::string_view s, bool multiline) {
  if (!IsValidUtf8(s)) return NewError("toml: cannot encode text that is not valid UTF-8");
  if (!needsQuoting(s)) {
    b->push_back('\'');
    b->append(s);
    b->push_back('\'');
  } else {
    encodeQuotedString(b, s, multiline);
  }
  return {};
}

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Writes the shortest form the key allows: bare, single-quoted or escaped. A dot is no bare
// character, so the key "a.b" becomes 'a.b' and is not read as two keys.
[[gnu::noinline]] Error encodeKey(std::string* b, std::string_view k) {
  if (k.empty()) {
    // An empty key is legal in TOML only when quoted.
    b->append("''");
    return {};
  }
  bool bare = true;
  for (char c : k) bare = bare && IsBareKeyChar(c);
  if (bare) {
    // Bare keys are plain ASCII, so they need no UTF-8 check.
    b->append(k);
    return {};
  }
  if (!IsValidUtf8(k)) return NewError("toml: cannot encode a key that is not valid UTF-8");
  if (needsQuoting(k)) {
    encodeQuotedString(b, k, false);
  } else {
    b->push_back('\'');
    b->append(k);
    b->push_back('\'');
  }
  return {};
}

[[gnu::noinline]] void encodeFloat(std::string* b, double f) {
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
  // A whole number gets ".0" so that it reads back as a float and not as an integer: 3 becomes
  // "3.0" and 1e21 is written out as 22 digits and ".0".
  if (f == std::trunc(f)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 0);
    b->append(buf, r.ptr);
    b->append(".0");
  } else {
    // Without a precision to_chars gives the shortest digits that read back as the same double,
    // such as "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    b->append(buf, r.ptr);
  }
}

// A decimal signed 64-bit integer: optional sign and digits only.
bool ParseInt64Text(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  // from_chars would stop quietly at the first other character, so "12x" has to be refused here.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parse the magnitude as unsigned so that the minimum fits.
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // A magnitude beyond 64 bits fails here.
  if (r.ec != std::errc()) return false;
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without one.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ValidLocalDate(const LocalDate& d) {
  return d.Year >= 0 && d.Year <= 9999 && d.Month >= 1 && d.Month <= 12 && d.Day >= 1 &&
         d.Day <= DaysIn(d.Year, d.Month);
}
// Second 60 is allowed for leap seconds.
bool ValidLocalTime(const LocalTime& t) {
  return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 &&
         t.Second <= 60 && t.Nanosecond >= 0 && t.Nanosecond <= 999999999 && t.Precision >= 0 &&
         t.Precision <= 9;
}

// Passed by value, so what a callee changes never reaches its caller or the next sibling.
struct encoderCtx {
  size_t nkeys = 0;  // the parent keys are the first nkeys of the key stack
  std::string_view pendingKey;
  bool hasPendingKey = false;
  bool inKeyValue = false;
  bool omitHeader = false;
  bool inlineTables = false;
  bool multiline = false;  // options of the value being written
  int depth = 0;

  bool isRoot() const { return nkeys == 0 && !hasPendingKey; }
  // The pending key is the name of the value about to be written; shiftKey later makes it a
  // parent.
  void setKey(std::string_view k) {
    pendingKey = k;
    hasPendingKey = true;
  }
  void clearKey() {
    pendingKey = {};
    hasPendingKey = false;
  }
};

class encoder {
 public:
  Error encode(encoderCtx ctx, const Value& v);
  std::string& buf() { return b_; }

 private:
  [[gnu::noinline]] Error encodeScalar(const encoderCtx& ctx, const Value& v);
  [[gnu::noinline]] static Error DepthError() {
    return Errorf("toml: cannot encode values nested deeper than {} levels", kMaxEncodeDepth);
  }

  // Moves the pending key onto the stack. The resize first drops keys left by an earlier sibling:
  // after [a.b], a root context with nkeys 0 and pending "c" cuts the stack to nothing and pushes
  // "c".
  void shiftKey(encoderCtx* ctx) {
    if (!ctx->hasPendingKey) return;
    keys_.resize(ctx->nkeys);
    keys_.push_back(ctx->pendingKey);
    ctx->nkeys++;
    ctx->clearKey();
  }
  Error encodeMap(encoderCtx ctx, const Value::Table& m);
  [[gnu::noinline]] Error encodeTable(encoderCtx ctx, const Value::Table& m);
  [[gnu::noinline]] Error encodeTableInline(encoderCtx ctx, const Value::Table& m);
  [[gnu::noinline]] Error encodeTableHeader(const encoderCtx& ctx);
  [[gnu::noinline]] Error encodeKv(encoderCtx ctx, const Value& v);
  [[gnu::noinline]] Error encodeSlice(encoderCtx ctx, const Value::Array& a);
  [[gnu::noinline]] Error encodeSliceAsArrayTable(encoderCtx ctx, const Value::Array& a);
  [[gnu::noinline]] Error encodeSliceAsArray(encoderCtx ctx, const Value::Array& a);
  [[gnu::noinline]] Error encodeNumberText(const encoderCtx& ctx, std::string_view text);
  Error appendKeyPath(std::string* out, size_t nkeys);

  std::string b_;
  std::vector<std::string_view> keys_;
};

bool willConvertToTable(const encoderCtx& ctx, const Value& v) {
  return v.Is<Value::Table>() && !ctx.inlineTables;
}

// Decides whether a member needs a header of its own. An empty or mixed array does not: [] and [1,
// {b = 2}] are written as values. Both passes of encodeTable rely on the same answer, or a member
// would be lost or written twice.
[[gnu::noinline]] bool willConvertToTableOrArrayTable(const encoderCtx& ctx, const Value& v) {
  if (ctx.inKeyValue) return false;
  if (const auto* a = v.GetIf<Value::Array>()) {
    if (a->empty()) return false;
    for (const Value& e : *a) {
      if (!willConvertToTable(ctx, e)) return false;
    }
    return true;
  }
  return willConvertToTable(ctx, v);
}

Error encoder::encode(encoderCtx ctx, const Value& v) {
  // Containers recurse through here; scalars are written out of line so
  // that each level of nesting costs a small stack frame.
  if (++ctx.depth > kMaxEncodeDepth) return DepthError();
  // The depth was raised in this call's own copy, so it counts the levels on the path from the
  // root, the root being 1, and not the values written so far.
  if (const auto* t = v.GetIf<Value::Table>()) return encodeMap(ctx, *t);
  if (const auto* a = v.GetIf<Value::Array>()) return encodeSlice(ctx, *a);
  return encodeScalar(ctx, v);
}

Error encoder::encodeScalar(const encoderCtx& ctx, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Absent table members are skipped before this point and an absent root is refused by
          // Marshal, so this is met for an absent array element, which cannot be dropped without
          // shifting the others.
          return NewError("toml: encoding a nil interface is not supported");
        } else if constexpr (std::is_same_v<T, NumberText>) {
          return encodeNumberText(ctx, x.text);
        } else if constexpr (std::is_same_v<T, Time>) {
          int64_t year = x.Civil().year;
          // RFC 3339 has room for exactly four year digits.
          if (year < 0 || year > 9999) {
            return Errorf("toml: cannot encode time {}: its year is outside 0 to 9999",
                          x.FormatRFC3339());
          }
          b_ += x.FormatRFC3339();
          return {};
        } else if constexpr (std::is_same_v<T, LocalDate>) {
          if (!ValidLocalDate(x)) {
            return Errorf("toml: cannot encode invalid local date {}", x.String());
          }
          b_ += x.String();
          return {};
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          if (!ValidLocalTime(x)) return NewError("toml: cannot encode invalid local time");
          b_ += x.String();
          return {};
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          if (!ValidLocalDate(x.Date) || !ValidLocalTime(x.Time)) {
            return NewError("toml: cannot encode invalid local date-time");
          }
          b_ += x.String();
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          b_ += x ? "true" : "false";
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          b_.append(buf, r.ptr);
          return {};
        } else if constexpr (std::is_same_v<T, double>) {
          encodeFloat(&b_, x);
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return encodeString(&b_, x, ctx.multiline);
        } else {
          // Containers are handled by encode.
          return NewError("toml: unexpected container");
        }
      },
      v.variant());
}

// Tries integer, then float, then string. The integer is written from its parsed value, so "+007"
// becomes 7; the sign is optional in TOML, but leading zeros are not allowed. An integer too large
// for 64 bits goes on to the float conversion.
Error encoder::encodeNumberText(const encoderCtx& ctx, std::string_view text) {
  int64_t i;
  if (ParseInt64Text(text, &i)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    b_.append(buf, r.ptr);
    return {};
  }
  auto f = ConvertFloat(text);
  if (f) {
    encodeFloat(&b_, *f);
    return {};
  }
  // A number beyond the double range has no TOML form; writing it as a
  // string would silently change its type.
  if (f.error() == ErrFloatRange) {
    return Errorf("toml: cannot encode number {}: it is beyond the range of a 64-bit float", text);
  }
  return encodeString(&b_, text, ctx.multiline);
}

Error encoder::encodeMap(encoderCtx ctx, const Value::Table& m) {
  // The map is ordered by key bytes, so walking it once for the plain
  // members and once for the tables writes both groups sorted, without
  // gathering them first. Absent members are left out.
  return encodeTable(ctx, m);
}

// On an error part of the path may already be in out; that does no harm, because Marshal then
// discards the text.
Error encoder::appendKeyPath(std::string* out, size_t nkeys) {
  for (size_t i = 0; i < nkeys; i++) {
    if (i > 0) out->push_back('.');
    if (Error err = encodeKey(out, keys_[i])) return err;
  }
  return {};
}

Error encoder::encodeTableHeader(const encoderCtx& ctx) {
  // The root table has no name and so no header.
  if (ctx.nkeys == 0) return {};
  b_.push_back('[');
  if (Error err = appendKeyPath(&b_, ctx.nkeys)) return err;
  b_.append("]\n");
  return {};
}

// Key-values belong to the last header above them, so plain members must come before any
// sub-table. For a = 1 and a table b with c = 2, the first pass writes "a = 1", the second a blank
// line, "[b]" and "c = 2".
Error encoder::encodeTable(encoderCtx ctx, const Value::Table& m) {
  shiftKey(&ctx);
  if (ctx.inKeyValue || (ctx.inlineTables && !ctx.isRoot())) return encodeTableInline(ctx, m);
  if (!ctx.omitHeader) {
    if (Error err = encodeTableHeader(ctx)) return err;
  }
  // The flag covers this table only: in an array of tables the [[p]] line replaces the header, but
  // a sub-table q still needs its [p.q].
  ctx.omitHeader = false;
  bool has_kv = false;
  for (const auto& [k, v] : m) {
    if (v.IsAbsent() || willConvertToTableOrArrayTable(ctx, v)) continue;
    ctx.setKey(k);
    if (Error err = encodeKv(ctx, v)) return err;
    b_.push_back('\n');
    has_kv = true;
  }
  bool first = true;
  for (const auto& [k, v] : m) {
    if (v.IsAbsent() || !willConvertToTableOrArrayTable(ctx, v)) continue;
    // The blank line separates a table from what this table has already written, so none follows a
    // bare header directly.
    if (!first || has_kv) b_.push_back('\n');
    first = false;
    ctx.setKey(k);
    ctx.multiline = false;
    if (Error err = encode(ctx, v)) return err;
  }
  return {};
}

Error encoder::encodeTableInline(encoderCtx ctx, const Value::Table& m) {
  b_.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (v.IsAbsent()) continue;
    // Inside a key-value every member is plain, so no member can need a
    // table of its own here.
    if (willConvertToTableOrArrayTable(ctx, v)) {
      return NewError("inline table cannot contain nested tables, only key-values");
    }
    // Tied to members written and not to the position, so a skipped absent member leaves no stray
    // comma.
    if (!first) b_.append(", ");
    first = false;
    ctx.setKey(k);
    if (Error err = encodeKv(ctx, v)) return err;
  }
  b_.push_back('}');
  return {};
}

Error encoder::encodeKv(encoderCtx ctx, const Value& v) {
  if (Error err = encodeKey(&b_, ctx.pendingKey)) return err;
  b_.append(" = ");
  // From here down nothing may open a header, so nested tables become inline ones, as in x = [1,
  // {a = 2}]. Only this copy is marked; the caller's later members can still be tables.
  ctx.inKeyValue = true;
  shiftKey(&ctx);
  ctx.multiline = false;
  return encode(ctx, v);
}

Error encoder::encodeSlice(encoderCtx ctx, const Value::Array& a) {
  if (a.empty()) {
    b_.append("[]");
    return {};
  }
  // The same classification as for table members.
  bool as_tables = !ctx.inKeyValue;
  for (const Value& e : a) as_tables = as_tables && willConvertToTable(ctx, e);
  return as_tables ? encodeSliceAsArrayTable(ctx, a) : encodeSliceAsArray(ctx, a);
}

Error encoder::encodeSliceAsArrayTable(encoderCtx ctx, const Value::Array& a) {
  shiftKey(&ctx);
  // Built once, since each element repeats the same [[path]] line.
  std::string header;
  header.reserve(64);
  header.append("[[");
  if (Error err = appendKeyPath(&header, ctx.nkeys)) return err;
  header.append("]]\n");
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) b_.push_back('\n');
    b_.append(header);
    encoderCtx sub = ctx;
    // The pending key is already on the stack, so encodeTable would otherwise write a [path]
    // header below the [[path]] line.
    sub.omitHeader = true;
    if (Error err = encode(sub, a[i])) return err;
  }
  return {};
}

Error encoder::encodeSliceAsArray(encoderCtx ctx, const Value::Array& a) {
  b_.push_back('[');
  ctx.multiline = false;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) b_.append(", ");
    if (Error err = encode(ctx, a[i])) return err;
  }
  b_.push_back(']');
  return {};
}

}  // namespace

Error Encoder::Encode(const Value& v) {
  // The whole document is built before the first byte is written, so a value that cannot be
  // encoded leaves the stream untouched.
  auto text = Marshal(v);
  if (!text) return text.error();
  out_.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing brings out a failure of buffered output before the stream is tested.
  out_.flush();
  if (!out_) return NewError("toml: cannot write: the output stream failed");
  return {};
}

Result<std::string> Marshal(const Value& v) {
  if (v.IsAbsent()) return Fail(NewError("toml: cannot encode a nil interface"));
  if (!v.Is<Value::Table>()) {
    return Fail(
        Errorf("toml: cannot encode a {} as a document: the root must be a table", v.KindName()));
  }
  // Running out of memory becomes an ordinary error, and the partial text goes away with the
  // encoder.
  try {
    encoder e;
    if (Error err = e.encode(encoderCtx{}, v)) return Fail(err);
    return std::move(e.buf());
  } catch (const std::bad_alloc&) {
    return Fail(NewError("toml: out of memory while encoding the document"));
  }
}

}  // namespace qv::toml
