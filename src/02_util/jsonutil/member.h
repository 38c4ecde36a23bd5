// Reading the members of JSON objects, by one rule set for every decoder:
//   - a missing or null member leaves the field as it is;
//   - a member of the wrong kind or form fails with the policy's error;
//   - keys match exactly, or under fold_case, when no key matches exactly,
//     the first key equal to it ignoring ASCII letter case matches.
// Decoders differ only in their MemberPolicy: the exchange records answer
// 400 "invalid <key>" (chartutil/json_fields.h), the strategy nodes the same
// with folded case (stratutil/json_reader.h), users and configuration cores
// the generic decoder's words ("json: cannot unmarshal number into field
// name", kGenericDecoder).
//
// Include only from .cc files: it pulls in the full JSON header.
//
// Thread safety: pure functions.
#ifndef QV_02_UTIL_JSONUTIL_MEMBER_H_
#define QV_02_UTIL_JSONUTIL_MEMBER_H_

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/decimal_json.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "01_vocab/stringutil/ascii.h"

namespace qv::jsonutil {

struct MemberPolicy {
  // Whether a key may match without regard to ASCII letter case.
  bool fold_case = false;
  // The error of the member key, of the JSON type type_name, that has the
  // wrong kind or form.
  Error (*invalid)(std::string_view key, std::string_view type_name) = nullptr;
};

// "json: cannot unmarshal <type name> into field <key>".
inline Error UnmarshalTypeError(std::string_view key, std::string_view type_name) {
  return Errorf("json: cannot unmarshal {} into field {}", type_name, key);
}

inline constexpr MemberPolicy kGenericDecoder{false, &UnmarshalTypeError};

// The member of obj named key, or null when it is missing or JSON null (or
// obj is no object).
template <class Json>
const Json* FindMember(const Json& obj, std::string_view key, const MemberPolicy& p) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else if (p.fold_case) {
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (stringutil::EqualFoldASCII(m.key(), key)) {
        found = &*m;
        break;
      }
    }
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

template <class Json>
Error ReadString(const Json& obj, std::string_view key, std::string* out, const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  const auto* text = m->template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return p.invalid(key, m->type_name());
  *out = *text;
  return Error();
}

template <class Json>
Error ReadBool(const Json& obj, std::string_view key, bool* out, const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  if (!m->is_boolean()) return p.invalid(key, m->type_name());
  *out = m->template get<bool>();
  return Error();
}

// A whole JSON number within the range of Int.
template <class Json, class Int>
Error ReadInt(const Json& obj, std::string_view key, Int* out, const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  if (m->is_number_unsigned()) {
    auto v = m->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return p.invalid(key, m->type_name());
    }
    *out = static_cast<Int>(v);
    return Error();
  }
  if (m->is_number_integer()) {
    auto v = m->template get<int64_t>();
    if (v < 0 && !std::numeric_limits<Int>::is_signed) return p.invalid(key, m->type_name());
    if (std::numeric_limits<Int>::is_signed &&
        (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
         v > static_cast<int64_t>(std::numeric_limits<Int>::max()))) {
      return p.invalid(key, m->type_name());
    }
    *out = static_cast<Int>(v);
    return Error();
  }
  return p.invalid(key, m->type_name());
}

// A JSON text or number (DecimalFromJSON).
template <class Json>
Error ReadDecimal(const Json& obj, std::string_view key, Decimal* out, const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  Result<Decimal> d = DecimalFromJSON(*m);
  if (!d) return p.invalid(key, m->type_name());
  *out = *std::move(d);
  return Error();
}

// RFC 3339 text.
template <class Json>
Error ReadTime(const Json& obj, std::string_view key, Time* out, const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  const auto* text = m->template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return p.invalid(key, m->type_name());
  Result<Time> t = Time::ParseRFC3339(*text);
  if (!t) return p.invalid(key, m->type_name());
  *out = *t;
  return Error();
}

// An array of texts; any other element fails the whole member.
template <class Json>
Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>* out,
                  const MemberPolicy& p) {
  const Json* m = FindMember(obj, key, p);
  if (m == nullptr) return Error();
  if (!m->is_array()) return p.invalid(key, m->type_name());
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const Json& e : *m) {
    const auto* text = e.template get_ptr<const typename Json::string_t*>();
    if (text == nullptr) return p.invalid(key, m->type_name());
    list.push_back(*text);
  }
  *out = std::move(list);
  return Error();
}

// ReadString under the generic decoder's policy.
inline Error ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  return ReadString(j, key, &out, kGenericDecoder);
}

}  // namespace qv::jsonutil

#endif  // QV_02_UTIL_JSONUTIL_MEMBER_H_
