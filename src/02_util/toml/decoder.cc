/*
 * Builds a generic value tree from a TOML document, writing straight into the caller's Value.
 * FromParser pulls top-level expressions from the parser, and seen_ checks each one before it may
 * change the tree. A header is walked from the root to its table, and the same handler then
 * consumes the key-values that follow, up to the next header. Arrays and inline tables recurse
 * through handleValue and handleKeyValue. The first error ends the decode, and one that highlights
 * document text leaves as a positioned DecodeError.
 */
#include "02_util/toml/decoder.h"

#include <new>

#include "02_util/toml/decode_error.h"
#include "02_util/toml/errors.h"
#include "02_util/toml/literals.h"
#include "02_util/toml/parser.h"
#include "02_util/toml/tracker.h"

namespace qv::toml {
namespace {

// Decodes one document. Every step works on the generic value tree; the
// steps are kept per concern (headers, key-values, values) so that typed
// targets can be added beside the generic ones.
class decoder {
 public:
  Error FromParser(std::string_view document, Value* target);

 private:
  Error fromParser(Value* root);
  bool nextExpr();
  Error handleRootExpression(const Node* expr, Value* root);
  Error handleTable(const Node* expr, Value* root);
  Error handleArrayTable(const Node* expr, Value* root);
  Error handleKeyValues(Value* target);
  Error handleKeyValue(const Node* expr, Value* target);
  Error handleValue(const Node* value, Value* target);
  Error unmarshalArray(const Node* array, Value* target);
  Error unmarshalInlineTable(const Node* table, Value* target);

  // The raw text of a node (its token, for strings and key parts).
  std::string_view Raw(const Node* n) const { return p_.Raw(n->raw); }

  parser p_;
  // Set when handleKeyValues has read one expression too far; the parser's current expression is
  // then still to be handled.
  bool stashedExpr_ = false;
  SeenTracker seen_;
  strict strict_;
};

// The member of t under key, made absent when missing: one lookup.
Value& Member(Value::Table* t, std::string_view key) {
  // In the ordered table lower_bound gives either the member or the place where it belongs, so the
  // insertion needs no second search. The key text is copied only when the member is new.
  auto it = t->lower_bound(key);
  if (it == t->end() || it->first != key) it = t->emplace_hint(it, std::string(key), Value());
  return it->second;
}

Error decoder::FromParser(std::string_view document, Value* target) {
  if (target == nullptr) return NewError("toml: decoding pointer target cannot be nil");
  // An existing table is kept, so members that the document does not name survive; any other value
  // is replaced by an empty table. If decoding fails later, what was stored up to then stays in
  // the target.
  if (!target->Is<Value::Table>()) *target = Value::Table{};
  p_.Reset(document);
  strict_.Reset(document);
  Error err = fromParser(target);
  // strict_ is asked for its error only when the decode itself succeeded.
  if (!err) return strict_.Error(document);
  // Only a decodeError knows which bytes of the document are at fault, so only it can be given a
  // position; other errors pass unchanged.
  if (const auto* de = err.As<decodeError>()) {
    return Error(std::make_shared<DecodeError>(wrapDecodeError(document, *de)));
  }
  return err;
}

// After a stash the parser is not moved, so p_.Expression() still gives the header that ended the
// last section. For "[a]", "x = 1", "[b]", handling [a] reads all three and leaves [b] for the
// next round.
bool decoder::nextExpr() {
  if (stashedExpr_) {
    stashedExpr_ = false;
    return true;
  }
  return p_.NextExpression();
}

Error decoder::fromParser(Value* root) {
  while (nextExpr()) {
    if (Error err = handleRootExpression(p_.Expression(), root)) return err;
  }
  // The loop ends both at the end of the document and at a syntax error; the parser's error tells
  // which it was.
  return p_.Error();
}

Error decoder::handleRootExpression(const Node* expr, Value* root) {
  // Must come before the tree is touched: the handlers below create missing tables and replace
  // members without asking whether the document may define them again.
  if (Error err = seen_.CheckExpression(expr)) return err;
  switch (expr->kind) {
    case Kind::KeyValue:
      return handleKeyValue(expr, root);
    case Kind::Table:
      strict_.EnterTable(expr);
      return handleTable(expr, root);
    case Kind::ArrayTable:
      strict_.EnterArrayTable(expr);
      return handleArrayTable(expr, root);
    default:
      return Errorf("parser should not permit expression of kind {} at document root",
                    String(expr->kind));
  }
}

// A header applies to the last element of an array of tables it names.
Error IntoLastElement(Value** target, std::string_view raw_part) {
  // After two [[a]] headers, [a.b] therefore lands in the second element of a. An empty array has
  // no last element to enter, so it is an error that highlights the key part.
  if (auto* list = (*target)->GetIf<Value::Array>()) {
    if (list->empty()) return newDecodeError(raw_part, "cannot store a table in a slice");
    *target = &list->back();
  }
  return {};
}

// Walks the header's key parts from the root, entering tables that exist and creating those that
// are absent, then reads the section into the table it reached.
Error decoder::handleTable(const Node* expr, Value* root) {
  Value* target = root;
  std::string_view last_raw;
  for (Iterator it = expr->Key(); it.Next();) {
    const Node* part = it.Node();
    last_raw = Raw(part);
    if (Error err = IntoLastElement(&target, last_raw)) return err;
    auto* table = target->GetIf<Value::Table>();
    if (table == nullptr) return Errorf("unhandled part: {}", target->KindName());
    target = &Member(table, part->data);
    if (target->IsAbsent()) *target = Value::Table{};
  }
  // The loop looks into an array only when it reaches the next part, so a last part that names an
  // array is resolved here.
  if (Error err = IntoLastElement(&target, last_raw)) return err;
  // The header's nodes stay valid only until the parser moves on, which this call does, so expr
  // must not be read after it.
  return handleKeyValues(target);
}

// Walks like handleTable up to the last key part, where it appends a new table to the array. For
// [[a.b]] given twice, the first creates table a and array b with one element, and the second
// finds both and appends another.
Error decoder::handleArrayTable(const Node* expr, Value* root) {
  Value* target = root;
  for (Iterator it = expr->Key(); it.Next();) {
    const Node* part = it.Node();
    if (Error err = IntoLastElement(&target, Raw(part))) return err;
    auto* table = target->GetIf<Value::Table>();
    if (table == nullptr) return Errorf("unhandled part: {}", target->KindName());
    if (!it.IsLast()) {
      target = &Member(table, part->data);
      if (target->IsAbsent()) *target = Value::Table{};
      continue;
    }
    Value& member = Member(table, part->data);
    if (member.IsAbsent()) member = Value::Array{};
    auto* list = member.GetIf<Value::Array>();
    if (list == nullptr) {
      return Errorf("toml: cannot decode array table into a {}", member.KindName());
    }
    list->emplace_back(Value::Table{});
    // This pointer holds only while the array does not grow. The next [[...]] header may move the
    // elements, but it walks again from the root.
    target = &list->back();
  }
  return handleKeyValues(target);
}

Error decoder::handleKeyValues(Value* target) {
  // The section's key-values go into the table the header reached, which
  // is walked to once per section.
  while (p_.NextExpression()) {
    const Node* expr = p_.Expression();
    if (expr->kind != Kind::KeyValue) {
      // The next header belongs to fromParser, which gets it back through nextExpr.
      stashedExpr_ = true;
      return {};
    }
    if (Error err = seen_.CheckExpression(expr)) return err;
    if (Error err = handleKeyValue(expr, target)) return err;
  }
  // A syntax error also ends the loop and is not reported here; fromParser returns it from
  // p_.Error().
  return {};
}

// Stores one key-value under target, which must be a table. For a.b.c = 1 the loop enters a and b
// and stops on c, whose member receives the value. Inline tables use this method for their entries
// too.
Error decoder::handleKeyValue(const Node* expr, Value* target) {
  strict_.EnterKeyValue(expr);
  auto* table = target->GetIf<Value::Table>();
  if (table == nullptr) return Errorf("unhandled kv part: {}", target->KindName());
  Iterator it = expr->Key();
  while (it.Next() && !it.IsLast()) {
    Value& member = Member(table, it.Node()->data);
    // A dotted key enters the table under it, replacing anything else.
    if (!member.Is<Value::Table>()) member = Value::Table{};
    table = member.GetIf<Value::Table>();
  }
  const Node* last = it.Node();
  // Key() starts at the sibling after the value, so a key part found here also proves that
  // expr->Value() is not null.
  if (last == nullptr) return NewError("KeyValue should have at least two children");
  Value& member = Member(table, last->data);
  // A later definition of the same key replaces the member.
  member = Value();
  // The error is held back so that strict_ is told of the end of the key-value on failure too.
  Error err = handleValue(expr->Value(), &member);
  strict_.ExitKeyValue(expr);
  return err;
}

// Converts one value node and stores it in target. Scalars whose text does not convert return the
// literal parser's error and leave target as it was.
Error decoder::handleValue(const Node* value, Value* target) {
  std::string_view data = value->data;
  switch (value->kind) {
    case Kind::String:
      *target = std::string(data);
      return {};
    case Kind::Bool:
      *target = !data.empty() && data[0] == 't';
      return {};
    case Kind::Integer: {
      auto v = parseInteger(data);
      if (!v) return v.error();
      *target = *v;
      return {};
    }
    case Kind::Float: {
      auto v = parseFloat(data);
      if (!v) return v.error();
      *target = *v;
      return {};
    }
    case Kind::DateTime: {
      auto v = parseDateTime(data);
      if (!v) return v.error();
      *target = *v;
      return {};
    }
    case Kind::LocalDate: {
      auto v = parseLocalDate(data);
      if (!v) return v.error();
      *target = *v;
      return {};
    }
    case Kind::LocalTime: {
      std::string_view rest;
      auto v = parseLocalTime(data, &rest);
      if (!v) return v.error();
      // The parser hands back what it did not consume; anything left makes the literal invalid,
      // and the error highlights just that tail.
      if (!rest.empty()) return newDecodeError(rest, "extra characters at the end of a local time");
      *target = *v;
      return {};
    }
    case Kind::LocalDateTime: {
      std::string_view rest;
      auto v = parseLocalDateTime(data, &rest);
      if (!v) return v.error();
      if (!rest.empty()) {
        return newDecodeError(rest, "extra characters at the end of a local date time");
      }
      *target = *v;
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

Error decoder::unmarshalArray(const Node* array, Value* target) {
  size_t n = 0;
  // Siblings are linked, not counted, so a first walk finds the size and the list is allocated
  // once.
  for (Iterator it = array->Children(); it.Next();) n++;
  Value::Array list;
  list.reserve(n);
  for (Iterator it = array->Children(); it.Next();) {
    // The element's address is used only during this call, before the next emplace_back. On an
    // error the partly filled list is dropped and target is left untouched.
    if (Error err = handleValue(it.Node(), &list.emplace_back())) return err;
  }
  *target = std::move(list);
  return {};
}

Error decoder::unmarshalInlineTable(const Node* table, Value* target) {
  if (!target->Is<Value::Table>()) *target = Value::Table{};
  for (Iterator it = table->Children(); it.Next();) {
    // Entries go through handleKeyValue, so dotted keys inside the braces create nested tables
    // just as they do at the top level.
    if (Error err = handleKeyValue(it.Node(), target)) return err;
  }
  return {};
}

}  // namespace

Error Unmarshal(std::string_view document, Value* target) {
  // Memory exhaustion on a huge document is reported, not thrown.
  try {
    // Each call has its own decoder, so the parser's buffers and the tracked keys do not carry
    // over from one document to the next.
    decoder d;
    return d.FromParser(document, target);
  } catch (const std::bad_alloc&) {
    return NewError("toml: out of memory while decoding the document");
  }
}

}  // namespace qv::toml
