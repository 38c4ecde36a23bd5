/*
 * Writes records and maps as TOML text by reading their memory through type descriptors. Marshal
 * resolves the root to a map or record and starts an encoder, whose encode method picks a writer
 * by kind and recurses. Maps and records are first gathered into a table that keeps plain entries
 * apart from sub-tables, since a key written after a sub-table's header would belong to that
 * sub-table. The context is passed by value, so a callee's changes do not reach its caller, while
 * the output buffer, the key stack and the gathered tables are shared by the whole run.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <vector>

#include "02_util/toml/encoder.h"
#include "02_util/toml/encoding.h"
#include "02_util/toml/type_desc.h"

namespace qv::toml::typed {
namespace {

constexpr std::string_view kIndent = "  ";

// An untyped address with the descriptor that says how to read it. It owns nothing, so the value
// being encoded must stay unchanged and alive for the whole run.
struct CRef {
  const void* p = nullptr;
  const TypeDesc* t = nullptr;
};

// Settings taken from a record field. Entries of a map have no tag and use these defaults.
struct valueOptions {
  bool multiline = false;
  bool omitempty = false;
  std::string_view comment;
};

// Key and Value both borrow from the data or its descriptors, so an entry is cheap to copy but
// must not outlive them.
struct entry {
  std::string_view Key;
  CRef Value;
  valueOptions Options;
};

// Entries are sorted into the two lists while gathering, and encodeTable writes the whole first
// list before the second.
struct table {
  std::vector<entry> plainEntries;
  std::vector<entry> tableEntries;
};

// The first entry of a key wins, across both lists: a key written both as
// a key-value and as a table would make the document unreadable.
void PushUnique(table* t, std::vector<entry>* list, const entry& e) {
  // Keys are compared byte for byte. Since fields are gathered in order, a record's own id hides
  // an embedded id when it is declared first, and is hidden by it when declared later.
  for (const entry& have : t->plainEntries) {
    if (have.Key == e.Key) return;
  }
  for (const entry& have : t->tableEntries) {
    if (have.Key == e.Key) return;
  }
  list->push_back(e);
}

// The state of one position in the document. A pending key is one that has been chosen but is not
// yet part of the path; shiftKey moves it there. Once inKeyValue is set, everything below stands
// to the right of an equals sign and must be written inline. omitHeader tells encodeTable that an
// array-table header has been written already, and depth counts nested encode calls.
struct encoderCtx {
  size_t nkeys = 0;  // the parent keys are the first nkeys of the key stack
  std::string_view pendingKey;
  bool hasPendingKey = false;
  bool inKeyValue = false;
  bool omitHeader = false;
  bool inlineTables = false;
  int indentLevel = 0;
  valueOptions fieldOptions;
  int depth = 0;

  // A pending key already rules out the root, even though the path is still empty until shiftKey
  // runs.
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

// The width in bytes selects the type, and the return widens it with its sign: the byte 0xFF gives
// -1. Sizes other than 1, 2 and 4 are read as 8 bytes, so the descriptor's size has to be right.
int64_t ReadInt(const void* p, uint8_t size) {
  switch (size) {
    case 1: {
      int8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The unsigned counterpart of ReadInt, filling with zeros: the byte 0xFF gives 255.
uint64_t ReadUint(const void* p, uint8_t size) {
  switch (size) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The content of a generic slot; null when it holds nothing.
CRef Content(const Value* v) {
  // The result points into the variant itself and holds until that slot is assigned again. For an
  // empty slot the descriptor is null as well, so callers have to test p before they look at t.
  return std::visit(
      [](const auto& x) -> CRef {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return CRef{};
        } else {
          return CRef{&x, DescOf<T>()};
        }
      },
      v->variant());
}

// Tells absent values from empty ones. An empty map or list is not nil and is still written unless
// omitempty drops it.
bool isNil(CRef v) {
  switch (v.t->kind) {
    case TypeKind::Ptr:
      return v.t->target(v.p) == nullptr;
    case TypeKind::Interface:
      return static_cast<const Value*>(v.p)->IsAbsent();
    default:
      return false;
  }
}

bool isEmptyValue(CRef v);

bool isEmptyStruct(CRef v) {
  for (size_t i = 0; i < v.t->nfields; i++) {
    const FieldDesc& f = v.t->fields[i];
    // A field that is never written must not keep its record from counting as empty.
    if (f.tag == "-") continue;
    if (!isEmptyValue(CRef{f.cget(v.p), f.type()})) return false;
  }
  return true;
}

// Decides what omitempty drops. Lists go by length, so a list of two zeros is kept, and a pointer
// that is set counts as filled even when its target is zero. Negative zero equals 0 and is empty;
// NaN does not and is kept.
bool isEmptyValue(CRef v) {
  switch (v.t->kind) {
    case TypeKind::Bool:
      return !*static_cast<const bool*>(v.p);
    case TypeKind::Int:
      return ReadInt(v.p, v.t->size) == 0;
    case TypeKind::Uint:
      return ReadUint(v.p, v.t->size) == 0;
    case TypeKind::Float:
      return v.t->size == sizeof(float) ? *static_cast<const float*>(v.p) == 0
                                        : *static_cast<const double*>(v.p) == 0;
    case TypeKind::String:
      return static_cast<const std::string*>(v.p)->empty();
    case TypeKind::NumberText:
      return static_cast<const NumberText*>(v.p)->text.empty();
    case TypeKind::Map:
    case TypeKind::Slice:
    case TypeKind::Array:
      return v.t->len(v.p) == 0;
    case TypeKind::Ptr:
    case TypeKind::Interface:
      return isNil(v);
    case TypeKind::Struct:
      return isEmptyStruct(v);
    default:
      // Times, local values and types with a text form of their own are
      // empty when zero.
      return v.t->isZero != nullptr && v.t->isZero(v.p);
  }
}

bool willConvertToTable(const encoderCtx& ctx, CRef v) {
  for (;;) {
    // A type with a text form is written as a string even if it is a record underneath, so this
    // test has to come before the one on its kind.
    if (v.t->marshalText != nullptr) return false;
    switch (v.t->kind) {
      case TypeKind::Map:
      case TypeKind::Struct:
        return !ctx.inlineTables;
      case TypeKind::Interface:
        v = Content(static_cast<const Value*>(v.p));
        if (v.p == nullptr) return false;
        continue;
      case TypeKind::Ptr: {
        const void* target = v.t->target(v.p);
        if (target == nullptr) return false;
        v = CRef{target, v.t->elem()};
        continue;
      }
      default:
        return false;
    }
  }
}

bool willConvertToTableOrArrayTable(const encoderCtx& ctx, CRef v) {
  // After an equals sign no header can follow, so every value there counts as plain.
  if (ctx.inKeyValue) return false;
  if (v.t->kind == TypeKind::Interface) {
    v = Content(static_cast<const Value*>(v.p));
    if (v.p == nullptr) return false;
  }
  if (v.t->kind == TypeKind::Slice) {
    size_t n = v.t->len(v.p);
    // An empty list would leave no [[header]] behind and the key would vanish; as a plain entry it
    // is written as [].
    if (n == 0) return false;
    const TypeDesc* elem = v.t->elem();
    // One element that is not a table turns the whole list into an ordinary array, as in [{a = 1},
    // 2], because [[header]] blocks can hold tables alone.
    for (size_t i = 0; i < n; i++) {
      if (!willConvertToTable(ctx, CRef{v.t->cat(v.p, i), elem})) return false;
    }
    return true;
  }
  return willConvertToTable(ctx, v);
}

// A field's TOML tag: the key before the first comma and the options after.
struct parsedTag {
  std::string_view name;
  bool multiline = false;
  bool inlineTable = false;
  bool omitempty = false;
};

// For "a,omitempty,x" the name is a, the loop then reads omitempty and sets its flag, and reads x,
// which matches nothing and is ignored. A tag such as ",multiline" yields an empty name, for which
// walkStruct falls back to the field's own name. The name is a view into the tag.
parsedTag parseTag(std::string_view tag) {
  parsedTag t;
  size_t comma = tag.find(',');
  t.name = tag.substr(0, comma);
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "multiline") t.multiline = true;
    if (opt == "inline") t.inlineTable = true;
    if (opt == "omitempty") t.omitempty = true;
  }
  return t;
}

// Letters, digits and the punctuation a key may carry; bytes of non-ASCII
// characters count as letters.
bool isValidName(std::string_view s) {
  // An empty or unsuitable name is not an error; it makes walkStruct use the field name, or merge
  // the fields of an embedded record. Quotes, backslashes, backticks and control characters are
  // among the bytes refused.
  if (s.empty()) return false;
  static constexpr std::string_view kPunct = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (char ch : s) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
    // comparison below.
    auto c = static_cast<uint8_t>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c >= 0x80 || kPunct.find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Serves a single run. Text is appended as the walk goes on, so after an error the buffer holds a
// partial document that must be discarded.
class encoder {
 public:
  Error encode(encoderCtx ctx, CRef v);
  std::string& buf() { return b_; }

 private:
  // The writers are kept out of line so that their locals do not enlarge the stack frame of
  // encode, which is repeated for each nesting level.
  [[gnu::noinline]] Error encodeScalar(const encoderCtx& ctx, CRef v);
  void shiftKey(encoderCtx* ctx) {
    if (!ctx->hasPendingKey) return;
    // The stack may still hold keys from a sibling that was written earlier. With a, b, c on it,
    // nkeys at 1 and d pending, it is cut to a and becomes a, d. Without a pending key the call
    // does nothing, so a second call in a row is harmless to the path.
    keys_.resize(ctx->nkeys);
    keys_.push_back(ctx->pendingKey);
    ctx->nkeys++;
    ctx->clearKey();
  }
  [[gnu::noinline]] Error encodeMap(encoderCtx ctx, CRef m);
  [[gnu::noinline]] Error encodeStruct(encoderCtx ctx, CRef r);
  void walkStruct(const encoderCtx& ctx, CRef r, table* tbl);
  [[gnu::noinline]] Error encodeTable(encoderCtx ctx, const table& t);
  [[gnu::noinline]] Error encodeTableInline(encoderCtx ctx, const table& t);
  Error encodeTableHeader(const encoderCtx& ctx);
  [[gnu::noinline]] Error encodeKv(encoderCtx ctx, const entry& e);
  [[gnu::noinline]] Error encodeSlice(encoderCtx ctx, CRef s);
  Error encodeSliceAsArrayTable(encoderCtx ctx, CRef s);
  Error encodeSliceAsArray(encoderCtx ctx, CRef s);
  void encodeComment(int level, std::string_view text);
  void indent(int level) {
    for (int i = 0; i < level; i++) b_.append(kIndent);
  }
  Error appendKeyPath(std::string* out, size_t nkeys);

  // The members of the table being written at each nesting depth, kept for
  // reuse; a deque keeps the outer levels in place while inner ones grow.
  table* tableAt(int depth) {
    while (tables_.size() <= static_cast<size_t>(depth)) tables_.emplace_back();
    // One table per depth is enough, because values at the same depth are written one after
    // another and an earlier one is finished by then. Clearing keeps the storage the vectors have
    // already gained.
    table* t = &tables_[static_cast<size_t>(depth)];
    t->plainEntries.clear();
    t->tableEntries.clear();
    return t;
  }

  std::string b_;
  std::vector<std::string_view> keys_;
  std::deque<table> tables_;
};

Error encoder::encode(encoderCtx ctx, CRef v) {
  // The count rises in this call's own copy, so siblings do not add up, and the root has depth 1.
  // Pointers and slots followed in the loop below are not counted as levels.
  if (++ctx.depth > kMaxEncodeDepth) {
    return Errorf("toml: cannot encode values nested deeper than {} levels", kMaxEncodeDepth);
  }
  // Pointers and slots lead to what they hold; a null pointer stands for
  // its target's zero value.
  for (;;) {
    if (v.t->kind == TypeKind::Ptr) {
      const void* target = v.t->target(v.p);
      const TypeDesc* elem = v.t->elem();
      // Null pointers in records and maps are skipped while gathering, so this matters for list
      // elements: a null pointer to an integer is written as 0, keeping the positions of the
      // others. An empty slot has no type to take a zero from and fails instead.
      v = CRef{target != nullptr ? target : v.t->zero(), elem};
    } else if (v.t->kind == TypeKind::Interface) {
      v = Content(static_cast<const Value*>(v.p));
      if (v.p == nullptr) return NewError("toml: encoding a nil interface is not supported");
    } else {
      break;
    }
  }
  // Containers with a text form of their own drop through to encodeScalar and are written as
  // strings.
  switch (v.t->kind) {
    case TypeKind::Map:
    case TypeKind::Struct:
    case TypeKind::Slice:
      if (v.t->marshalText == nullptr) {
        if (v.t->kind == TypeKind::Map) return encodeMap(ctx, v);
        if (v.t->kind == TypeKind::Struct) return encodeStruct(ctx, v);
        return encodeSlice(ctx, v);
      }
      [[fallthrough]];
    default:
      return encodeScalar(ctx, v);
  }
}

Error encoder::encodeScalar(const encoderCtx& ctx, CRef v) {
  // These kinds have a TOML literal of their own and come before the marshalText test, so that
  // dates and numbers are not written as quoted strings.
  switch (v.t->kind) {
    case TypeKind::NumberText:
      return encodeNumberText(&b_, static_cast<const NumberText*>(v.p)->text,
                              ctx.fieldOptions.multiline);
    case TypeKind::Time:
      return encodeTime(&b_, *static_cast<const Time*>(v.p));
    case TypeKind::LocalDate:
      return encodeLocalDate(&b_, *static_cast<const LocalDate*>(v.p));
    case TypeKind::LocalTime:
      return encodeLocalTime(&b_, *static_cast<const LocalTime*>(v.p));
    case TypeKind::LocalDateTime:
      return encodeLocalDateTime(&b_, *static_cast<const LocalDateTime*>(v.p));
    default:
      break;
  }
  if (v.t->marshalText != nullptr) {
    if (ctx.isRoot()) {
      return Errorf(
          "toml: type {} implementing the TextMarshaler interface cannot be a root element",
          v.t->name());
    }
    auto text = v.t->marshalText(v.p);
    if (!text) return text.error();
    return encodeString(&b_, *text, ctx.fieldOptions.multiline);
  }
  switch (v.t->kind) {
    case TypeKind::Bool:
      b_.append(*static_cast<const bool*>(v.p) ? "true" : "false");
      return {};
    case TypeKind::Int:
      encodeInt(&b_, ReadInt(v.p, v.t->size));
      return {};
    case TypeKind::Uint: {
      uint64_t u = ReadUint(v.p, v.t->size);
      constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
      // TOML integers are written here as signed 64-bit values. 9223372036854775807 still passes;
      // one more would turn negative in the cast below, so it is refused.
      if (u > kMax) {
        return Errorf("toml: not encoding uint ({}) greater than max int64 ({})", u, kMax);
      }
      encodeInt(&b_, static_cast<int64_t>(u));
      return {};
    }
    case TypeKind::Float:
      // A float keeps its own writer: widened to double, 0.1f would show as 0.10000000149011612.
      if (v.t->size == sizeof(float)) {
        encodeFloat32(&b_, *static_cast<const float*>(v.p));
      } else {
        encodeFloat(&b_, *static_cast<const double*>(v.p));
      }
      return {};
    case TypeKind::String:
      return encodeString(&b_, *static_cast<const std::string*>(v.p), ctx.fieldOptions.multiline);
    default:
      return Errorf("toml: cannot encode value of type {}", KindName(v.t));
  }
}

Error encoder::encodeMap(encoderCtx ctx, CRef m) {
  // A descriptor without forEach marks a map whose keys have no text form.
  if (m.t->forEach == nullptr) {
    return Errorf("toml: type {} is not supported as a map key", KindName(m.t->key()));
  }
  // The callback captures nothing and receives its state through a void pointer, so what it needs
  // is bundled here.
  struct Gather {
    const encoderCtx* ctx;
    const TypeDesc* elem;
    table* tbl;
  };
  table& tbl = *tableAt(ctx.depth);
  Gather g{&ctx, m.t->elem(), &tbl};
  // Keys of one map are distinct, so entries need no check for repeats.
  m.t->forEach(m.p, &g, [](void* p, std::string_view key, const void* v) {
    auto* g = static_cast<Gather*>(p);
    CRef value{v, g->elem};
    if (isNil(value)) return;
    // The key view is kept after the callback returns, so forEach must pass text that stays alive
    // until the table has been written.
    entry e{key, value, {}};
    if (willConvertToTableOrArrayTable(*g->ctx, value)) {
      g->tbl->tableEntries.push_back(e);
    } else {
      g->tbl->plainEntries.push_back(e);
    }
  });
  // Sorting makes the output the same for equal maps. Order is by the bytes of the text, so the
  // integer keys 9 and 10 come out as 10, 9.
  if (!m.t->keysInByteOrder) {
    auto byKey = [](const entry& a, const entry& b) { return a.Key < b.Key; };
    std::sort(tbl.plainEntries.begin(), tbl.plainEntries.end(), byKey);
    std::sort(tbl.tableEntries.begin(), tbl.tableEntries.end(), byKey);
  }
  return encodeTable(ctx, tbl);
}

// Calls itself for embedded records with the same output table, which is why repeats are checked
// here and not for maps.
void encoder::walkStruct(const encoderCtx& ctx, CRef r, table* tbl) {
  for (size_t i = 0; i < r.t->nfields; i++) {
    const FieldDesc& f = r.t->fields[i];
    if (f.tag == "-") continue;
    parsedTag tag = parseTag(f.tag);
    CRef v{f.cget(r.p), f.type()};
    std::string_view name = tag.name;
    // A usable name in the tag wins over embedding: such a record is then written under that key
    // like any other field.
    if (!isValidName(name)) {
      if (f.embedded) {
        // An embedded record's fields count as this record's own; one held
        // by a pointer contributes them when it is set.
        if (v.t->kind == TypeKind::Ptr) v = CRef{v.t->target(v.p), v.t->elem()};
        if (v.p != nullptr && v.t->kind == TypeKind::Struct) walkStruct(ctx, v, tbl);
        continue;
      }
      name = f.name;
    }
    if (isNil(v)) continue;
    entry e{name, v, valueOptions{tag.multiline, tag.omitempty, f.comment}};
    // The inline option files a table under the plain entries. encodeKv then sets inKeyValue, and
    // that makes encodeTable choose the braces.
    if (tag.inlineTable || !willConvertToTableOrArrayTable(ctx, v)) {
      PushUnique(tbl, &tbl->plainEntries, e);
    } else {
      PushUnique(tbl, &tbl->tableEntries, e);
    }
  }
}

Error encoder::encodeStruct(encoderCtx ctx, CRef r) {
  table* tbl = tableAt(ctx.depth);
  walkStruct(ctx, r, tbl);
  return encodeTable(ctx, *tbl);
}

Error encoder::appendKeyPath(std::string* out, size_t nkeys) {
  // The keys a and b give a.b. Each part goes through encodeKey by itself, so that a dot inside a
  // key is not mistaken for a separator.
  for (size_t i = 0; i < nkeys; i++) {
    if (i > 0) out->push_back('.');
    if (Error err = encodeKey(out, keys_[i])) return err;
  }
  return {};
}

void encoder::encodeComment(int level, std::string_view text) {
  // Each line of the text gets its own marker, since a TOML comment ends with its line. "a\nb"
  // gives two comment lines, a final newline adds none, and empty text writes nothing.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    indent(level);
    b_.append("# ");
    b_.append(text.substr(0, nl));
    b_.push_back('\n');
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

Error encoder::encodeTableHeader(const encoderCtx& ctx) {
  // The root has no name and so no header. Other tables get theirs even when they have no entries,
  // which keeps an empty table in the document.
  if (ctx.nkeys == 0) return {};
  encodeComment(ctx.indentLevel, ctx.fieldOptions.comment);
  indent(ctx.indentLevel);
  b_.push_back('[');
  if (Error err = appendKeyPath(&b_, ctx.nkeys)) return err;
  b_.append("]\n");
  return {};
}

bool shouldOmit(const entry& e) { return e.Options.omitempty && isEmptyValue(e.Value); }

Error encoder::encodeTable(encoderCtx ctx, const table& t) {
  // The path has to be complete before the root test and the header, since both depend on it.
  shiftKey(&ctx);
  if (ctx.inKeyValue || (ctx.inlineTables && !ctx.isRoot())) return encodeTableInline(ctx, t);
  if (!ctx.omitHeader) {
    if (Error err = encodeTableHeader(ctx)) return err;
  }
  // The omission holds for this table alone; a sub-table of an array element still needs its own
  // header.
  ctx.omitHeader = false;
  bool has_kv = false;
  for (const entry& e : t.plainEntries) {
    if (shouldOmit(e)) continue;
    ctx.setKey(e.Key);
    if (Error err = encodeKv(ctx, e)) return err;
    b_.push_back('\n');
    has_kv = true;
  }
  bool first = true;
  for (const entry& e : t.tableEntries) {
    if (shouldOmit(e)) continue;
    // A blank line parts a table from what precedes it, but a sub-table that directly follows its
    // parent's header gets none.
    if (!first || has_kv) b_.push_back('\n');
    first = false;
    ctx.setKey(e.Key);
    // Hands the field's comment to the header writer, replacing the options of the enclosing
    // table.
    ctx.fieldOptions = e.Options;
    if (Error err = encode(ctx, e.Value)) return err;
  }
  return {};
}

Error encoder::encodeTableInline(encoderCtx ctx, const table& t) {
  // While inKeyValue is set, gathering puts all values among the plain entries, so an entry here
  // means that a value was classed before the context became inline.
  if (!t.tableEntries.empty()) {
    return NewError("inline table cannot contain nested tables, only key-values");
  }
  b_.push_back('{');
  bool first = true;
  for (const entry& e : t.plainEntries) {
    if (shouldOmit(e)) continue;
    if (!first) b_.append(", ");
    first = false;
    ctx.setKey(e.Key);
    if (Error err = encodeKv(ctx, e)) return err;
  }
  b_.push_back('}');
  return {};
}

Error encoder::encodeKv(encoderCtx ctx, const entry& e) {
  // A comment line cannot stand inside an inline table, which must stay on
  // one line.
  if (!ctx.inlineTables && !ctx.inKeyValue) encodeComment(ctx.indentLevel, e.Options.comment);
  indent(ctx.indentLevel);
  // The key must be written while it is still pending, since shiftKey clears it. Setting
  // inKeyValue before encode makes nested tables inline and stops them from writing a header in
  // the middle of the line. The line end is left to the caller, because inline tables continue
  // with a comma.
  if (Error err = encodeKey(&b_, ctx.pendingKey)) return err;
  b_.append(" = ");
  ctx.inKeyValue = true;
  shiftKey(&ctx);
  ctx.fieldOptions = e.Options;
  return encode(ctx, e.Value);
}

Error encoder::encodeSlice(encoderCtx ctx, CRef s) {
  if (s.t->len(s.p) == 0) {
    b_.append("[]");
    return {};
  }
  // Repeats the test used while gathering. For a value reached through encodeKv inKeyValue is set,
  // so the answer is an ordinary array.
  if (willConvertToTableOrArrayTable(ctx, s)) return encodeSliceAsArrayTable(ctx, s);
  return encodeSliceAsArray(ctx, s);
}

Error encoder::encodeSliceAsArrayTable(encoderCtx ctx, CRef s) {
  // Moves the list's own key into the path first, so that the header built once below, such as
  // [[a.b]], serves all elements. The comment is written once, above the first of them.
  shiftKey(&ctx);
  std::string header;
  header.reserve(64);
  header.append("[[");
  if (Error err = appendKeyPath(&header, ctx.nkeys)) return err;
  header.append("]]\n");
  encodeComment(ctx.indentLevel, ctx.fieldOptions.comment);
  const TypeDesc* elem = s.t->elem();
  size_t n = s.t->len(s.p);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) b_.push_back('\n');
    b_.append(header);
    encoderCtx sub = ctx;
    // The double-bracket header already opens this element; a single-bracket one after it would
    // define the same table again.
    sub.omitHeader = true;
    if (Error err = encode(sub, CRef{s.t->cat(s.p, i), elem})) return err;
  }
  return {};
}

Error encoder::encodeSliceAsArray(encoderCtx ctx, CRef s) {
  const bool multiline = ctx.fieldOptions.multiline;
  const int level = ctx.indentLevel;
  b_.push_back('[');
  if (multiline) b_.push_back('\n');
  encoderCtx sub = ctx;
  // The options belong to the list and not to its elements, so nested lists stay on one line and
  // strings are not written in multi-line form.
  sub.fieldOptions = {};
  if (multiline) sub.indentLevel = level + 1;
  const TypeDesc* elem = s.t->elem();
  size_t n = s.t->len(s.p);
  for (size_t i = 0; i < n; i++) {
    // A multi-line list of 1 and 2 at level 0 becomes an opening bracket, two lines indented by
    // one step with a comma after the 1, and the closing bracket back at the list's own level.
    if (i > 0) b_.append(multiline ? ",\n" : ", ");
    if (multiline) indent(level + 1);
    if (Error err = encode(sub, CRef{s.t->cat(s.p, i), elem})) return err;
  }
  if (multiline) {
    b_.push_back('\n');
    indent(level);
  }
  b_.push_back(']');
  return {};
}

}  // namespace

// Turns the described value into a document or an error. A null root pointer is encoded as its
// target's zero value, while an empty slot fails. The pointers are followed here, ahead of encode,
// because the checks that the root is a table need its final type.
Result<std::string> Marshal(const void* v, const TypeDesc* desc) {
  // The root is what pointers and slots lead to; it must be a table.
  CRef root{v, desc};
  for (;;) {
    if (root.t->kind == TypeKind::Ptr) {
      const void* target = root.t->target(root.p);
      const TypeDesc* elem = root.t->elem();
      root = CRef{target != nullptr ? target : root.t->zero(), elem};
    } else if (root.t->kind == TypeKind::Interface) {
      root = Content(static_cast<const Value*>(root.p));
      if (root.p == nullptr) return Fail(NewError("toml: cannot encode a nil interface"));
    } else {
      break;
    }
  }
  if (root.t->marshalText != nullptr) {
    return Fail(
        Errorf("toml: type {} implementing the TextMarshaler interface cannot be a root element",
               root.t->name()));
  }
  if (root.t->kind != TypeKind::Map && root.t->kind != TypeKind::Struct) {
    return Fail(Errorf("toml: cannot encode a {} as a document: the root must be a table",
                       KindName(root.t)));
  }
  // Running out of memory is reported as an error like the others instead of leaving as an
  // exception.
  try {
    encoder e;
    if (Error err = e.encode(encoderCtx{}, root)) return Fail(err);
    // The buffer is a member reached by reference, so without the move the whole text would be
    // copied.
    return std::move(e.buf());
  } catch (const std::bad_alloc&) {
    return Fail(NewError("toml: out of memory while encoding the document"));
  }
}

}  // namespace qv::toml::typed
