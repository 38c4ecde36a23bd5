// JSON form of Duration: a string of duration text ("1h30m0s").
//
// Include this header wherever a record holding a Duration is converted to
// or from nlohmann JSON. Decoding through the serializer throws, as every
// nlohmann decoder does, a JSON library exception whose text is "invalid
// duration" (JSONValueError); record decoders that must not throw call
// DurationFromJSON instead, which returns ErrInvalidDuration.
#ifndef QV_03_LOG_TIMEUTIL_DURATION_JSON_H_
#define QV_03_LOG_TIMEUTIL_DURATION_JSON_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "03_log/timeutil/duration.h"
#include "03_log/timeutil/json_error.h"

namespace qv::timeutil {

// The duration a JSON value holds: only a string of duration text is one.
template <class BasicJsonType>
Result<Duration> DurationFromJSON(const BasicJsonType& j) {
  if (!j.is_string()) return Fail(ErrInvalidDuration);
  return UnmarshalText(j.template get_ref<const typename BasicJsonType::string_t&>());
}

}  // namespace qv::timeutil

namespace nlohmann {

template <>
struct adl_serializer<std::chrono::nanoseconds> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, std::chrono::nanoseconds d) {
    j = qv::timeutil::MarshalText(d);
  }

  template <class BasicJsonType>
  static void from_json(const BasicJsonType& j, std::chrono::nanoseconds& d) {
    auto got = qv::timeutil::DurationFromJSON(j);
    if (!got) throw qv::timeutil::JSONValueError(got.error());
    d = *got;
  }
};

}  // namespace nlohmann

#endif  // QV_03_LOG_TIMEUTIL_DURATION_JSON_H_
