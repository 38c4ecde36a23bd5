/*
 * Decides whether a type-erased value passes a rule, returning an empty error on success and the
 * reason otherwise. The simple rules first look through references with Indirect, then compare,
 * measure or match the value. The in, length, threshold and string checks let null and empty
 * values pass, so a mandatory value needs a presence rule beside them. The each, map and when
 * rules instead hand elements, entries or the value itself to rules_internal::ValidateRules,
 * passing along a context pointer that is null when the caller gave no context. Rule::Run closes
 * the circle by dispatching a type-erased rule to its concrete type.
 */
#include "02_util/validation/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "01_vocab/base/context.h"
#include "01_vocab/base/utf8.h"
#include "02_util/validation/errors.h"

namespace qv::validation {

namespace {

const qv::Error kErrNotIterable = NewError("must be an iterable (map, slice or array)");
const qv::Error kErrOnlyMap = NewError("only a map can be validated");

// One level of reference, as the each rule takes its elements.
Value OneLevel(const Value& v) {
  if (v.kind() != Kind::kReference) return v;
  return v.Deref();
}

// Names a map entry in the error map of the each rule. Text is used as it stands, a reference is
// followed one level, and other kinds go through ValueText. A null reference yields an empty name,
// tested before Deref so that nothing is read through it.
std::string EachKeyName(const Value& key) {
  if (key.kind() == Kind::kText) return std::string(key.AsText());
  if (key.kind() == Kind::kReference) {
    if (key.object() == nullptr) return {};
    Value target = key.Deref();
    if (target.kind() == Kind::kText) return std::string(target.AsText());
    return ValueText(target);
  }
  return ValueText(key);
}

}  // namespace

// ---- RequiredRule ----

ErrorObject RequiredRule::CurrentError() const {
  // An error set by the caller wins; otherwise the default follows skip_nil_, so the reported
  // reason matches the test that Validate made.
  if (err_) return err_;
  return skip_nil_ ? ErrNilOrNotEmpty : ErrRequired;
}

qv::Error RequiredRule::Validate(const Value& value) const {
  if (!condition_) return {};
  auto [v, null] = Indirect(value);
  // The two modes differ only for null: with skip_nil_ null passes, without it null fails. An
  // empty non-null value fails in both, and a non-empty one passes in both.
  if (skip_nil_ ? (null || !IsEmpty(v)) : (!null && !IsEmpty(v))) return {};
  return CurrentError();
}

RequiredRule RequiredRule::When(bool condition) const {
  RequiredRule r = *this;
  r.condition_ = condition;
  return r;
}

RequiredRule RequiredRule::Error(std::string message) const {
  RequiredRule r = *this;
  // Starts from CurrentError, not err_, because err_ may be unset; the new message then sits on
  // the default error for this mode. A later ErrorObject call replaces the message along with the
  // error.
  r.err_ = CurrentError().SetMessage(std::move(message));
  return r;
}

RequiredRule RequiredRule::ErrorObject(validation::ErrorObject err) const {
  RequiredRule r = *this;
  r.err_ = std::move(err);
  return r;
}

// ---- AbsentRule ----

ErrorObject AbsentRule::CurrentError() const {
  if (err_) return err_;
  return skip_nil_ ? ErrEmpty : ErrNil;
}

qv::Error AbsentRule::Validate(const Value& value) const {
  if (!condition_) return {};
  auto [v, null] = Indirect(value);
  // Null passes in both modes. An empty but non-null value passes only with skip_nil_; without it,
  // that value fails with ErrNil.
  if (null || (skip_nil_ && IsEmpty(v))) return {};
  return CurrentError();
}

AbsentRule AbsentRule::When(bool condition) const {
  AbsentRule r = *this;
  r.condition_ = condition;
  return r;
}

AbsentRule AbsentRule::Error(std::string message) const {
  AbsentRule r = *this;
  r.err_ = CurrentError().SetMessage(std::move(message));
  return r;
}

AbsentRule AbsentRule::ErrorObject(validation::ErrorObject err) const {
  AbsentRule r = *this;
  r.err_ = std::move(err);
  return r;
}

// ---- NotNilRule ----

qv::Error NotNilRule::Validate(const Value& value) const {
  // The second member of the Indirect result is the null flag. Emptiness is not looked at, so an
  // empty non-null value passes here although RequiredRule would reject it.
  if (!Indirect(value).second) return {};
  return err_ ? err_ : ErrNotNilRequired;
}

NotNilRule NotNilRule::Error(std::string message) const {
  return NotNilRule((err_ ? err_ : ErrNotNilRequired).SetMessage(std::move(message)));
}

NotNilRule NotNilRule::ErrorObject(validation::ErrorObject err) const {
  return NotNilRule(std::move(err));
}

// ---- InRule ----

qv::Error InRule::Validate(const Value& value) const {
  auto [v, null] = Indirect(value);
  if (null || IsEmpty(v)) return {};
  // A linear scan, so the cost grows with the number of elements. The comparison uses the value
  // after Indirect, while the elements are taken as they were given.
  for (const Any& e : elements_) {
    if (DeepEqual(e.view(), v)) return {};
  }
  return err_;
}

InRule InRule::Error(std::string message) const {
  return InRule(elements_, err_.SetMessage(std::move(message)));
}

InRule InRule::ErrorObject(validation::ErrorObject err) const {
  return InRule(elements_, std::move(err));
}

// ---- LengthRule ----

qv::Error LengthRule::Validate(const Value& value) const {
  auto [v, null] = Indirect(value);
  // Emptiness is settled before the minimum is looked at, so an empty text passes even with bounds
  // (3, 5).
  if (null || IsEmpty(v)) return {};
  int64_t length;
  // Characters are counted only for the plain std::string type; a text of another named type falls
  // to LengthOfValue even with rune_ on. For a plain text holding the single letter "é", RuneCount
  // gives 1 although its UTF-8 form takes 2 bytes.
  if (rune_ && v.kind() == Kind::kText && v.type()->identity == TypeOf<std::string>()) {
    length = static_cast<int64_t>(RuneCount(v.AsText()));
  } else {
    Result<int64_t> l = LengthOfValue(v);
    // A value whose length cannot be taken reports that error itself, not err_, so a message set
    // through Error does not appear here.
    if (!l) return l.error();
    length = *l;
  }
  // A bound of 0 switches its own test off, and the last clause handles (0, 0), where a length
  // above 0 fails. With (2, 5), length 1 fails the first test, 6 fails the second, and 2 to 5
  // pass.
  if ((min_ > 0 && length < min_) || (max_ > 0 && length > max_) ||
      (min_ == 0 && max_ == 0 && length > 0)) {
    return err_;
  }
  return {};
}

LengthRule LengthRule::Error(std::string message) const {
  return LengthRule(min_, max_, rune_, err_.SetMessage(std::move(message)));
}

LengthRule LengthRule::ErrorObject(validation::ErrorObject err) const {
  return LengthRule(min_, max_, rune_, std::move(err));
}

namespace {

// Picks the default error from the bounds. The order of tests matters: (0, 5) must meet the first
// one before min <= 0 can claim it. So (0, 5) gives ErrLengthTooLong, (0, 0)
// ErrLengthEmptyRequired, (3, 0) ErrLengthTooShort, (4, 4) ErrLengthInvalid and (2, 5)
// ErrLengthOutOfRange. Both bounds are attached as parameters in each case, zeros included.
ErrorObject BuildLengthRuleError(int64_t min, int64_t max) {
  ErrorObject err;
  if (min == 0 && max > 0) {
    err = ErrLengthTooLong;
  } else if (min <= 0) {
    err = ErrLengthEmptyRequired;
  } else if (max == 0) {
    err = ErrLengthTooShort;
  } else if (max < 0) {
    err = ErrLengthEmptyRequired;
  } else if (min == max) {
    err = ErrLengthInvalid;
  } else {
    err = ErrLengthOutOfRange;
  }
  ParamMap params;
  params.emplace("min", min);
  params.emplace("max", max);
  return err.SetParams(std::move(params));
}

}  // namespace

LengthRule Length(int64_t min, int64_t max) {
  return LengthRule(min, max, false, BuildLengthRuleError(min, max));
}

LengthRule RuneLength(int64_t min, int64_t max) {
  return LengthRule(min, max, true, BuildLengthRuleError(min, max));
}

// ---- MatchRule ----

qv::Error MatchRule::Validate(const Value& value) const {
  auto [v, null] = Indirect(value);
  if (null) return {};
  // The kind test comes first because the result of EnsureString is dereferenced without a check.
  // Non-null values of other kinds skip the block and fail with err_.
  if (v.kind() == Kind::kText || v.kind() == Kind::kBytes) {
    std::string_view text = *EnsureString(v);
    if (text.empty()) return {};
    // PartialMatch accepts a match anywhere in the text, so a pattern meant for the whole text
    // must carry its own anchors. Without a pattern, non-empty text fails.
    if (re_ != nullptr && RE2::PartialMatch(text, *re_)) return {};
  }
  return err_;
}

MatchRule MatchRule::Error(std::string message) const {
  return MatchRule(re_, err_.SetMessage(std::move(message)));
}

MatchRule MatchRule::ErrorObject(validation::ErrorObject err) const {
  return MatchRule(re_, std::move(err));
}

MatchRule Match(std::shared_ptr<const re2::RE2> re) {
  return MatchRule(std::move(re), ErrMatchInvalid);
}

// Copies made by Error and ErrorObject keep the same unowned pointer, so the pattern must outlive
// them as well as this first rule.
MatchRule Match(const re2::RE2& re) {
  // Borrowed: an aliasing pointer without an owner.
  return MatchRule(std::shared_ptr<const re2::RE2>(std::shared_ptr<const void>(), &re),
                   ErrMatchInvalid);
}

// ---- ThresholdRule ----

namespace {

template <class N>
bool Compare(CmpOperator op, const N& value, const N& threshold) {
  // The value stands on the left, so kGreaterThan means value > threshold. The default branch
  // serves kLessEqualThan. For doubles, a NaN on either side makes all four comparisons false, and
  // the value fails.
  switch (op) {
    case kGreaterThan:
      return value > threshold;
    case kGreaterEqualThan:
      return value >= threshold;
    case kLessThan:
      return value < threshold;
    default:
      return value <= threshold;
  }
}

std::string_view TypeNameOf(const Value& v) {
  return v.type() != nullptr ? v.type()->name : std::string_view("nil");
}

}  // namespace

qv::Error ThresholdRule::Validate(const Value& value) const {
  auto [v, null] = Indirect(value);
  if (null || IsEmpty(v)) return {};
  const Value& t = threshold_.view();
  bool pass;
  if (cmp_ != nullptr) {
    // The custom function takes the threshold before the value, the reverse of Compare. It also
    // bypasses the kind switch, so it can serve thresholds that the switch would reject.
    pass = cmp_(operator_, t, v);
  } else {
    // The kind of the threshold, not of the value, chooses the comparison type, and the value is
    // converted to it. With Min(10), a value of 7 becomes the test 7 >= 10 and fails. A failed
    // conversion is returned as its own error instead of err_.
    switch (t.kind()) {
      case Kind::kInt: {
        Result<int64_t> x = ToInt(v);
        if (!x) return x.error();
        pass = Compare(operator_, *x, t.AsInt());
        break;
      }
      case Kind::kUint: {
        Result<uint64_t> x = ToUint(v);
        if (!x) return x.error();
        pass = Compare(operator_, *x, t.AsUint());
        break;
      }
      case Kind::kFloat: {
        Result<double> x = ToFloat(v);
        if (!x) return x.error();
        pass = Compare(operator_, *x, t.AsFloat());
        break;
      }
      case Kind::kTime: {
        // Times are read by casting the object pointer, so the kind must be confirmed before the
        // cast below.
        if (v.kind() != Kind::kTime) {
          return Errorf("cannot convert {} to time.Time", TypeNameOf(v));
        }
        pass = Compare(operator_, *static_cast<const Time*>(v.object()),
                       *static_cast<const Time*>(t.object()));
        break;
      }
      default:
        return Errorf("type not supported: {}", TypeNameOf(t));
    }
  }
  if (pass) return {};
  ParamMap params;
  // The threshold is attached only on failure and to a copy, leaving the shared rule unchanged.
  params.emplace("threshold", threshold_);
  return err_.SetParams(std::move(params));
}

ThresholdRule ThresholdRule::Error(std::string message) const {
  return ThresholdRule(threshold_, operator_, err_.SetMessage(std::move(message)), cmp_);
}

ThresholdRule ThresholdRule::ErrorObject(validation::ErrorObject err) const {
  return ThresholdRule(threshold_, operator_, std::move(err), cmp_);
}

// Replaces the error together with the operator, so a message set earlier is lost: call Exclusive
// before Error or ErrorObject. Min(10).Exclusive() rejects 10 itself, which Min(10) accepts. A
// rule that is already strict comes back as an unchanged copy.
ThresholdRule ThresholdRule::Exclusive() const {
  if (operator_ == kGreaterEqualThan) {
    return ThresholdRule(threshold_, kGreaterThan, ErrMinGreaterThanRequired, cmp_);
  }
  if (operator_ == kLessEqualThan) {
    return ThresholdRule(threshold_, kLessThan, ErrMaxLessThanRequired, cmp_);
  }
  return *this;
}

ThresholdRule ThresholdRule::CmpFunc(validation::CmpFunc cmp) const {
  // Passing null brings back the built-in comparison by threshold kind.
  return ThresholdRule(threshold_, operator_, err_, cmp);
}

ThresholdRule Min(Any threshold) {
  return ThresholdRule(std::move(threshold), kGreaterEqualThan, ErrMinGreaterEqualThanRequired);
}

ThresholdRule Max(Any threshold) {
  return ThresholdRule(std::move(threshold), kLessEqualThan, ErrMaxLessEqualThanRequired);
}

// ---- StringRule ----

qv::Error StringRule::Validate(const Value& value) const {
  auto [v, null] = Indirect(value);
  if (null || IsEmpty(v)) return {};
  Result<std::string_view> text = EnsureString(v);
  if (!text) return text.error();
  // Without a check function, non-empty text fails with err_.
  if (validate_ != nullptr && validate_(*text)) return {};
  return err_;
}

StringRule StringRule::Error(std::string message) const {
  return StringRule(validate_, err_.SetMessage(std::move(message)));
}

StringRule StringRule::ErrorObject(validation::ErrorObject err) const {
  return StringRule(validate_, std::move(err));
}

// ---- EachRule ----

EachRule::EachRule(std::vector<Rule> rules) : rules_(std::move(rules)) {}

qv::Error EachRule::Validate(const Value& value) const { return Run(value, nullptr); }

qv::Error EachRule::ValidateWithContext(const Context& ctx, const Value& value) const {
  return Run(value, &ctx);
}

qv::Error EachRule::Run(const Value& value, const Context* ctx) const {
  Errors::Map errs;
  switch (value.kind()) {
    case Kind::kList:
    case Kind::kArray:
      for (std::size_t i = 0, n = value.Size(); i < n; ++i) {
        // Failures are stored under the decimal index and the loop goes on, so if elements 0 and 2
        // fail, the result holds the names "0" and "2".
        qv::Error err = rules_internal::ValidateRules(OneLevel(value.At(i)), rules_, ctx);
        if (err) errs.emplace(std::to_string(i), std::move(err));
      }
      break;
    case Kind::kBytes: {
      auto bytes = value.AsBytes();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes have no Value of their own, so each is wrapped as an unsigned integer of type
        // uint8_t before the rules see it.
        qv::Error err =
            rules_internal::ValidateRules(Value::Uint(bytes[i], TypeOf<uint8_t>()), rules_, ctx);
        if (err) errs.emplace(std::to_string(i), std::move(err));
      }
      break;
    }
    case Kind::kMap:
      value.ForEachEntry([&](const Value& k, const Value& v) {
        qv::Error err = rules_internal::ValidateRules(OneLevel(v), rules_, ctx);
        // Different keys may produce the same name; the entry visited last then replaces the
        // earlier error.
        if (err) errs.insert_or_assign(EachKeyName(k), std::move(err));
        return true;
      });
      break;
    default:
      return kErrNotIterable;
  }
  if (errs.empty()) return {};
  return Errors::ToError(std::move(errs));
}

// ---- KeyRules and MapRule ----

KeyRules::KeyRules(Any key, std::vector<Rule> rules)
    : data_(std::make_shared<Data>(Data{std::move(key), false, std::move(rules)})) {}

MapRule::MapRule(std::vector<KeyRules> keys) : distinct_keys_(std::move(keys)) {}

MapRule MapRule::AllowExtraKeys() const {
  MapRule m = *this;
  m.allow_extra_keys_ = true;
  return m;
}

qv::Error MapRule::Validate(const Value& value) const { return Run(value, nullptr); }

qv::Error MapRule::ValidateWithContext(const Context& ctx, const Value& value) const {
  return Run(value, &ctx);
}

qv::Error MapRule::Run(const Value& value, const Context* ctx) const {
  Value m = value.kind() == Kind::kReference ? value.Deref() : value;
  if (m.IsNull()) return {};  // an absent map: nothing to check
  // Marked as an internal error because the rule was applied to the wrong kind of value. An
  // enclosing map rule returns such an error at once instead of listing it under a key.
  if (m.kind() != Kind::kMap) return NewInternalError(kErrOnlyMap);

  Errors::Map errs;
  const TypeInfo* key_type = m.type()->key_type;
  for (const KeyRules& kr : distinct_keys_) {
    const Value& key = kr.key().view();
    std::string name = ValueText(key);
    // The key type is compared before the lookup, so Find is given only keys of the map's own key
    // type. A mismatch is reported even for an optional key.
    if (key.type() == nullptr || key.type()->identity != key_type->identity) {
      errs.insert_or_assign(std::move(name), ErrKeyWrongType);
      continue;
    }
    Value entry;
    if (!m.Find(key, &entry)) {
      if (!kr.optional()) errs.insert_or_assign(std::move(name), ErrKeyMissing);
      continue;
    }
    qv::Error err;
    // The shared key rules run first, and the entry is checked only if the key passed. One name
    // therefore carries either a key error or a value error.
    if (!keys_.empty()) err = rules_internal::ValidateRules(key, keys_, ctx);
    if (!err) {
      if (values_.empty()) {
        err = rules_internal::ValidateRules(entry, kr.rules(), ctx);
      } else if (kr.rules().empty()) {
        err = rules_internal::ValidateRules(entry, values_, ctx);
      } else {
        // The shared value rules go before the key's own rules in one list, so an active skip
        // marker among the shared rules also ends the key's own rules.
        std::vector<Rule> all = values_;
        all.insert(all.end(), kr.rules().begin(), kr.rules().end());
        err = rules_internal::ValidateRules(entry, all, ctx);
      }
    }
    if (err) {
      // An internal error ends the run and discards the failures collected so far.
      if (IsInternalError(err)) return err;
      errs.insert_or_assign(std::move(name), std::move(err));
    }
  }

  // Second pass, over entries that no key rule names. It is needed to reject extra keys or to
  // apply the shared rules to them, and is left out when extras are allowed and no shared rules
  // exist.
  if (!allow_extra_keys_ || !keys_.empty() || !values_.empty()) {
    qv::Error internal;
    m.ForEachEntry([&](const Value& key, const Value& entry) {
      bool distinct = std::ranges::any_of(
          distinct_keys_, [&](const KeyRules& kr) { return DeepEqual(kr.key().view(), key); });
      if (distinct) return true;
      // Extra keys that are not allowed are reported without running the shared rules on them.
      // With a rule for "a" alone, a map holding "a" and "b" reports "b" as unexpected.
      if (!allow_extra_keys_) {
        errs.insert_or_assign(ValueText(key), ErrKeyUnexpected);
        return true;
      }
      qv::Error err;
      if (!keys_.empty()) err = rules_internal::ValidateRules(key, keys_, ctx);
      if (!err && !values_.empty()) err = rules_internal::ValidateRules(entry, values_, ctx);
      if (err) {
        if (IsInternalError(err)) {
          // The lambda cannot return from Run, so the error is carried out through this variable
          // and the iteration is stopped.
          internal = std::move(err);
          return false;
        }
        errs.insert_or_assign(ValueText(key), std::move(err));
      }
      return true;
    });
    if (internal) return internal;
  }
  if (errs.empty()) return {};
  return Errors::ToError(std::move(errs));
}

// ---- WhenRule ----

WhenRule::WhenRule(bool condition, std::vector<Rule> rules, std::vector<Rule> else_rules)
    : condition_(condition), rules_(std::move(rules)), else_rules_(std::move(else_rules)) {}

qv::Error WhenRule::Validate(const Value& value) const { return Run(value, nullptr); }

qv::Error WhenRule::ValidateWithContext(const Context& ctx, const Value& value) const {
  return Run(value, &ctx);
}

qv::Error WhenRule::Run(const Value& value, const Context* ctx) const {
  // The condition was fixed when the rule was built; it is not evaluated again for each value.
  return rules_internal::ValidateRules(value, condition_ ? rules_ : else_rules_, ctx);
}

// ---- InlineRule ----

qv::Error InlineRule::Validate(const Value& value) const {
  // The function without a context is preferred here, while ValidateWithContext prefers the other
  // one. By fills just one of the two, so each entry point falls back to whichever exists, with a
  // background context if the function needs one. If both are empty, the value passes.
  if (f_) return f_(value);
  if (fc_) return fc_(Context::Background(), value);
  return {};
}

qv::Error InlineRule::ValidateWithContext(const Context& ctx, const Value& value) const {
  if (fc_) return fc_(ctx, value);
  if (f_) return f_(value);
  return {};
}

InlineRule By(RuleFunc f) { return InlineRule(std::move(f), nullptr); }
InlineRule By(RuleWithContextFunc fc) { return InlineRule(nullptr, std::move(fc)); }

// ---- Rule ----

qv::Error Rule::Run(const Value& value, const Context* ctx) const {
  // Chooses the call at compile time for each alternative of the variant. Rules with a
  // ValidateWithContext method get the context when there is one, and the remaining library rules
  // never see it.
  return std::visit(
      [&](const auto& r) -> qv::Error {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::same_as<R, std::shared_ptr<const RuleInterface>>) {
          if (r == nullptr) return {};
          // Caller-defined rules sit behind a virtual interface, so whether they want the context
          // is asked at run time.
          if (ctx != nullptr && r->WantsContext()) return r->ValidateWithContext(*ctx, value);
          return r->Validate(value);
        } else if constexpr (requires { r.ValidateWithContext(*ctx, value); }) {
          if (ctx != nullptr) return r.ValidateWithContext(*ctx, value);
          return r.Validate(value);
        } else {
          return r.Validate(value);
        }
      },
      v_);
}

}  // namespace qv::validation
