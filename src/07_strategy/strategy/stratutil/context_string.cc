/*
 * Parses text with {{path}} or {{path:default}} placeholders once, then fills it from a lookup as
 * often as needed. Parsing cuts the text into literal pieces and placeholders, with one more
 * literal than placeholders, and filling alternates between the two lists. Malformed placeholders
 * stay in the text as literals. The JSON functions read and write the unfilled text.
 */
#include "07_strategy/strategy/stratutil/context_string.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"

namespace qv::stratutil {

namespace {

bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The end of the placeholder starting at text[i] ("{{" there), or npos.
// The grammar needs no backtracking: a path ends at the first character
// that is not a path character, a default at the first brace or colon.
std::size_t MatchPlaceholder(std::string_view text, std::size_t i, std::size_t* colon) {
  // The path may be empty, so "{{}}" is a placeholder too.
  std::size_t j = i + 2;
  while (j < text.size() && IsPathChar(text[j])) ++j;
  *colon = std::string_view::npos;
  if (j < text.size() && text[j] == ':') {
    const std::size_t start = j + 1;
    std::size_t k = start;
    while (k < text.size() && text[k] != '{' && text[k] != '}' && text[k] != ':') ++k;
    // A default needs at least one character: "{{a:}}" stays literal text.
    if (k > start && text.compare(k, 2, "}}") == 0) {
      *colon = j;
      return k + 2;
    }
    return std::string_view::npos;
  }
  if (text.compare(j, 2, "}}") == 0) return j + 2;
  return std::string_view::npos;
}

}  // namespace

const qv::Error ErrInvalidContextStringType = qv::NewError("invalid context string type");
const qv::Error ErrEmptyContextString = qv::NewError("empty context string");

std::optional<Value> LookupNothing(std::string_view) { return std::nullopt; }

ContextString NewContextString(std::string text) {
  ContextString s;
  s.raw_ = std::move(text);
  const std::string_view raw = s.raw_;
  std::size_t literal = 0;
  std::size_t i = 0;
  while ((i = raw.find("{{", i)) != std::string_view::npos) {
    std::size_t colon;
    const std::size_t end = MatchPlaceholder(raw, i, &colon);
    if (end == std::string_view::npos) {
      // Moves one character, not two, so "{{{a}}" still matches from its second brace.
      ++i;
      continue;
    }
    // Literals are offsets, not views, so they hold when the string is moved. "a{{b:c}}d" gives
    // literals {0,1} and {8,1}, path "b" and fallback "c".
    s.literals_.push_back({literal, i - literal});
    ContextString::Placeholder p;
    if (colon == std::string_view::npos) {
      p.path = std::string(raw.substr(i + 2, end - 2 - (i + 2)));
    } else {
      p.path = std::string(raw.substr(i + 2, colon - (i + 2)));
      p.fallback = std::string(raw.substr(colon + 1, end - 2 - (colon + 1)));
    }
    s.data_.push_back(std::move(p));
    literal = end;
    i = end;
  }
  // Added even when empty, because Fill ends with literals_.back().
  s.literals_.push_back({literal, raw.size() - literal});
  return s;
}

std::string ContextString::Fill(const ContextLookup& lookup) const {
  // Also covers a default-constructed string, for which the parser never added a literal.
  if (data_.empty()) return raw_;
  std::string out;
  out.reserve(raw_.size());
  const std::string_view raw = raw_;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    out.append(raw.substr(literals_[i].begin, literals_[i].size));
    // Only a missing value, or a missing lookup, selects the fallback; a value that prints as
    // nothing still wins.
    std::optional<Value> v = lookup ? lookup(data_[i].path) : std::nullopt;
    if (v) {
      AppendValue(&out, *v);
    } else {
      out.append(data_[i].fallback);
    }
  }
  out.append(raw.substr(literals_.back().begin, literals_.back().size));
  return out;
}

qv::Result<ContextString> ContextStringFromJSON(const nlohmann::json& j) {
  // JSON null is accepted as a default ContextString, while other non-strings fail with 400.
  if (j.is_null()) return ContextString();
  if (!j.is_string()) return Fail(errutil::NewStatus(400, "invalid context string"));
  return NewContextString(j.get<std::string>());
}

void to_json(nlohmann::ordered_json& j, const ContextString& s) { j = s.Raw(); }

qv::Error ContextStringValidationRule::Validate(const validation::Value& value) const {
  const ContextString* s = value.As<ContextString>();
  if (s == nullptr) {
    // Tries again behind a pointer; a null one leaves s unset and gives the type error, not the
    // empty one.
    auto [target, null] = validation::Indirect(value);
    if (!null) s = target.As<ContextString>();
  }
  if (s == nullptr) return ErrInvalidContextStringType;
  if (s->IsZero()) return ErrEmptyContextString;
  return {};
}

}  // namespace qv::stratutil
