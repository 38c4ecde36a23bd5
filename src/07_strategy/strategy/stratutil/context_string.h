// Context strings: user texts with placeholders for context data, such as
// "Price {{symbol}} at {{tools.t1.value:n/a}}".
//
// A placeholder is "{{", a path of ASCII letters, digits, ".", "-" and "_"
// (possibly empty), optionally ":" and a default of one or more characters
// other than "{", "}" and ":", then "}}". Anything else, a would-be
// placeholder whose default holds a brace or a colon included, is plain
// text. Fill replaces every placeholder by the value its path finds (in
// FormatValue's text form), or by its default (empty when none); all other
// text is kept exactly as written. The user's text is never a format.
//
// JSON form: the raw text as a JSON text; null reads as the empty string.
//
// Thread safety: immutable after construction; Fill may run on many tasks.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_STRING_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_STRING_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/validation/value.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::stratutil {

// Finds the value at a dotted path (ContextData of an input).
using ContextLookup = std::function<std::optional<Value>(std::string_view path)>;

// A lookup that never finds anything: every placeholder takes its default.
std::optional<Value> LookupNothing(std::string_view path);

class ContextString {
 public:
  struct Placeholder {
    std::string path;
    std::string fallback;  // the default; empty when none was given

    friend bool operator==(const Placeholder&, const Placeholder&) = default;
  };

  ContextString() = default;

  const std::string& Raw() const { return raw_; }
  const std::vector<Placeholder>& Data() const { return data_; }
  bool IsZero() const { return raw_.empty(); }

  // The text with every placeholder filled from lookup.
  std::string Fill(const ContextLookup& lookup) const;

  friend bool operator==(const ContextString& a, const ContextString& b) {
    return a.raw_ == b.raw_;
  }

 private:
  friend ContextString NewContextString(std::string text);

  struct Span {
    std::size_t begin;
    std::size_t size;
  };

  std::string raw_;
  // The text between the placeholders: one more entry than data_.
  std::vector<Span> literals_;
  std::vector<Placeholder> data_;
};

// Parses text (never fails).
ContextString NewContextString(std::string text);

// JSON text: NewContextString of it; null: the empty context string; any
// other value: 400 "invalid context string".
qv::Result<ContextString> ContextStringFromJSON(const nlohmann::json& j);
void to_json(nlohmann::ordered_json& j, const ContextString& s);

// The plain errors of ContextStringValidation.
extern const qv::Error ErrInvalidContextStringType;  // "invalid context string type"
extern const qv::Error ErrEmptyContextString;        // "empty context string"

// A validation rule: a ContextString with raw text, else one of the two
// errors above.
struct ContextStringValidationRule {
  qv::Error Validate(const validation::Value& value) const;
};
inline constexpr ContextStringValidationRule ContextStringValidation{};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_STRING_H_
