/*
 * Sorts WebSocket errors by looking through the error chain for a close code, an interruption or
 * the closed-connection value, and logs by that verdict. LogError asks IsClosure first, with 1009
 * excepted, so that ordinary endings stay silent.
 */
#include "05_http/wsutil/close_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "02_util/ctxutil/ctxutil.h"
#include "03_log/logutil/recover.h"

namespace qv::wsutil {

const Error ErrClosedConn = NewError("use of closed network connection");

std::string CloseError::Text() const {
  std::string out = fmt::format("status = {} and reason = \"", code_);
  for (char c : reason_) {
    // Escapes quotes and backslashes, so that the closing quote stays recognizable: a reason of
    // a"b prints as a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error NewCloseError(int code, std::string reason) {
  return Error(std::make_shared<const CloseError>(code, std::move(reason)));
}

namespace {

bool Contains(std::span<const int> codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool IsStatus(const Error& err, std::span<const int> codes) {
  const auto* ce = err.As<CloseError>();
  return ce != nullptr && Contains(codes, ce->code());
}

bool IsClosure(const Error& err, std::span<const int> exceptions) {
  if (!err) return false;
  // A close error with an excepted code is not rejected here; it falls through to the tests below.
  if (const auto* ce = err.As<CloseError>(); ce != nullptr && !Contains(exceptions, ce->code())) {
    return true;
  }
  return ctxutil::IsInterrupted(err) || err.Is(ErrClosedConn) ||
         err.Text().find("EOF") != std::string::npos;
}

void LogError(const Error& err, bool critical, const logutil::Logger& log) {
  static constexpr int kTooBig[] = {kStatusMessageTooBig};
  if (IsClosure(err, kTooBig)) return;
  // Reached for 1009 only because the call above excepted it; without critical it is logged as an
  // ordinary error.
  if (critical && IsStatus(err, kTooBig)) {
    // Two frames skipped: the stack ends in the caller.
    logutil::CriticalSkipFrames(err, 2, log).Msg("websocket payload too big");
    return;
  }
  log.Error(err, "websocket error");
}

}  // namespace qv::wsutil
