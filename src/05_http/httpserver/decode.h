// Decoding request bodies.
//
// DecodeJSON reads the first JSON value of the body (anything after it is
// not read) into a target: through `Error FromJSON(const nlohmann::json&,
// T&)` when the target's type has one (found by argument-dependent lookup),
// else through the JSON library's from_json. Every failure - an empty body,
// malformed JSON, a value of the wrong shape - gives ErrInvalidJSONBody; no
// exception leaves it.
//
// Thread safety: pure functions of the request.
#ifndef QV_05_HTTP_HTTPSERVER_DECODE_H_
#define QV_05_HTTP_HTTPSERVER_DECODE_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "01_vocab/base/error.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {

// The first JSON value of body, or ErrInvalidJSONBody.
Result<nlohmann::json> ParseFirstJSON(std::string_view body);

namespace decode_internal {
template <class T>
concept HasFromJSON = requires(const nlohmann::json& j, T& t) {
  { FromJSON(j, t) } -> std::same_as<Error>;
};
}  // namespace decode_internal

template <class T>
Error DecodeJSON(const Request& r, T& target) {
  auto j = ParseFirstJSON(r.body);
  if (!j) return j.error();
  if constexpr (decode_internal::HasFromJSON<T>) {
    if (FromJSON(*j, target)) return ErrInvalidJSONBody;
    return Error();
  } else {
    try {
      j->get_to(target);
    } catch (const std::exception&) {
      return ErrInvalidJSONBody;
    }
    return Error();
  }
}

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_DECODE_H_
