// The exception the JSON serializers of Duration and Time throw: a JSON
// library exception (so decoders that catch those catch it too) whose text
// is exactly the error's text, such as "invalid duration".
#ifndef QV_03_LOG_TIMEUTIL_JSON_ERROR_H_
#define QV_03_LOG_TIMEUTIL_JSON_ERROR_H_

#include <nlohmann/json.hpp>

#include "01_vocab/base/error.h"

namespace qv::timeutil {

class JSONValueError final : public nlohmann::json::exception {
 public:
  explicit JSONValueError(const Error& err)
      : nlohmann::json::exception(kId, err.Text().c_str()), err_(err) {}
  const Error& error() const { return err_; }

  static constexpr int kId = 501;

 private:
  Error err_;
};

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_JSON_ERROR_H_
