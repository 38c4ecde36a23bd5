// Status errors: the error currency of the system.
//
// A status error carries an HTTP-style code, a lower-case message, optional
// structured data (a JSON object written under "data") and an optional cause.
// It is made once and never changed. Detect maps any error to the status
// error a user should see; Code and Message read the status error an error
// holds (the first one along its chain).
//
// Thread safety: all functions are pure; records are immutable.
#ifndef QV_02_UTIL_ERRUTIL_STATUS_ERROR_H_
#define QV_02_UTIL_ERRUTIL_STATUS_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::errutil {

class StatusError final : public ErrorRecord {
 public:
  StatusError(int code, std::string message, std::shared_ptr<const nlohmann::json> data,
              Error cause)
      : code_(code),
        message_(std::move(message)),
        data_(std::move(data)),
        cause_(std::move(cause)) {}

  // The message alone, or the message, ": " and the cause's text.
  std::string Text() const override;
  Error Unwrap() const override { return cause_; }

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The data object; null when absent.
  const nlohmann::json* data() const { return data_.get(); }
  const std::shared_ptr<const nlohmann::json>& shared_data() const { return data_; }

 private:
  int code_;
  std::string message_;
  std::shared_ptr<const nlohmann::json> data_;
  Error cause_;
};

// The standard HTTP reason phrase of a code ("Not Found"); empty when the
// code has none.
std::string_view StatusText(int code);
// The lower-cased reason phrase ("not found").
std::string LowerStatusText(int code);

// A status error with a plain message (outside text is safe here: it is not
// a format). An empty message is replaced by the code's lower-cased status
// text.
Error NewStatus(int code, std::string message, Error cause = Error(),
                std::shared_ptr<const nlohmann::json> data = nullptr);

// The formatted constructors. An empty format means the code's status text.
template <typename... Args>
Error New(int code, fmt::format_string<Args...> format, Args&&... args) {
  return NewStatus(code, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error Wrap(Error cause, int code, fmt::format_string<Args...> format, Args&&... args) {
  return NewStatus(code, fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}
// WrapWithData and NewWithData live in status_error_data.h (they need the
// full JSON header).

// A status error whose message is the status text of the code.
Error NewPlain(int code);

// The code of the status error err holds; 500 when it holds none.
int Code(const Error& err);
// The message of the status error err holds; "internal server error" when none.
std::string Message(const Error& err);
// The status error err holds (its handle), or an empty handle.
Error FindStatus(const Error& err);

// Maps any error to the status error a user should see.
Error Detect(const Error& err);

// Joins validation error maps into one, or aggregates mixed errors.
Error Combine(std::span<const Error> errs);
Error Combine(std::initializer_list<Error> errs);

// The shared 404 "not found" error; stores return this very value.
extern const Error ErrNotFound;

// Sentinels of the layers below the HTTP edge, recognised by Detect: the
// database found no row; the cookie-session manager found no valid login;
// the request has no cookie of the asked name.
extern const Error ErrNoRows;
extern const Error ErrSessionUnauthorized;
extern const Error ErrNoCookie;

}  // namespace qv::errutil

#endif  // QV_02_UTIL_ERRUTIL_STATUS_ERROR_H_
