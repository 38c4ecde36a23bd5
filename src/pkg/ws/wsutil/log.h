// The logging the WebSocket packages do, behind a small seam.
//
// Records are plain values handed to a sink: the level, the message, the
// attached error and whether the record goes to crash reporting as well.
// The seam keeps these packages independent of where records end up; the
// program's structured logger plugs in as the sink.
//
// Thread safety: a Logger is a small value that may be copied and used from
// any thread; the sink must accept concurrent calls.
#ifndef QV_PKG_WS_WSUTIL_LOG_H_
#define QV_PKG_WS_WSUTIL_LOG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv::wsutil {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogRecord {
  LogLevel level = LogLevel::kError;
  std::string message;
  qv::Error error;
  bool critical = false;  // also a crash report
};

class Logger {
 public:
  using Sink = std::function<void(const LogRecord&)>;

  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  void Error(const qv::Error& err, std::string_view message) const {
    Log({LogLevel::kError, std::string(message), err, false});
  }
  void Warn(const qv::Error& err, std::string_view message) const {
    Log({LogLevel::kWarn, std::string(message), err, false});
  }
  // An error record that is also sent to crash reporting.
  void Critical(const qv::Error& err, std::string_view message) const {
    Log({LogLevel::kError, std::string(message), err, true});
  }
  void Log(const LogRecord& record) const {
    if (sink_ && *sink_) (*sink_)(record);
  }

 private:
  std::shared_ptr<const Sink> sink_;
};

// Runs fn and stops an unexpected fault (an exception) at this boundary: the
// fault is reported as a critical record with message and the caller goes
// on. Returns whether fn returned normally.
template <class F>
bool Recover(std::string_view message, const Logger& log, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log.Critical(NewError(e.what()), message);
  } catch (...) {
    log.Critical(NewError("panic of unknown type"), message);
  }
  return false;
}

}  // namespace qv::wsutil

#endif  // QV_PKG_WS_WSUTIL_LOG_H_
