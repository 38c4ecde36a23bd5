// JSON form of Time: RFC 3339 text with as many fractional digits as needed
// (none for whole seconds, at most nine) and "Z" for UTC, other zones with
// their offset ("2024-02-19T13:41:00.5+02:00").
//
// Reading takes RFC 3339 text; JSON null reads as the zero time. Decoding
// through the serializer throws a JSON library exception with the parse
// error's text (JSONValueError); record decoders that must not throw call
// TimeFromJSON.
#ifndef QV_03_LOG_TIMEUTIL_TIME_JSON_H_
#define QV_03_LOG_TIMEUTIL_TIME_JSON_H_

#include <nlohmann/json.hpp>

#include "01_vocab/base/time.h"
#include "03_log/timeutil/json_error.h"

namespace qv::timeutil {

// The error of a JSON value that is neither text nor null.
extern const Error ErrInvalidTimeJSON;

template <class BasicJsonType>
Result<Time> TimeFromJSON(const BasicJsonType& j) {
  if (j.is_null()) return Time();
  if (!j.is_string()) return Fail(ErrInvalidTimeJSON);
  return Time::ParseRFC3339(j.template get_ref<const typename BasicJsonType::string_t&>());
}

}  // namespace qv::timeutil

namespace nlohmann {

template <>
struct adl_serializer<qv::Time> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, const qv::Time& t) {
    j = t.FormatRFC3339();
  }

  template <class BasicJsonType>
  static void from_json(const BasicJsonType& j, qv::Time& t) {
    auto got = qv::timeutil::TimeFromJSON(j);
    if (!got) throw qv::timeutil::JSONValueError(got.error());
    t = *got;
  }
};

}  // namespace nlohmann

#endif  // QV_03_LOG_TIMEUTIL_TIME_JSON_H_
