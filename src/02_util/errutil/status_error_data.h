// Status errors with structured data (see status_error.h).
#ifndef QV_02_UTIL_ERRUTIL_STATUS_ERROR_DATA_H_
#define QV_02_UTIL_ERRUTIL_STATUS_ERROR_DATA_H_

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::errutil {

// data: a JSON object; null or an empty object counts as absent.
template <typename... Args>
Error WrapWithData(Error cause, int code, nlohmann::json data, fmt::format_string<Args...> format,
                   Args&&... args) {
  std::shared_ptr<const nlohmann::json> shared;
  if (!data.is_null()) shared = std::make_shared<const nlohmann::json>(std::move(data));
  return NewStatus(code, fmt::format(format, std::forward<Args>(args)...), std::move(cause),
                   std::move(shared));
}

template <typename... Args>
Error NewWithData(int code, nlohmann::json data, fmt::format_string<Args...> format,
                  Args&&... args) {
  return WrapWithData(Error(), code, std::move(data), format, std::forward<Args>(args)...);
}

}  // namespace qv::errutil

#endif  // QV_02_UTIL_ERRUTIL_STATUS_ERROR_DATA_H_
