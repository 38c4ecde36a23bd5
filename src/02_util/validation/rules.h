// The validation rules.
//
// Every rule is an immutable value; When, Error, ErrorObject, Exclusive,
// CmpFunc, Keys, Values, AllowExtraKeys and Else return changed copies, so the
// predefined rules (Required, Empty, NotNil) can be specialised freely. Only
// KeyRules::Optional changes a key rule in place (it is a shared reference)
// while a map rule is being put together by one task.
//
// Rule is the type-erased rule that rule lists hold. It is built implicitly
// from every rule type below and from any class with
// `qv::Error Validate(const Value&) const` (and optionally
// `qv::Error ValidateWithContext(const qv::Context&, const Value&) const`).
//
// Thread safety: rules may be shared and run by any number of tasks at once.
#ifndef QV_02_UTIL_VALIDATION_RULES_H_
#define QV_02_UTIL_VALIDATION_RULES_H_

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/validation/error_object.h"
#include "02_util/validation/value.h"

namespace re2 {
class RE2;
}

namespace qv::validation {

class Rule;

using RuleFunc = std::function<qv::Error(const Value& value)>;
using RuleWithContextFunc = std::function<qv::Error(const Context& ctx, const Value& value)>;

// How a threshold rule compares the value with its threshold.
enum CmpOperator : int {
  kGreaterThan = 0,
  kGreaterEqualThan = 1,
  kLessThan = 2,
  kLessEqualThan = 3,
};

// Decides a threshold comparison alone; true means the value passes.
using CmpFunc = bool (*)(CmpOperator op, const Value& threshold, const Value& value);

using StringValidator = bool (*)(std::string_view text);

// Fails on null or empty values (with skip_nil: on empty non-null values).
class RequiredRule {
 public:
  RequiredRule(bool condition, bool skip_nil, validation::ErrorObject err = {})
      : condition_(condition), skip_nil_(skip_nil), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  RequiredRule When(bool condition) const;
  // Sets the message of the current error (the default one when none is set).
  RequiredRule Error(std::string message) const;
  RequiredRule ErrorObject(validation::ErrorObject err) const;

 private:
  validation::ErrorObject CurrentError() const;
  bool condition_;
  bool skip_nil_;
  validation::ErrorObject err_;
};

// Fails unless the value is null (with skip_nil: null or empty).
class AbsentRule {
 public:
  AbsentRule(bool condition, bool skip_nil, validation::ErrorObject err = {})
      : condition_(condition), skip_nil_(skip_nil), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  AbsentRule When(bool condition) const;
  AbsentRule Error(std::string message) const;
  AbsentRule ErrorObject(validation::ErrorObject err) const;

 private:
  validation::ErrorObject CurrentError() const;
  bool condition_;
  bool skip_nil_;
  validation::ErrorObject err_;
};

// Fails on null values.
class NotNilRule {
 public:
  explicit NotNilRule(validation::ErrorObject err = {}) : err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  NotNilRule Error(std::string message) const;
  NotNilRule ErrorObject(validation::ErrorObject err) const;

 private:
  validation::ErrorObject err_;
};

// Passes null, empty values and values deeply equal to one of the elements.
class InRule {
 public:
  InRule(std::vector<Any> elements, validation::ErrorObject err)
      : elements_(std::move(elements)), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  InRule Error(std::string message) const;
  InRule ErrorObject(validation::ErrorObject err) const;

 private:
  std::vector<Any> elements_;
  validation::ErrorObject err_;
};

// Bounds the length of texts (bytes, or characters with rune), lists, arrays
// and maps; a bound of 0 is no bound, except that (0, 0) requires emptiness.
class LengthRule {
 public:
  LengthRule(int64_t min, int64_t max, bool rune, validation::ErrorObject err)
      : min_(min), max_(max), rune_(rune), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  LengthRule Error(std::string message) const;
  LengthRule ErrorObject(validation::ErrorObject err) const;

 private:
  int64_t min_;
  int64_t max_;
  bool rune_;
  validation::ErrorObject err_;
};

// Passes texts and byte lists in which the expression finds a match.
class MatchRule {
 public:
  MatchRule(std::shared_ptr<const re2::RE2> re, validation::ErrorObject err)
      : re_(std::move(re)), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  MatchRule Error(std::string message) const;
  MatchRule ErrorObject(validation::ErrorObject err) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
  validation::ErrorObject err_;
};

// Compares non-empty values with a threshold.
class ThresholdRule {
 public:
  ThresholdRule(Any threshold, CmpOperator op, validation::ErrorObject err,
                validation::CmpFunc cmp = nullptr)
      : threshold_(std::move(threshold)), operator_(op), err_(std::move(err)), cmp_(cmp) {}

  qv::Error Validate(const Value& value) const;
  ThresholdRule Error(std::string message) const;
  ThresholdRule ErrorObject(validation::ErrorObject err) const;
  // Makes a "no less"/"no greater" rule strict, with the matching error.
  ThresholdRule Exclusive() const;
  // Lets cmp decide every comparison.
  ThresholdRule CmpFunc(validation::CmpFunc cmp) const;

 private:
  Any threshold_;
  CmpOperator operator_;
  validation::ErrorObject err_;
  validation::CmpFunc cmp_;
};

// Passes null, empty values and texts the check accepts.
class StringRule {
 public:
  StringRule(StringValidator validate, validation::ErrorObject err)
      : validate_(validate), err_(std::move(err)) {}

  qv::Error Validate(const Value& value) const;
  StringRule Error(std::string message) const;
  StringRule ErrorObject(validation::ErrorObject err) const;

 private:
  StringValidator validate_;
  validation::ErrorObject err_;
};

// Validates every element of a list, array or map.
class EachRule {
 public:
  explicit EachRule(std::vector<Rule> rules);

  qv::Error Validate(const Value& value) const;
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const;

 private:
  qv::Error Run(const Value& value, const Context* ctx) const;
  std::vector<Rule> rules_;
};

// The rules of one key of a map rule. A shared reference: copies see
// Optional() of the original.
class KeyRules {
 public:
  KeyRules(Any key, std::vector<Rule> rules);

  // Marks the key optional, in place, and returns the same reference.
  KeyRules& Optional() {
    data_->optional = true;
    return *this;
  }

  const Any& key() const { return data_->key; }
  bool optional() const { return data_->optional; }
  const std::vector<Rule>& rules() const { return data_->rules; }

 private:
  struct Data {
    Any key;
    bool optional = false;
    std::vector<Rule> rules;
  };
  std::shared_ptr<Data> data_;
};

// Validates a map by its keys and values.
class MapRule {
 public:
  explicit MapRule(std::vector<KeyRules> keys);

  qv::Error Validate(const Value& value) const;
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const;
  template <class... R>
  MapRule Keys(R&&... rules) const;
  template <class... R>
  MapRule Values(R&&... rules) const;
  MapRule AllowExtraKeys() const;

 private:
  qv::Error Run(const Value& value, const Context* ctx) const;
  std::vector<Rule> keys_;
  std::vector<Rule> values_;
  std::vector<KeyRules> distinct_keys_;
  bool allow_extra_keys_ = false;
};

// Runs rules when the condition holds, else the else-rules.
class WhenRule {
 public:
  WhenRule(bool condition, std::vector<Rule> rules, std::vector<Rule> else_rules);

  qv::Error Validate(const Value& value) const;
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const;
  template <class... R>
  WhenRule Else(R&&... rules) const;

 private:
  qv::Error Run(const Value& value, const Context* ctx) const;
  bool condition_;
  std::vector<Rule> rules_;
  std::vector<Rule> else_rules_;
};

// A rule given as a function.
class InlineRule {
 public:
  InlineRule(RuleFunc f, RuleWithContextFunc fc) : f_(std::move(f)), fc_(std::move(fc)) {}

  qv::Error Validate(const Value& value) const;
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const;

 private:
  RuleFunc f_;
  RuleWithContextFunc fc_;
};

// With skip on, ends the validation of a value at once, without an error.
class SkipRule {
 public:
  explicit SkipRule(bool skip) : skip_(skip) {}
  qv::Error Validate(const Value&) const { return {}; }
  bool skip() const { return skip_; }

 private:
  bool skip_;
};

// A rule of any other type.
class RuleInterface {
 public:
  virtual ~RuleInterface() = default;
  virtual qv::Error Validate(const Value& value) const = 0;
  // Rules that want the caller's context override both.
  virtual bool WantsContext() const { return false; }
  virtual qv::Error ValidateWithContext(const Context&, const Value& value) const {
    return Validate(value);
  }
};

template <class T>
concept CustomRule = requires(const T& r, const Value& v) {
  { r.Validate(v) } -> std::convertible_to<qv::Error>;
};

using RuleVariant = std::variant<RequiredRule, AbsentRule, NotNilRule, InRule, LengthRule,
                                 MatchRule, ThresholdRule, StringRule, EachRule, MapRule, WhenRule,
                                 InlineRule, SkipRule, std::shared_ptr<const RuleInterface>>;

// One of the library's rule types.
template <class T>
concept LibraryRule = !std::same_as<std::remove_cvref_t<T>, Rule> &&
                      std::constructible_from<RuleVariant, std::remove_cvref_t<T>>;
// A rule type of the caller's own.
template <class T>
concept OtherRule = !std::same_as<std::remove_cvref_t<T>, Rule> &&
                    !std::constructible_from<RuleVariant, std::remove_cvref_t<T>> &&
                    CustomRule<std::remove_cvref_t<T>>;

class Rule {
 public:
  using Variant = RuleVariant;

  template <LibraryRule T>
  Rule(T&& r) : v_(std::forward<T>(r)) {}  // NOLINT: every rule is a Rule
  template <OtherRule T>
  Rule(T&& r);  // NOLINT

  qv::Error Validate(const Value& value) const { return Run(value, nullptr); }
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const {
    return Run(value, &ctx);
  }
  // Runs with the context when one is given and the rule wants it.
  qv::Error Run(const Value& value, const Context* ctx) const;
  // A skip marker with skip on.
  bool IsSkip() const {
    const SkipRule* s = std::get_if<SkipRule>(&v_);
    return s != nullptr && s->skip();
  }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

namespace rules_internal {

template <class T>
class CustomModel final : public RuleInterface {
 public:
  explicit CustomModel(T rule) : rule_(std::move(rule)) {}
  qv::Error Validate(const Value& value) const override { return rule_.Validate(value); }
  bool WantsContext() const override {
    return requires(const T& r, const Context& c, const Value& v) { r.ValidateWithContext(c, v); };
  }
  qv::Error ValidateWithContext(const Context& ctx, const Value& value) const override {
    if constexpr (requires(const T& r, const Context& c, const Value& v) {
                    r.ValidateWithContext(c, v);
                  }) {
      return rule_.ValidateWithContext(ctx, value);
    } else {
      return rule_.Validate(value);
    }
  }

 private:
  T rule_;
};

template <class... R>
std::vector<Rule> MakeRules(R&&... rules) {
  std::vector<Rule> out;
  out.reserve(sizeof...(R));
  (out.emplace_back(std::forward<R>(rules)), ...);
  return out;
}

// Validate(value, rules) with an optional context: the core of every
// validation (see validation.h).
qv::Error ValidateRules(const Value& value, std::span<const Rule> rules, const Context* ctx);

}  // namespace rules_internal

template <OtherRule T>
Rule::Rule(T&& r)
    : v_(std::shared_ptr<const RuleInterface>(
          std::make_shared<rules_internal::CustomModel<std::remove_cvref_t<T>>>(
              std::forward<T>(r)))) {}

template <class... R>
MapRule MapRule::Keys(R&&... rules) const {
  MapRule m = *this;
  m.keys_ = rules_internal::MakeRules(std::forward<R>(rules)...);
  return m;
}

template <class... R>
MapRule MapRule::Values(R&&... rules) const {
  MapRule m = *this;
  m.values_ = rules_internal::MakeRules(std::forward<R>(rules)...);
  return m;
}

template <class... R>
WhenRule WhenRule::Else(R&&... rules) const {
  WhenRule w = *this;
  w.else_rules_ = rules_internal::MakeRules(std::forward<R>(rules)...);
  return w;
}

// ---- predefined rules ----

// Fails on null and empty values: "cannot be blank".
inline const RequiredRule Required{true, false};
// Passes only null and empty values: "must be blank".
inline const AbsentRule Empty{true, true};
// Fails on null values: "is required".
inline const NotNilRule NotNil{};

// ---- rule constructors ----

template <class... E>
InRule In(E&&... elements) {
  return InRule(std::vector<Any>{Any(std::forward<E>(elements))...}, ErrInInvalid);
}

LengthRule Length(int64_t min, int64_t max);
// As Length, counting the characters (UTF-8 code points) of plain texts.
LengthRule RuneLength(int64_t min, int64_t max);

// A rule holding a shared compiled pattern.
MatchRule Match(std::shared_ptr<const re2::RE2> re);
// A rule borrowing a pattern that outlives it (a static pattern).
MatchRule Match(const re2::RE2& re);

ThresholdRule Min(Any threshold);
ThresholdRule Max(Any threshold);

template <class... R>
EachRule Each(R&&... rules) {
  return EachRule(rules_internal::MakeRules(std::forward<R>(rules)...));
}

template <class... R>
KeyRules Key(Any key, R&&... rules) {
  return KeyRules(std::move(key), rules_internal::MakeRules(std::forward<R>(rules)...));
}

template <class T>
concept KeyRulesArg = std::same_as<std::remove_cvref_t<T>, KeyRules>;

template <KeyRulesArg... K>
MapRule Map(K&&... keys) {
  return MapRule(std::vector<KeyRules>{std::forward<K>(keys)...});
}

template <class... R>
WhenRule When(bool condition, R&&... rules) {
  return WhenRule(condition, rules_internal::MakeRules(std::forward<R>(rules)...), {});
}

InlineRule By(RuleFunc f);
InlineRule By(RuleWithContextFunc fc);

}  // namespace qv::validation

#endif  // QV_02_UTIL_VALIDATION_RULES_H_
