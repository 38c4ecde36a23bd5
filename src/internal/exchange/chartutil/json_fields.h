// Member readers shared by the JSON decoders of the exchange records.
//
// Decoding follows one rule set: a missing or null member leaves the field
// at its zero value, a member of the wrong type or form fails with 400
// "invalid <key>". Nothing throws. Include only from .cc files: it pulls in
// the full JSON header.
#ifndef QV_INTERNAL_EXCHANGE_CHARTUTIL_JSON_FIELDS_H_
#define QV_INTERNAL_EXCHANGE_CHARTUTIL_JSON_FIELDS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/decimal_json.h"
#include "base/error.h"
#include "base/time.h"
#include "util/errutil/status_error.h"

namespace qv::chartutil::json_fields {

inline Error Invalid(std::string_view key) {
  return errutil::NewStatus(400, "invalid " + std::string(key));
}

// The member, or null when it is missing or JSON null.
template <class Json>
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class Json>
Error ReadDecimal(const Json& obj, std::string_view key, Decimal* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  Result<Decimal> d = DecimalFromJSON(*m);
  if (!d) return Invalid(key);
  *out = *std::move(d);
  return Error();
}

// A decimal that may be absent: missing or null gives nullopt.
template <class Json>
Error ReadOptionalDecimal(const Json& obj, std::string_view key, std::optional<Decimal>* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) {
    out->reset();
    return Error();
  }
  Result<Decimal> d = DecimalFromJSON(*m);
  if (!d) return Invalid(key);
  *out = *std::move(d);
  return Error();
}

template <class Json>
Error ReadTime(const Json& obj, std::string_view key, Time* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  const auto* text = m->template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return Invalid(key);
  Result<Time> t = Time::ParseRFC3339(*text);
  if (!t) return Invalid(key);
  *out = *t;
  return Error();
}

template <class Json>
Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  const auto* text = m->template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return Invalid(key);
  *out = *text;
  return Error();
}

template <class Json>
Error ReadBool(const Json& obj, std::string_view key, bool* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  if (!m->is_boolean()) return Invalid(key);
  *out = m->template get<bool>();
  return Error();
}

// A whole JSON number within [min, max].
template <class Json, class Int>
Error ReadInt(const Json& obj, std::string_view key, Int* out) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  if (m->is_number_unsigned()) {
    auto v = m->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Invalid(key);
    *out = static_cast<Int>(v);
    return Error();
  }
  if (m->is_number_integer()) {
    auto v = m->template get<int64_t>();
    if (v < 0 && !std::numeric_limits<Int>::is_signed) return Invalid(key);
    if (std::numeric_limits<Int>::is_signed &&
        (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
         v > static_cast<int64_t>(std::numeric_limits<Int>::max()))) {
      return Invalid(key);
    }
    *out = static_cast<Int>(v);
    return Error();
  }
  return Invalid(key);
}

template <class Json>
void WriteTime(Json& j, std::string_view key, const Time& t) {
  j[std::string(key)] = t.FormatRFC3339();
}

}  // namespace qv::chartutil::json_fields

#endif  // QV_INTERNAL_EXCHANGE_CHARTUTIL_JSON_FIELDS_H_
