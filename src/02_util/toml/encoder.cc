/*
 * Turns a generic Value tree into TOML text by recursive descent. Marshal checks the root and
 * starts an encoder, whose encode hands tables and arrays to their own methods, which come back to
 * encode for the values inside, while scalars end in encodeScalar. All text grows in one buffer
 * and header paths sit on one shared key stack; what differs between branches travels in an
 * encoderCtx copied at each step. Encoder::Write puts the finished text on a stream.
 */
#include "02_util/toml/encoder.h"

#include <new>
#include <string_view>
#include <vector>

#include "02_util/toml/encoding.h"
#include "02_util/toml/literals.h"

namespace qv::toml {
namespace {

// Passed by value down the recursion, so a change made for one member is gone when its call
// returns and siblings start from the parent's state.
struct encoderCtx {
  size_t nkeys = 0;  // the parent keys are the first nkeys of the key stack
  std::string_view pendingKey;
  bool hasPendingKey = false;
  // Set by encodeKv and kept for everything beneath: no header can stand inside a value, so nested
  // tables must be written inline.
  bool inKeyValue = false;
  bool omitHeader = false;
  bool inlineTables = false;
  bool multiline = false;  // options of the value being written
  int depth = 0;

  bool isRoot() const { return nkeys == 0 && !hasPendingKey; }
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

  // Moves the pending key onto the shared stack. Cutting the stack to nkeys first drops what an
  // earlier sibling left: after [a.b] it holds {a, b}, and shifting e at the root, where nkeys is
  // 0, leaves {e}.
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
  Error appendKeyPath(std::string* out, size_t nkeys);

  std::string b_;
  // Views of the keys inside the value being encoded, which must stay unchanged meanwhile. Entries
  // past a context's nkeys are leftovers of other branches.
  std::vector<std::string_view> keys_;
};

bool willConvertToTable(const encoderCtx& ctx, const Value& v) {
  return v.Is<Value::Table>() && !ctx.inlineTables;
}

// Decides whether a table member needs a header or fits on a key = value line. An empty array is
// plain, as it has no element to carry a header, and a single element that is not a table makes
// the whole array plain.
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

// The depth is raised in this call's own copy, so it measures nesting and not the number of calls:
// the root is level 1 and its members are level 2. Scalars count as a level too.
Error encoder::encode(encoderCtx ctx, const Value& v) {
  // Containers recurse through here; scalars are written out of line so
  // that each level of nesting costs a small stack frame.
  if (++ctx.depth > kMaxEncodeDepth) return DepthError();
  if (const auto* t = v.GetIf<Value::Table>()) return encodeMap(ctx, *t);
  if (const auto* a = v.GetIf<Value::Array>()) return encodeSlice(ctx, *a);
  return encodeScalar(ctx, v);
}

Error encoder::encodeScalar(const encoderCtx& ctx, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Reached for absent array elements; absent table members are skipped by the table
          // methods and an absent root is refused by Marshal.
          return NewError("toml: encoding a nil interface is not supported");
        } else if constexpr (std::is_same_v<T, NumberText>) {
          return encodeNumberText(&b_, x.text, ctx.multiline);
        } else if constexpr (std::is_same_v<T, Time>) {
          return encodeTime(&b_, x);
        } else if constexpr (std::is_same_v<T, LocalDate>) {
          return encodeLocalDate(&b_, x);
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          return encodeLocalTime(&b_, x);
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          return encodeLocalDateTime(&b_, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          b_ += x ? "true" : "false";
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          encodeInt(&b_, x);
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

Error encoder::encodeMap(encoderCtx ctx, const Value::Table& m) {
  // The map is ordered by key bytes, so walking it once for the plain
  // members and once for the tables writes both groups sorted, without
  // gathering them first. Absent members are left out.
  return encodeTable(ctx, m);
}

// Parts are quoted one by one, so a key holding a dot stays a single part: the key a.b gives
// ['a.b'] and not [a.b].
Error encoder::appendKeyPath(std::string* out, size_t nkeys) {
  for (size_t i = 0; i < nkeys; i++) {
    if (i > 0) out->push_back('.');
    if (Error err = encodeKey(out, keys_[i])) return err;
  }
  return {};
}

Error encoder::encodeTableHeader(const encoderCtx& ctx) {
  if (ctx.nkeys == 0) return {};
  b_.push_back('[');
  if (Error err = appendKeyPath(&b_, ctx.nkeys)) return err;
  b_.append("]\n");
  return {};
}

Error encoder::encodeTable(encoderCtx ctx, const Value::Table& m) {
  // Must come first, since the header and the isRoot test both rely on the table's own key being
  // on the stack.
  shiftKey(&ctx);
  if (ctx.inKeyValue || (ctx.inlineTables && !ctx.isRoot())) return encodeTableInline(ctx, m);
  if (!ctx.omitHeader) {
    if (Error err = encodeTableHeader(ctx)) return err;
  }
  // The omission was for this table alone, whose [[...]] line is already written; its sub-tables
  // need their own headers.
  ctx.omitHeader = false;
  bool has_kv = false;
  // Plain members must all go before the sub-tables: a key written after a sub-table's header
  // would belong to that sub-table.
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
    // No empty line at the start of the document or right below the parent's header: {a: {b: {c:
    // 1}}} gives [a], [a.b] and c = 1 on consecutive lines.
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
    if (!first) b_.append(", ");
    first = false;
    ctx.setKey(k);
    if (Error err = encodeKv(ctx, v)) return err;
  }
  b_.push_back('}');
  return {};
}

// The key is written before shiftKey, which clears it. Ending the line is left to the caller,
// because encodeTable needs a newline there and encodeTableInline a comma.
Error encoder::encodeKv(encoderCtx ctx, const Value& v) {
  if (Error err = encodeKey(&b_, ctx.pendingKey)) return err;
  b_.append(" = ");
  ctx.inKeyValue = true;
  shiftKey(&ctx);
  ctx.multiline = false;
  return encode(ctx, v);
}

// Must agree with willConvertToTableOrArrayTable: by now encodeTable has either written "key = "
// through encodeKv, or nothing and relies on [[...]] lines to name the key. A different choice
// here would lose the key or put a header inside a value.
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
  std::string header;
  header.reserve(64);
  header.append("[[");
  if (Error err = appendKeyPath(&header, ctx.nkeys)) return err;
  header.append("]]\n");
  // The empty line before the first element, if one is due, comes from encodeTable; this loop adds
  // those between elements.
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) b_.push_back('\n');
    b_.append(header);
    encoderCtx sub = ctx;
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
    // An absent element is passed on and fails in encodeScalar; skipping it would silently shift
    // the later elements.
    if (Error err = encode(ctx, a[i])) return err;
  }
  b_.push_back(']');
  return {};
}

}  // namespace

Error Encoder::Write(const Result<std::string>& text) {
  if (!text) return text.error();
  out_.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushed before the state is checked, so that a failure to pass on buffered text is noticed
  // here as well.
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
  try {
    encoder e;
    if (Error err = e.encode(encoderCtx{}, v)) return Fail(err);
    return std::move(e.buf());
  } catch (const std::bad_alloc&) {
    return Fail(NewError("toml: out of memory while encoding the document"));
  }
}

}  // namespace qv::toml
