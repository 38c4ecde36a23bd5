// Optional members of the records whose JSON decoding answers in the
// generic decoder's words ("json: cannot unmarshal number into field name"):
// users and configuration cores. A missing or null member leaves the field
// as it is. Include only from .cc files: it pulls in the full JSON header.
//
// Thread safety: pure functions.
#ifndef QV_UTIL_JSONUTIL_MEMBER_H_
#define QV_UTIL_JSONUTIL_MEMBER_H_

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace qv::jsonutil {

// Reads the string member key of j into out; fails when it is no string.
inline Error ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string())
    return Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
  out = it->get<std::string>();
  return Error();
}

}  // namespace qv::jsonutil

#endif  // QV_UTIL_JSONUTIL_MEMBER_H_
