// The tagged JSON form of decoded values used by the conformance cases and
// the toml-decode program: tables are objects, arrays are arrays, and every
// other value is {"type": T, "value": V} with V as text. Only for tools and
// tests: the codec itself needs no JSON.
#ifndef QV_02_UTIL_TOML_TAGGED_JSON_H_
#define QV_02_UTIL_TOML_TAGGED_JSON_H_

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "02_util/toml/value.h"

namespace qv::toml {

inline std::string TaggedFloatText(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

inline nlohmann::ordered_json ToTaggedJSON(const Value& v) {
  auto tagged = [](const char* type, std::string value) {
    return nlohmann::ordered_json{{"type", type}, {"value", std::move(value)}};
  };
  if (const auto* t = v.GetIf<Value::Table>()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, m] : *t) out[k] = ToTaggedJSON(m);
    return out;
  }
  if (const auto* a = v.GetIf<Value::Array>()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : *a) out.push_back(ToTaggedJSON(e));
    return out;
  }
  if (const auto* s = v.GetIf<std::string>()) return tagged("string", *s);
  if (const auto* i = v.GetIf<int64_t>()) return tagged("integer", std::to_string(*i));
  if (const auto* f = v.GetIf<double>()) return tagged("float", TaggedFloatText(*f));
  if (const auto* b = v.GetIf<bool>()) return tagged("bool", *b ? "true" : "false");
  if (const auto* t = v.GetIf<Time>()) return tagged("datetime", t->FormatRFC3339());
  if (const auto* dt = v.GetIf<LocalDateTime>()) return tagged("datetime-local", dt->String());
  if (const auto* d = v.GetIf<LocalDate>()) return tagged("date-local", d->String());
  if (const auto* lt = v.GetIf<LocalTime>()) return tagged("time-local", lt->String());
  if (const auto* n = v.GetIf<NumberText>()) return tagged("number", n->text);
  return nullptr;
}

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_TAGGED_JSON_H_
