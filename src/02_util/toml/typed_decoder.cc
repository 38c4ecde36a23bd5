/*
 * Decodes a TOML document straight into C++ values described by TypeDesc, using generic Value
 * slots where the target has them. Unmarshal runs one typedDecoder per call; fromParser pulls
 * expressions and handleRootExpression sends them to the header or key-value handlers. A header is
 * followed one key part at a time down to a target, and handleKeyValues then fills that target
 * until the next header, which it stashes for the main loop. The handlers share state:
 * skipUntilTable_ for keys without a field, arrayIndexes_ for positions in fixed-size arrays,
 * errorContext_ for messages. Keys reach record fields through a NameTable.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/toml/decode_error.h"
#include "02_util/toml/decoder.h"
#include "02_util/toml/errors.h"
#include "02_util/toml/literals.h"
#include "02_util/toml/parser.h"
#include "02_util/toml/tracker.h"
#include "02_util/toml/type_desc.h"

namespace qv::toml::typed {

// The decoder's table from a key text to a field path (field indexes from
// the outer record inwards through embedded records).
struct NameTable {
  // The transparent comparator lets structField search with a string_view without first making a
  // std::string of the key.
  std::map<std::string, std::vector<uint16_t>, std::less<>> byName;
};

namespace {

// Tells structField whether a failed exact lookup is worth repeating in lower case: without an
// ASCII capital the second search would be the same as the first.
bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// The key part of a TOML tag: the text before the first comma.
std::string_view TagName(std::string_view tag) { return tag.substr(0, tag.find(',')); }

// Walks the fields depth first and enters each under its path from the outermost record. path
// holds the indexes down to the current field and open the records being walked; pushes and pops
// are paired, so both come back as they went in. When two fields give the same key text, the one
// walked later replaces the earlier entry.
void AddFields(NameTable* t, const TypeDesc* record, std::vector<uint16_t>* path,
               std::vector<const TypeDesc*>* open) {
  open->push_back(record);
  for (size_t i = 0; i < record->nfields; i++) {
    const FieldDesc& f = record->fields[i];
    // The whole tag is compared, so "-" leaves the field out, while "-," passes and names the key
    // "-".
    if (f.tag == "-") continue;
    std::string_view name = TagName(f.tag);
    path->push_back(static_cast<uint16_t>(i));
    // Fields of an embedded record are entered as if they were the outer record's own: field 0 of
    // a record embedded as field 2 gets the path {2, 0}. With a name in its tag, an embedded field
    // is treated as an ordinary one.
    if (f.embedded && name.empty()) {
      const TypeDesc* inner = f.type();
      if (inner->kind == TypeKind::Ptr) inner = inner->elem();
      // A record embedded in itself (through a pointer) is entered once.
      bool cycle = false;
      // open holds just the records on the current branch, so a type embedded in two sibling
      // fields is still entered both times.
      for (const TypeDesc* o : *open) cycle = cycle || o == inner;
      if (inner->kind == TypeKind::Struct && !cycle) AddFields(t, inner, path, open);
    } else {
      if (name.empty()) name = f.name;
      t->byName[std::string(name)] = *path;
      // A field Port is found by "Port" and "port" directly, and by "PORT" through the lower-case
      // retry in structField.
      t->byName[stringutil::ToASCIILower(name)] = *path;
    }
    path->pop_back();
  }
  open->pop_back();
}

// An untyped address together with the description of what lies there. The casts of p in the
// handlers rest on the two matching, so they must be changed together.
struct Ref {
  void* p = nullptr;
  const TypeDesc* t = nullptr;
};

// What a header makes in an empty generic slot it passes through.
enum class Create { Map, List };

Value::Array NewGenericList() {
  Value::Array a;
  a.reserve(16);
  return a;
}

// The content of a generic slot that holds something.
Ref Content(Value* v) {
  // The result points into the variant itself and goes stale once the slot is assigned a new
  // value. An empty slot gives a null t, which is why callers fill the slot before asking for its
  // content.
  return std::visit(
      [](auto& x) -> Ref {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Ref{};
        } else {
          return Ref{&x, DescOf<T>()};
        }
      },
      v->variant());
}

// Follows pointers (making their targets) and generic slots (filling an
// empty one with what create says) down to the value a header works on.
template <class D>
Ref Enter(D* d, Ref r, Create create) {
  // A slot that already holds something keeps it, whatever its type. If that is an integer, for
  // instance, the handler that receives it refuses it by its kind.
  for (;;) {
    if (r.t->kind == TypeKind::Ptr) {
      r = d->allocate(r);
    } else if (r.t->kind == TypeKind::Interface) {
      auto* v = static_cast<Value*>(r.p);
      if (v->IsAbsent()) {
        *v = create == Create::List ? Value(NewGenericList()) : Value(Value::Table{});
      }
      return Content(v);
    } else {
      return r;
    }
  }
}

class typedDecoder {
 public:
  Error FromParser(std::string_view document, Ref root, bool strict);
  // The target of a pointer, made when null.
  Ref allocate(Ref ptr) {
    const TypeDesc* elem = ptr.t->elem();
    // This has to be read before alloc, which sets the pointer. A target that existed before keeps
    // its array positions; a new one may lie on reused memory and has to drop them.
    bool fresh = ptr.t->target(ptr.p) == nullptr;
    void* target = ptr.t->alloc(ptr.p);
    if (fresh) forget(target, elem);
    return Ref{target, elem};
  }

 private:
  using Step = Error (typedDecoder::*)(Iterator it, Ref target);

  Error fromParser(Ref root);
  bool nextExpr();
  Error handleRootExpression(const Node* expr, Ref root);
  Error handleTable(Iterator it, Ref target);
  Error handleArrayTable(Iterator it, Ref target);
  Error handleArrayTableCollection(Iterator it, Ref target);
  Error handleArrayTableCollectionLast(Iterator it, Ref target);
  Error handleKeyPart(Iterator it, Ref target, Step next, Create create);
  Error handleKeyValues(Ref target);
  Error handleKeyValue(const Node* expr, Ref target);
  Error handleKeyValueInner(Iterator it, const Node* value, Ref target);
  Error handleKeyValuePart(Iterator it, const Node* value, Ref target);
  Error handleValue(const Node* value, Ref target);
  Error handleInteger(const Node* value, Ref target);
  Error handleFloat(const Node* value, Ref target);
  Error unmarshalArray(const Node* array, Ref target);
  Error unmarshalInlineTable(const Node* table, Ref target);
  Error typeMismatchError(std::string_view toml, const TypeDesc* target) const;

  // The field a key names in a record, made reachable (null embedded
  // pointers on the way are made); sets errorContext. False when the record
  // has no such field.
  bool structField(Ref record, std::string_view key, Ref* field);
  // Fixed-size arrays are known by address; a value made anew where an old
  // one lay (memory reused) must not inherit its arrays' positions.
  void forget(const void* p, const TypeDesc* t) {
    // Positions exist once an array-table header has filled a fixed-size array, so for other
    // documents this avoids a scan on each new value.
    if (arrayIndexes_.empty()) return;
    auto* begin = static_cast<const char*>(p);
    std::erase_if(arrayIndexes_, [&](const auto& e) {
      auto* at = static_cast<const char*>(e.first);
      // The range covers the value and the arrays nested within it. For a value of 64 bytes at
      // address 1000, entries from 1000 to 1063 go and one at 1064 stays.
      return at >= begin && at < begin + t->bytes;
    });
  }

  // The raw text of a key part; empty at the start of the document when
  // there is none.
  std::string_view RawOf(const Node* n) const {
    // An empty view cut from the document, unlike a default one, still points into it, so an error
    // built on it has a place there.
    if (n == nullptr) return p_.Data().substr(0, 0);
    return p_.Raw(n->raw);
  }

  parser p_;
  // Set when handleKeyValues has read a header that belongs to the main loop; nextExpr then
  // reports that expression once more instead of advancing the parser.
  bool stashedExpr_ = false;
  // Raised when a key names no field of a record. After a header it stays up, so the key-values
  // below are dropped until the next header; within a key-value, handleKeyValue lowers it again,
  // so that one entry alone is lost.
  bool skipUntilTable_ = false;
  // Index of the element last filled by an array-table header, keyed by the address of the
  // fixed-size array. Such an array has no growing length to tell this from, as a slice does.
  std::unordered_map<const void*, int> arrayIndexes_;
  SeenTracker seen_;
  strict strict_;
  // The record and field last resolved by structField, read by typeMismatchError. It is cleared
  // when the handling of that field returns, so a message must be built before then.
  struct {
    const TypeDesc* Struct = nullptr;
    const FieldDesc* Field = nullptr;
  } errorContext_;
  // The key-value being handled, where an inline-table mismatch is shown.
  const Node* keyValue_ = nullptr;
};

Error typedDecoder::FromParser(std::string_view document, Ref root, bool strict) {
  if (root.p == nullptr) return NewError("toml: decoding pointer target cannot be nil");
  if (root.t->kind == TypeKind::Interface) {
    // As on the generic road, the document's root is a table.
    auto* v = static_cast<Value*>(root.p);
    if (!v->Is<Value::Table>()) *v = Value::Table{};
  }
  p_.Reset(document);
  strict_.Enabled = strict;
  strict_.Reset(document);
  Error err = fromParser(Enter(this, root, Create::Map));
  // Strict findings are returned just when decoding itself succeeded; a decoding error takes
  // precedence over them.
  if (!err) return strict_.Error(document);
  // Errors from the handlers merely mark a stretch of the document, so they are wrapped here,
  // where the whole text is at hand. Errors of other kinds pass through unchanged.
  if (const auto* de = err.As<decodeError>()) {
    return Error(std::make_shared<DecodeError>(wrapDecodeError(document, *de)));
  }
  return err;
}

bool typedDecoder::nextExpr() {
  if (stashedExpr_) {
    stashedExpr_ = false;
    return true;
  }
  return p_.NextExpression();
}

Error typedDecoder::fromParser(Ref root) {
  while (nextExpr()) {
    if (Error err = handleRootExpression(p_.Expression(), root)) return err;
  }
  // The loop ends in the same way at the end of the input and on a syntax error; the parser's own
  // error tells the two apart. This also covers a parser failure that ended handleKeyValues.
  return p_.Error();
}

Error typedDecoder::handleRootExpression(const Node* expr, Ref root) {
  // Key-values below a header without a target are about to be dropped and are not entered in the
  // tracker. Headers are checked in every case, since they end the skipping.
  if (!(skipUntilTable_ && expr->kind == Kind::KeyValue)) {
    if (Error err = seen_.CheckExpression(expr)) return err;
  }
  Error err;
  switch (expr->kind) {
    case Kind::KeyValue:
      // Key-values arrive here before the first header or after a header that found no field;
      // those after a matched header are consumed by handleKeyValues.
      if (skipUntilTable_) return {};
      return handleKeyValue(expr, root);
    case Kind::Table:
      skipUntilTable_ = false;
      strict_.EnterTable(expr);
      err = handleTable(expr->Key(), root);
      break;
    case Kind::ArrayTable:
      skipUntilTable_ = false;
      strict_.EnterArrayTable(expr);
      err = handleArrayTable(expr->Key(), root);
      break;
    default:
      return Errorf("parser should not permit expression of kind {} at document root",
                    String(expr->kind));
  }
  // handleKeyValue lowers the flag after each entry, so if it is still up here the header itself
  // met an unknown key, and the table is noted for strict mode.
  if (!err && skipUntilTable_) strict_.MissingTable(expr);
  return err;
}

// Takes one key part per call: for [a.b] the root call resolves a, the next resolves b, and the
// third finds no part left and reads the key-values into b.
Error typedDecoder::handleTable(Iterator it, Ref target) {
  // A header walking through an array of tables enters its last element;
  // in a fixed-size array, the element the last array-table header filled.
  for (;;) {
    size_t idx;
    if (target.t->kind == TypeKind::Slice) {
      idx = target.t->len(target.p);
      // The comparison sees the length before the decrement: three elements give index 2, and an
      // empty slice, which has no last element to enter, is an error.
      if (idx-- == 0) return newDecodeError(RawOf(it.Node()), "cannot store a table in a slice");
    } else if (auto found = arrayIndexes_.find(target.p);
               target.t->kind == TypeKind::Array && found != arrayIndexes_.end() &&
               static_cast<size_t>(found->second) < target.t->len(target.p)) {
      idx = static_cast<size_t>(found->second);
    } else {
      // A fixed-size array that no array-table header has filled also ends up here and is refused
      // further on, because neither key handler accepts an array.
      break;
    }
    const TypeDesc* elem = target.t->elem();
    target = Enter(this, Ref{target.t->at(target.p, idx), elem}, Create::Map);
  }
  if (it.Next()) return handleKeyPart(it, target, &typedDecoder::handleTable, Create::Map);
  return handleKeyValues(target);
}

Error typedDecoder::handleArrayTable(Iterator it, Ref target) {
  if (it.Next()) {
    // A slot reached by the last part has to hold a list to append to, while slots on the way hold
    // tables. For [[a.b]], an empty slot a becomes a table and an empty slot b a list.
    return handleKeyPart(it, target, &typedDecoder::handleArrayTableCollection,
                         it.IsLast() ? Create::List : Create::Map);
  }
  return handleKeyValues(target);
}

// Works on the value that the current key part has already led to, so the iterator is not advanced
// here. Collections on the way are entered at their current element; the last part adds a new one.
Error typedDecoder::handleArrayTableCollection(Iterator it, Ref target) {
  if (it.IsLast()) return handleArrayTableCollectionLast(it, target);
  switch (target.t->kind) {
    case TypeKind::Slice: {
      size_t n = target.t->len(target.p);
      if (n == 0) return newDecodeError(RawOf(it.Node()), "cannot store a table in a slice");
      const TypeDesc* elem = target.t->elem();
      return handleArrayTable(it,
                              Enter(this, Ref{target.t->at(target.p, n - 1), elem}, Create::Map));
    }
    case TypeKind::Array: {
      auto found = arrayIndexes_.find(target.p);
      // An array without a recorded position is entered at its first element, and nothing is
      // recorded, so a later array-table header for it still begins at 0.
      int idx = found == arrayIndexes_.end() ? 0 : found->second;
      if (static_cast<size_t>(idx) >= target.t->len(target.p)) {
        return Errorf("toml: cannot decode array table into {} at position {}", target.t->name(),
                      idx);
      }
      const TypeDesc* elem = target.t->elem();
      return handleArrayTable(
          it,
          Enter(this, Ref{target.t->at(target.p, static_cast<size_t>(idx)), elem}, Create::Map));
    }
    default:
      return handleArrayTable(it, target);
  }
}

Error typedDecoder::handleArrayTableCollectionLast(Iterator it, Ref target) {
  switch (target.t->kind) {
    case TypeKind::Slice: {
      const TypeDesc* elem = target.t->elem();
      void* added = target.t->append(target.p);
      forget(added, elem);
      // A generic element starts as a table; a typed one as its zero value.
      return handleArrayTable(it, Enter(this, Ref{added, elem}, Create::Map));
    }
    case TypeKind::Array: {
      // Starting at -1 makes the first header fill element 0. For an array of two, the second
      // header gives 1, and a third gives 2, which equals the length and is refused.
      auto [found, inserted] = arrayIndexes_.try_emplace(target.p, -1);
      const int idx = ++found->second;
      if (static_cast<size_t>(idx) >= target.t->len(target.p)) {
        return Errorf("toml: cannot decode array table into {} at position {}", target.t->name(),
                      idx);
      }
      const TypeDesc* elem = target.t->elem();
      return handleArrayTable(
          it,
          Enter(this, Ref{target.t->at(target.p, static_cast<size_t>(idx)), elem}, Create::Map));
    }
    default:
      return Errorf("toml: cannot decode array table into a {}", target.t->name());
  }
}

bool typedDecoder::structField(Ref record, std::string_view key, Ref* field) {
  const NameTable* names = record.t->names();
  // The exact spelling is tried first, so fields that differ just in case can still be told apart;
  // the lower-case entry is a fallback.
  auto found = names->byName.find(key);
  if (found == names->byName.end() && HasUpper(key))
    found = names->byName.find(stringutil::ToASCIILower(key));
  if (found == names->byName.end()) return false;
  const std::vector<uint16_t>& path = found->second;
  Ref at = record;
  const FieldDesc* f = nullptr;
  for (size_t i = 0; i < path.size(); i++) {
    // Pointers between embedded records are followed and made as needed. The field's own pointer
    // is left alone, since the callers decide how to go through it.
    if (i > 0 && at.t->kind == TypeKind::Ptr) at = allocate(at);
    f = &at.t->fields[path[i]];
    at = Ref{f->get(at.p), f->type()};
  }
  // The context names the record the search began in, even if the field itself lies in an embedded
  // record.
  errorContext_.Struct = record.t;
  errorContext_.Field = f;
  *field = at;
  return true;
}

Error typedDecoder::handleKeyPart(Iterator it, Ref target, Step next, Create create) {
  const Node* part = it.Node();
  Ref member;
  switch (target.t->kind) {
    case TypeKind::Map: {
      // A map type without a member function cannot build its keys from text, so the header fails
      // before anything is inserted.
      if (target.t->member == nullptr) {
        return Errorf("toml: cannot convert map key of type string to expected type {}",
                      target.t->key()->name());
      }
      bool created;
      // Passing false keeps an existing member, so [a.x] followed by [a.y] adds to the same a.
      member = Ref{target.t->member(target.p, part->data, false, &created), target.t->elem()};
      if (created) forget(member.p, member.t);
      return (this->*next)(it, Enter(this, member, create));
    }
    case TypeKind::Struct: {
      if (!structField(target, part->data, &member)) {
        // No error is raised here: the raised flag makes handleRootExpression note the missing
        // table and drop its key-values.
        skipUntilTable_ = true;
        return {};
      }
      Error err = (this->*next)(it, Enter(this, member, create));
      errorContext_ = {};
      return err;
    }
    default:
      return Errorf("unhandled part: {}", KindName(target.t));
  }
}

Error typedDecoder::handleKeyValues(Ref target) {
  // The parser is asked directly, as nothing can be stashed at this point: the main loop has
  // already taken any stashed header before calling the handlers.
  while (p_.NextExpression()) {
    const Node* expr = p_.Expression();
    if (expr->kind != Kind::KeyValue) {
      stashedExpr_ = true;
      return {};
    }
    if (Error err = seen_.CheckExpression(expr)) return err;
    if (Error err = handleKeyValue(expr, target)) return err;
  }
  return {};
}

Error typedDecoder::handleKeyValue(const Node* expr, Ref target) {
  strict_.EnterKeyValue(expr);
  // Inline tables call this method again for their members, so the enclosing key-value is put back
  // afterwards for errors in what follows.
  const Node* outer = keyValue_;
  keyValue_ = expr;
  Error err = handleKeyValueInner(expr->Key(), expr->Value(), target);
  keyValue_ = outer;
  // An unknown key costs this entry alone. If the flag stayed up, the main loop would also drop
  // the root key-values that follow.
  if (skipUntilTable_) {
    strict_.MissingField(expr);
    skipUntilTable_ = false;
  }
  strict_.ExitKeyValue(expr);
  return err;
}

// Recurses with handleKeyValuePart, one key part per round: a.b = 1 resolves a, then b, and then
// stores 1 through handleValue.
Error typedDecoder::handleKeyValueInner(Iterator it, const Node* value, Ref target) {
  if (it.Next()) return handleKeyValuePart(it, value, target);
  return handleValue(value, target);
}

Error typedDecoder::handleKeyValuePart(Iterator it, const Node* value, Ref target) {
  for (;;) {
    if (target.t->kind == TypeKind::Ptr) {
      target = allocate(target);
    } else if (target.t->kind == TypeKind::Interface) {
      // A dotted key makes a table of the slot unless it holds one.
      auto* v = static_cast<Value*>(target.p);
      if (!v->Is<Value::Table>()) *v = Value::Table{};
      target = Content(v);
    } else {
      break;
    }
  }
  const Node* part = it.Node();
  switch (target.t->kind) {
    case TypeKind::Map: {
      if (target.t->member == nullptr) {
        return Errorf("toml: cannot convert map key of type string to expected type {}",
                      target.t->key()->name());
      }
      // The last part defines the member anew.
      bool created;
      // In a.b = 1 the table a is looked up with false and keeps its other members, while b is
      // looked up with true.
      void* m = target.t->member(target.p, part->data, it.IsLast(), &created);
      if (created) forget(m, target.t->elem());
      return handleKeyValueInner(it, value, Ref{m, target.t->elem()});
    }
    case TypeKind::Struct: {
      Ref field;
      if (!structField(target, part->data, &field)) {
        skipUntilTable_ = true;
        return {};
      }
      Error err = handleKeyValueInner(it, value, field);
      errorContext_ = {};
      return err;
    }
    default:
      return Errorf("unhandled kv part: {}", KindName(target.t));
  }
}

// With a field in context the message gives that field's full type, even if the mismatch lies in
// an element within it; otherwise it names the type of the target.
Error typedDecoder::typeMismatchError(std::string_view toml, const TypeDesc* target) const {
  if (errorContext_.Struct != nullptr && errorContext_.Field != nullptr) {
    return Errorf("toml: cannot decode TOML {} into struct field {}.{} of type {}", toml,
                  errorContext_.Struct->name(), errorContext_.Field->name,
                  errorContext_.Field->type()->name());
  }
  return Errorf("toml: cannot decode TOML {} into a value of type {}", toml, target->name());
}

// A decode error highlighting a literal: its text lies in the document.
template <typename... Args>
Error LiteralError(const Node* value, fmt::format_string<Args...> format, Args&&... args) {
  return newDecodeError(value->data, format, std::forward<Args>(args)...);
}

Error typedDecoder::handleValue(const Node* value, Ref target) {
  while (target.t->kind == TypeKind::Ptr) target = allocate(target);

  // A type with its own text decoder takes precedence over the kinds below, so it receives
  // literals of every kind as text. Time is excepted and goes through the date branches.
  if (target.t->unmarshalText != nullptr && target.t->kind != TypeKind::Time) {
    if (Error err = target.t->unmarshalText(target.p, value->data)) {
      // Strings show their token; other literals their text. Containers have
      // neither and are shown at the key.
      std::string_view at = value->data;
      if (value->kind == Kind::String) {
        at = p_.Raw(value->raw);
      } else if (value->kind == Kind::Array || value->kind == Kind::InlineTable) {
        at = keyValue_ != nullptr ? keyLocation(keyValue_, p_.Data()) : p_.Data().substr(0, 0);
      }
      // A decode error of the text decoder refers to bytes that do not
      // outlive this call, so only its text is kept.
      Error cause = err.As<decodeError>() != nullptr ? Error() : err;
      return Error(std::make_shared<decodeError>(at, err.Text(), Key{}, std::move(cause)));
    }
    return {};
  }

  const TypeKind kind = target.t->kind;
  auto* slot = kind == TypeKind::Interface ? static_cast<Value*>(target.p) : nullptr;
  switch (value->kind) {
    case Kind::String:
      if (slot != nullptr) {
        *slot = std::string(value->data);
      } else if (kind == TypeKind::String) {
        static_cast<std::string*>(target.p)->assign(value->data);
      } else if (kind == TypeKind::NumberText) {
        static_cast<NumberText*>(target.p)->text.assign(value->data);
      } else {
        return newDecodeError(p_.Raw(value->raw),
                              "cannot store TOML string into a value of kind {}",
                              KindName(target.t));
      }
      return {};
    case Kind::Bool: {
      // The first letter is enough to tell true from false, and an empty text counts as false.
      bool b = !value->data.empty() && value->data[0] == 't';
      if (slot != nullptr) {
        *slot = b;
      } else if (kind == TypeKind::Bool) {
        *static_cast<bool*>(target.p) = b;
      } else {
        return LiteralError(value, "cannot assign boolean to a {}", b);
      }
      return {};
    }
    case Kind::Integer:
      return handleInteger(value, target);
    case Kind::Float:
      return handleFloat(value, target);
    case Kind::DateTime: {
      auto t = parseDateTime(value->data);
      if (!t) return t.error();
      // The literal is parsed before the target is looked at, so a malformed date is reported as
      // such even when the target could not hold it.
      if (slot == nullptr && kind != TypeKind::Time) {
        return typeMismatchError("offset date-time", target.t);
      }
      if (slot != nullptr) {
        *slot = *t;
      } else {
        *static_cast<Time*>(target.p) = *t;
      }
      return {};
    }
    case Kind::LocalDate: {
      auto d = parseLocalDate(value->data);
      if (!d) return d.error();
      if (slot == nullptr && kind != TypeKind::Time) {
        return typeMismatchError("local date", target.t);
      }
      // A generic slot keeps the date without a zone; a Time target has to have one and gets the
      // local location.
      if (slot != nullptr) {
        *slot = *d;
      } else {
        *static_cast<Time*>(target.p) = d->AsTime(Location::Local());
      }
      return {};
    }
    case Kind::LocalTime: {
      std::string_view rest;
      auto t = parseLocalTime(value->data, &rest);
      if (!t) return t.error();
      if (!rest.empty()) return newDecodeError(rest, "extra characters at the end of a local time");
      // A time of day without a date is accepted by generic slots alone.
      if (slot == nullptr) return typeMismatchError("local time", target.t);
      *slot = *t;
      return {};
    }
    case Kind::LocalDateTime: {
      std::string_view rest;
      auto t = parseLocalDateTime(value->data, &rest);
      if (!t) return t.error();
      if (!rest.empty()) {
        return newDecodeError(rest, "extra characters at the end of a local date time");
      }
      if (slot == nullptr && kind != TypeKind::Time) {
        return typeMismatchError("local date-time", target.t);
      }
      if (slot != nullptr) {
        *slot = *t;
      } else {
        *static_cast<Time*>(target.p) = t->AsTime(Location::Local());
      }
      return {};
    }
    case Kind::Array:
      return unmarshalArray(value, target);
    case Kind::InlineTable:
      return unmarshalInlineTable(value, target);
    default:
      return Errorf("handleValue not implemented for {}", String(value->kind));
  }
}

Error typedDecoder::handleInteger(const Node* value, Ref target) {
  // The literal is checked before the target.
  auto parsed = parseInteger(value->data);
  if (!parsed) return parsed.error();
  const int64_t n = *parsed;
  const TypeKind kind = target.t->kind;
  // Float targets are refused too: a float field takes 1.0 but not 1.
  if (kind != TypeKind::Int && kind != TypeKind::Uint && kind != TypeKind::Interface) {
    return typeMismatchError("integer", target.t);
  }
  if (kind == TypeKind::Interface) {
    *static_cast<Value*>(target.p) = n;
    return {};
  }
  // Integer targets are exactly as wide as their size says, so the value is
  // stored through a fixed-width integer of that size.
  if (kind == TypeKind::Int) {
    switch (target.t->size) {
      case 1: {
        // The range is checked before narrowing, which would otherwise change the value silently:
        // 127 is stored, 128 is refused.
        if (n < INT8_MIN || n > INT8_MAX)
          return Errorf("toml: number {} does not fit in an int8", n);
        auto v = static_cast<int8_t>(n);
        std::memcpy(target.p, &v, 1);
        return {};
      }
      case 2: {
        if (n < INT16_MIN || n > INT16_MAX) {
          return Errorf("toml: number {} does not fit in an int16", n);
        }
        auto v = static_cast<int16_t>(n);
        std::memcpy(target.p, &v, 2);
        return {};
      }
      case 4: {
        if (n < INT32_MIN || n > INT32_MAX) {
          return Errorf("toml: number {} does not fit in an int32", n);
        }
        auto v = static_cast<int32_t>(n);
        std::memcpy(target.p, &v, 4);
        return {};
      }
      // Sizes other than 1, 2 and 4 are taken as eight bytes, so a descriptor has to report the
      // true width. No range check is needed, as n is already an int64_t.
      default:
        std::memcpy(target.p, &n, 8);
        return {};
    }
  }
  switch (target.t->size) {
    case 1: {
      if (n < 0 || n > UINT8_MAX) {
        return Errorf("toml: negative number {} does not fit in an uint8", n);
      }
      auto v = static_cast<uint8_t>(n);
      std::memcpy(target.p, &v, 1);
      return {};
    }
    case 2: {
      if (n < 0 || n > UINT16_MAX) {
        return Errorf("toml: negative number {} does not fit in an uint16", n);
      }
      auto v = static_cast<uint16_t>(n);
      std::memcpy(target.p, &v, 2);
      return {};
    }
    case 4: {
      // n has 64 bits, so the comparison is exact: 4294967295 is stored and 4294967296 refused.
      if (n < 0 || n > UINT32_MAX) {
        return Errorf("toml: negative number {} does not fit in an uint32", n);
      }
      auto v = static_cast<uint32_t>(n);
      std::memcpy(target.p, &v, 4);
      return {};
    }
    default: {
      // A non-negative int64_t fits in 64 unsigned bits, so the sign is all there is to check.
      if (n < 0) return Errorf("toml: negative number {} does not fit in an uint64", n);
      auto v = static_cast<uint64_t>(n);
      std::memcpy(target.p, &v, 8);
      return {};
    }
  }
}

Error typedDecoder::handleFloat(const Node* value, Ref target) {
  auto parsed = parseFloat(value->data);
  if (!parsed) return parsed.error();
  const double f = *parsed;
  const TypeKind kind = target.t->kind;
  if (kind != TypeKind::Float && kind != TypeKind::Interface) {
    return LiteralError(value, "float cannot be assigned to {}", KindName(target.t));
  }
  if (kind == TypeKind::Interface) {
    *static_cast<Value*>(target.p) = f;
  } else if (target.t->size == sizeof(double)) {
    *static_cast<double*>(target.p) = f;
  } else {
    // Checked before the cast because converting a double beyond the float range is undefined:
    // 1e39 is refused, while 0.1 is merely rounded. NaN compares false and is stored.
    if (std::abs(f) > static_cast<double>(std::numeric_limits<float>::max())) {
      return LiteralError(value, "number {:f} does not fit in a float32", f);
    }
    *static_cast<float*>(target.p) = static_cast<float>(f);
  }
  return {};
}

Error typedDecoder::unmarshalArray(const Node* array, Ref target) {
  switch (target.t->kind) {
    case TypeKind::Slice: {
      // The new array replaces the old elements instead of adding to them.
      target.t->clear(target.p);
      const TypeDesc* elem = target.t->elem();
      for (Iterator it = array->Children(); it.Next();) {
        if (Error err = handleValue(it.Node(), Ref{target.t->append(target.p), elem})) return err;
      }
      return {};
    }
    case TypeKind::Array: {
      const TypeDesc* elem = target.t->elem();
      size_t n = target.t->len(target.p), i = 0;
      // The shorter side decides. With two places, [1, 2, 3] stores 1 and 2 and drops 3, while [1]
      // leaves the second place as it was.
      for (Iterator it = array->Children(); it.Next() && i < n; i++) {
        if (Error err = handleValue(it.Node(), Ref{target.t->at(target.p, i), elem})) return err;
      }
      return {};
    }
    case TypeKind::Interface: {
      auto* slot = static_cast<Value*>(target.p);
      *slot = NewGenericList();
      auto* list = slot->GetIf<Value::Array>();
      for (Iterator it = array->Children(); it.Next();) {
        // emplace_back may move the earlier elements, but each is finished before the next is
        // added, so no address into the list is used after a move.
        if (Error err = handleValue(it.Node(), Ref{&list->emplace_back(), DescOf<Value>()})) {
          return err;
        }
      }
      return {};
    }
    default:
      return typeMismatchError("array", target.t);
  }
}

Error typedDecoder::unmarshalInlineTable(const Node* table, Ref target) {
  if (target.t->kind == TypeKind::Interface) {
    // Members are merged into a table the slot holds; anything else it
    // holds is replaced, since the slot may hold any value.
    auto* slot = static_cast<Value*>(target.p);
    if (!slot->Is<Value::Table>()) *slot = Value::Table{};
    target = Content(slot);
  } else if (target.t->kind != TypeKind::Map && target.t->kind != TypeKind::Struct) {
    std::string_view at =
        keyValue_ != nullptr ? keyLocation(keyValue_, p_.Data()) : p_.Data().substr(0, 0);
    return newDecodeError(at, "cannot store inline table into a value of kind {}",
                          KindName(target.t));
  }
  for (Iterator it = table->Children(); it.Next();) {
    // Members take the same road as top-level key-values, so dotted keys, unknown fields and
    // strict notes work inside inline tables as well.
    if (Error err = handleKeyValue(it.Node(), target)) return err;
  }
  return {};
}

}  // namespace

// Each call builds a new table and the callers never get ownership to give back, so the result has
// to be kept with the type and reused.
const NameTable* BuildNameTable(const TypeDesc* record) {
  // Made once per record type and kept for the whole process.
  auto* t = new NameTable;
  std::vector<uint16_t> path;
  std::vector<const TypeDesc*> open;
  AddFields(t, record, &path, &open);
  return t;
}

// Gives the word used for a type in error messages. Scalars show their own type name and composite
// types the word for their shape; the date and time types count as structs and NumberText as a
// string.
std::string_view KindName(const TypeDesc* t) {
  switch (t->kind) {
    case TypeKind::Bool:
    case TypeKind::Int:
    case TypeKind::Uint:
    case TypeKind::Float:
    case TypeKind::String:
      return t->name();
    case TypeKind::Slice:
      return "slice";
    case TypeKind::Array:
      return "array";
    case TypeKind::Map:
      return "map";
    case TypeKind::Ptr:
      return "ptr";
    case TypeKind::Interface:
      return "interface";
    case TypeKind::Struct:
    case TypeKind::Time:
    case TypeKind::LocalDate:
    case TypeKind::LocalTime:
    case TypeKind::LocalDateTime:
      return "struct";
    case TypeKind::NumberText:
      return "string";
    case TypeKind::Other:
      break;
  }
  return t->name();
}

Error Unmarshal(std::string_view document, void* target, const TypeDesc* desc, bool strict) {
  // Memory exhaustion on a huge document is reported, not thrown.
  try {
    // A new decoder for each call means that no flag, position or tracked key carries over from an
    // earlier document. Values stored before an error stay in the target.
    typedDecoder d;
    return d.FromParser(document, Ref{target, desc}, strict);
  } catch (const std::bad_alloc&) {
    return NewError("toml: out of memory while decoding the document");
  }
}

}  // namespace qv::toml::typed
