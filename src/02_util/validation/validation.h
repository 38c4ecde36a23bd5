// The validation rule library.
//
// Validate runs a value's rules in order (the first failure is the result; a
// SkipRule with skip on ends the validation without an error) and then, when
// they all passed, the value's own validation: a value that validates itself
// runs its Validate, a list, array or map of such values validates each one
// (failures keyed by index or key text in an Errors map), and a reference
// validates what it refers to.
//
// ValidateStruct validates chosen fields of a record that declares its fields
// (01_vocab/record/record.h):
//
//   struct Limits {
//     std::string Name;
//     int64_t Period = 0;
//     static constexpr auto kFields =
//         qv::record::Fields(qv::record::FieldDecl("Name", "name", &Limits::Name),
//                            qv::record::FieldDecl("Period", "period", &Limits::Period));
//
//     qv::Error Validate() const {
//       namespace v = qv::validation;
//       return v::ValidateStruct(this, v::Field(&Name, v::Required, v::Length(1, 64)),
//                                v::Field(&Period, v::Min(1)));
//     }
//   };
//
// Failures are keyed by the fields' JSON keys (the declared name for a field
// without one); fields of embedded records are found as the outer record's
// own. A field reference that is no field of the record gives the internal
// error holding ErrFieldNotFound(position).
//
// Results: nothing, a coded ErrorObject, a plain error, an Errors map or an
// internal error. Validation never throws.
//
// Thread safety: any number of validations may run at once.
#ifndef QV_02_UTIL_VALIDATION_VALIDATION_H_
#define QV_02_UTIL_VALIDATION_VALIDATION_H_

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "02_util/validation/error_object.h"
#include "02_util/validation/errors.h"
#include "02_util/validation/rules.h"
#include "02_util/validation/value.h"

namespace qv::validation {

// Anything a rule list takes.
template <class T>
concept RuleArg = std::convertible_to<T, Rule>;

template <class T, RuleArg... R>
qv::Error Validate(const T& value, R&&... rules) {
  const std::array<Rule, sizeof...(R)> list{Rule(std::forward<R>(rules))...};
  return rules_internal::ValidateRules(ToValue(value), list, nullptr);
}

qv::Error Validate(const Value& value, std::span<const Rule> rules);

// As Validate; rules and values that want the context get it.
template <class T, RuleArg... R>
qv::Error ValidateWithContext(const Context& ctx, const T& value, R&&... rules) {
  const std::array<Rule, sizeof...(R)> list{Rule(std::forward<R>(rules))...};
  return rules_internal::ValidateRules(ToValue(value), list, &ctx);
}

qv::Error ValidateWithContext(const Context& ctx, const Value& value, std::span<const Rule> rules);

// The rules of one field of a record (made by Field).
class FieldRuleSet;
template <class T>
concept FieldRuleSetArg = std::same_as<std::remove_cvref_t<T>, FieldRuleSet>;

class FieldRuleSet {
 public:
  // A descriptor from a type-erased reference; anything but a non-null
  // reference fails validation with ErrFieldPointer.
  FieldRuleSet(const Value& reference, std::vector<Rule> rules);
  // A descriptor of the field at address with exact type type.
  FieldRuleSet(const void* address, const TypeInfo* type, const Value& value,
               const Value& reference, std::vector<Rule> rules);

  // Hands the rules the field reference instead of the field's value.
  FieldRuleSet ByReference() const {
    FieldRuleSet f = *this;
    f.by_reference_ = true;
    return f;
  }

  bool is_reference() const { return is_reference_; }
  const void* address() const { return address_; }
  const TypeInfo* type() const { return type_; }
  const Value& value() const { return value_; }
  const Value& reference() const { return reference_; }
  const std::vector<Rule>& rules() const { return rules_; }
  bool by_reference() const { return by_reference_; }

 private:
  Value value_;
  Value reference_;
  const void* address_ = nullptr;
  const TypeInfo* type_ = nullptr;
  std::vector<Rule> rules_;
  bool is_reference_ = false;
  bool by_reference_ = false;
};

template <class T, RuleArg... R>
FieldRuleSet Field(const T* field, R&&... rules) {
  auto list = rules_internal::MakeRules(std::forward<R>(rules)...);
  if (field == nullptr) return FieldRuleSet(Value(), std::move(list));
  return FieldRuleSet(field, TypeOf<T>(), ToValue(*field), ToValue(field), std::move(list));
}

namespace validation_internal {

struct FoundField {
  std::string_view name;  // the error name: JSON key, else declared name
  bool embedded = false;
};

using FieldFinder = bool (*)(const void* record, const void* address, const TypeInfo* type,
                             FoundField* out);

// Looks the field up among R's fields, last to first; embedded records (or
// references to them) are searched the same way before the preceding field.
template <class R>
bool FindField(const void* record, const void* address, const TypeInfo* type, FoundField* out) {
  const R& r = *static_cast<const R*>(record);
  return record::ForEachFieldReverse(r, [&](const auto& decl, const auto& field) -> bool {
    using T = std::remove_cv_t<typename std::remove_cvref_t<decltype(decl)>::Type>;
    if (static_cast<const void*>(&field) == address && TypeOf<T>() == type) {
      *out = FoundField{decl.KeyOrName(), decl.IsEmbedded()};
      return true;
    }
    if (decl.IsEmbedded()) {
      if constexpr (record::Declared<T>) {
        return FindField<T>(&field, address, type, out);
      } else if constexpr (record::Holder<T>::kIs) {
        using P = std::remove_cv_t<typename record::Holder<T>::Target>;
        if constexpr (record::Declared<P>) {
          const P* p = record::Holder<T>::Get(field);
          return p != nullptr && FindField<P>(p, address, type, out);
        }
      }
    }
    return false;
  });
}

qv::Error ValidateStruct(const Context* ctx, const void* record, FieldFinder finder,
                         std::span<const FieldRuleSet> fields);

}  // namespace validation_internal

template <class R>
qv::Error ValidateStruct(const R* record, std::span<const FieldRuleSet> fields) {
  static_assert(record::Declared<R>, "only a record that declares kFields can be validated");
  return validation_internal::ValidateStruct(nullptr, record, &validation_internal::FindField<R>,
                                             fields);
}

template <class R>
qv::Error ValidateStruct(const R* record, std::initializer_list<FieldRuleSet> fields) {
  return ValidateStruct(record, std::span<const FieldRuleSet>(fields.begin(), fields.size()));
}

template <class R, FieldRuleSetArg... F>
qv::Error ValidateStruct(const R* record, F&&... fields) {
  const std::array<FieldRuleSet, sizeof...(F)> list{std::forward<F>(fields)...};
  return ValidateStruct(record, std::span<const FieldRuleSet>(list));
}

// As ValidateStruct; ctx may be null (then it is ValidateStruct).
template <class R>
qv::Error ValidateStructWithContext(const Context* ctx, const R* record,
                                    std::span<const FieldRuleSet> fields) {
  static_assert(record::Declared<R>, "only a record that declares kFields can be validated");
  return validation_internal::ValidateStruct(ctx, record, &validation_internal::FindField<R>,
                                             fields);
}

template <class R, FieldRuleSetArg... F>
qv::Error ValidateStructWithContext(const Context* ctx, const R* record, F&&... fields) {
  const std::array<FieldRuleSet, sizeof...(F)> list{std::forward<F>(fields)...};
  return ValidateStructWithContext(ctx, record, std::span<const FieldRuleSet>(list));
}

}  // namespace qv::validation

#endif  // QV_02_UTIL_VALIDATION_VALIDATION_H_
