/*
 * Runs a value's rules in order and then the value's own validation, either for one value or for
 * chosen fields of a record. The public entry points and ValidateStruct all pass through
 * ValidateRules, which turns to ValidateOwn only when no rule failed or skipped. ValidateOwn
 * recurses through elements and references. The context travels as a pointer, and null means there
 * is none. Failures below the top come back as Errors maps.
 */
#include "02_util/validation/validation.h"

#include <string>

#include "01_vocab/base/context.h"

namespace qv::validation {

namespace {

// The own validation of a value whose rules all passed (steps after the
// rules): itself, its elements, or what it refers to.
qv::Error ValidateOwn(const Value& value, const Context* ctx) {
  // A null reference passes before a validate function of its type could be called on it, so only
  // a rule can reject it.
  if (value.kind() == Kind::kReference && value.object() == nullptr) return {};
  if (value.IsNull()) return {};
  const TypeInfo* t = value.type();
  // With a context the context form wins and the plain one does not run. Either form also ends the
  // walk here, so elements and targets are visited only for types without an applicable one.
  if (ctx != nullptr && t->validate_ctx != nullptr) return t->validate_ctx(*ctx, value.object());
  if (t->validate != nullptr) return t->validate(value.object());
  // Without a context, values that validate only with one are not validated.
  const bool elems = t->elems_validate || (ctx != nullptr && t->elems_validate_ctx);
  switch (value.kind()) {
    case Kind::kList:
    case Kind::kArray: {
      if (!elems) return {};
      Errors::Map errs;
      for (std::size_t i = 0, n = value.Size(); i < n; ++i) {
        Value elem = value.At(i);
        // Null elements are passed over but still count, so the failures after them keep their
        // true index.
        if (Indirect(elem).second) continue;
        qv::Error err = ValidateOwn(elem, ctx);
        if (err) errs.emplace(std::to_string(i), std::move(err));
      }
      if (errs.empty()) return {};
      return Errors::ToError(std::move(errs));
    }
    case Kind::kMap: {
      if (!elems) return {};
      Errors::Map errs;
      value.ForEachEntry([&](const Value& k, const Value& v) {
        if (Indirect(v).second) return true;
        qv::Error err = ValidateOwn(v, ctx);
        // Two keys with the same text share one entry, and the later failure replaces the earlier.
        if (err) errs.insert_or_assign(ValueText(k), std::move(err));
        return true;
      });
      if (errs.empty()) return {};
      return Errors::ToError(std::move(errs));
    }
    case Kind::kReference:
      // Follows one level per call, so a chain of references ends at a null or at a value that is
      // none.
      return ValidateOwn(value.Deref(), ctx);
    default:
      return {};
  }
}

}  // namespace

namespace rules_internal {

qv::Error ValidateRules(const Value& value, std::span<const Rule> rules, const Context* ctx) {
  for (const Rule& rule : rules) {
    // Tested before the rule runs, so a skip cannot undo the failure of an earlier rule.
    if (rule.IsSkip()) return {};
    if (qv::Error err = rule.Run(value, ctx)) return err;
  }
  return ValidateOwn(value, ctx);
}

}  // namespace rules_internal

qv::Error Validate(const Value& value, std::span<const Rule> rules) {
  return rules_internal::ValidateRules(value, rules, nullptr);
}

qv::Error ValidateWithContext(const Context& ctx, const Value& value, std::span<const Rule> rules) {
  return rules_internal::ValidateRules(value, rules, &ctx);
}

FieldRuleSet::FieldRuleSet(const Value& reference, std::vector<Rule> rules)
    : reference_(reference), rules_(std::move(rules)) {
  // For anything else is_reference_ stays false, which ValidateStruct later turns into
  // ErrFieldPointer with the field's position.
  if (reference.kind() == Kind::kReference && reference.object() != nullptr) {
    is_reference_ = true;
    address_ = reference.object();
    value_ = reference.Deref();
    type_ = value_.type();
  }
}

FieldRuleSet::FieldRuleSet(const void* address, const TypeInfo* type, const Value& value,
                           const Value& reference, std::vector<Rule> rules)
    : value_(value),
      reference_(reference),
      address_(address),
      type_(type),
      rules_(std::move(rules)),
      is_reference_(true) {}

namespace validation_internal {

qv::Error ValidateStruct(const Context* ctx, const void* record, FieldFinder finder,
                         std::span<const FieldRuleSet> fields) {
  if (record == nullptr) return {};
  Errors::Map errs;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldRuleSet& f = fields[i];
    if (!f.is_reference()) return NewInternalError(ErrFieldPointer::Make(static_cast<int>(i)));
    FoundField found;
    if (!finder(record, f.address(), f.type(), &found)) {
      return NewInternalError(ErrFieldNotFound::Make(static_cast<int>(i)));
    }
    const Value value = f.by_reference() ? f.reference() : f.value();
    qv::Error err = rules_internal::ValidateRules(value, f.rules(), ctx);
    if (!err) continue;
    // Leaves at once and drops the field failures collected so far.
    if (IsInternalError(err)) return err;
    // An embedded field's own map is merged into the outer one, without a level for the field
    // itself. Other errors fall through and are keyed by the field's name.
    if (found.embedded) {
      if (const auto* nested = dynamic_cast<const Errors*>(err.get())) {
        for (const auto& [key, e] : nested->entries()) errs.insert_or_assign(key, e);
        continue;
      }
    }
    errs.insert_or_assign(std::string(found.name), std::move(err));
  }
  if (errs.empty()) return {};
  return Errors::ToError(std::move(errs));
}

}  // namespace validation_internal

}  // namespace qv::validation
