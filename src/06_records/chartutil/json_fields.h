// Member readers shared by the JSON decoders of the exchange records: the
// member rules of 02_util/jsonutil/member.h under the exchange records' policy,
// where a member of the wrong type or form fails with 400 "invalid <key>"
// and keys match exactly. A missing or null member leaves the field at its
// zero value. Nothing throws. Include only from .cc files: it pulls in the
// full JSON header.
#ifndef QV_06_RECORDS_CHARTUTIL_JSON_FIELDS_H_
#define QV_06_RECORDS_CHARTUTIL_JSON_FIELDS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/decimal_json.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/member.h"

namespace qv::chartutil::json_fields {

inline Error Invalid(std::string_view key) {
  return errutil::NewStatus(400, "invalid " + std::string(key));
}

inline Error InvalidMember(std::string_view key, std::string_view) { return Invalid(key); }

inline constexpr jsonutil::MemberPolicy kPolicy{false, &InvalidMember};

// The member, or null when it is missing or JSON null.
template <class Json>
const Json* Member(const Json& obj, std::string_view key) {
  return jsonutil::FindMember(obj, key, kPolicy);
}

template <class Json>
Error ReadDecimal(const Json& obj, std::string_view key, Decimal* out) {
  return jsonutil::ReadDecimal(obj, key, out, kPolicy);
}

// A decimal that may be absent: missing or null gives nullopt.
template <class Json>
Error ReadOptionalDecimal(const Json& obj, std::string_view key, std::optional<Decimal>* out) {
  if (Member(obj, key) == nullptr) {
    out->reset();
    return Error();
  }
  Decimal d;
  if (Error err = ReadDecimal(obj, key, &d)) return err;
  *out = std::move(d);
  return Error();
}

template <class Json>
Error ReadTime(const Json& obj, std::string_view key, Time* out) {
  return jsonutil::ReadTime(obj, key, out, kPolicy);
}

template <class Json>
Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  return jsonutil::ReadString(obj, key, out, kPolicy);
}

template <class Json>
Error ReadBool(const Json& obj, std::string_view key, bool* out) {
  return jsonutil::ReadBool(obj, key, out, kPolicy);
}

// A whole JSON number within [min, max] of Int.
template <class Json, class Int>
Error ReadInt(const Json& obj, std::string_view key, Int* out) {
  return jsonutil::ReadInt(obj, key, out, kPolicy);
}

template <class Json>
void WriteTime(Json& j, std::string_view key, const Time& t) {
  j[std::string(key)] = t.FormatRFC3339();
}

}  // namespace qv::chartutil::json_fields

#endif  // QV_06_RECORDS_CHARTUTIL_JSON_FIELDS_H_
