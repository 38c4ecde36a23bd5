// Errors that end or disturb a WebSocket connection, and how to tell them
// apart.
//
// A CloseError is a close frame's status code and reason as the connection
// met it (sent by the peer, or by this side when it failed the connection,
// such as 1009 for a message over the read limit). ErrClosedConn is the use
// of a connection that this side has closed already. IsClosure tells an
// ordinary end of a connection from a failure; LogError logs a read or write
// error by those rules.
//
// Thread safety: all functions are pure and may be called from any thread.
#ifndef QV_05_HTTP_WSUTIL_CLOSE_ERROR_H_
#define QV_05_HTTP_WSUTIL_CLOSE_ERROR_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"

namespace qv::wsutil {

// Close status codes the system uses (RFC 6455).
inline constexpr int kStatusNormalClosure = 1000;
inline constexpr int kStatusNoStatusReceived = 1005;  // a close frame without a code
inline constexpr int kStatusInvalidFramePayloadData = 1007;
inline constexpr int kStatusMessageTooBig = 1009;

class CloseError final : public ErrorRecord {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  // "status = 1000 and reason = \"bye\"".
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

Error NewCloseError(int code, std::string reason);

// "use of closed network connection".
extern const Error ErrClosedConn;

// Whether err, or an error it wraps, is a close error with one of codes.
bool IsStatus(const Error& err, std::span<const int> codes);
inline bool IsStatus(const Error& err, std::initializer_list<int> codes) {
  return IsStatus(err, std::span<const int>(codes.begin(), codes.size()));
}

// Whether err means that the connection ended rather than failed: a close
// error whose code is not among exceptions, a cancellation or expired
// deadline, the use of a closed connection, or a text that holds "EOF".
bool IsClosure(const Error& err, std::span<const int> exceptions);
inline bool IsClosure(const Error& err, std::initializer_list<int> exceptions = {}) {
  return IsClosure(err, std::span<const int>(exceptions.begin(), exceptions.size()));
}

// Logs a read or write error: nothing for closures (close status 1009
// excepted); a critical "websocket payload too big" for status 1009 when
// critical is set; an error record "websocket error" otherwise.
void LogError(const Error& err, bool critical, const logutil::Logger& log);

}  // namespace qv::wsutil

#endif  // QV_05_HTTP_WSUTIL_CLOSE_ERROR_H_
