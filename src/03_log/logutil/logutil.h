// Logger helpers shared by the components.
//
// Thread safety: every function may be called from any thread; a
// DebugWriter may be shared once made.
#ifndef QV_03_LOG_LOGUTIL_LOGUTIL_H_
#define QV_03_LOG_LOGUTIL_LOGUTIL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "03_log/logutil/logger.h"

namespace qv::logutil {

// A child logger whose every record carries "component" with name.
Logger Component(std::string_view name, const Logger& logger);

// A logger that writes nothing when err is (along its chain) a cancellation
// or an expired deadline, otherwise logger: interruptions are not failures.
Logger NoContextLogger(const qv::Error& err, const Logger& logger);

// A plain line logger, for libraries that log text lines.
using LineLogger = std::function<void(std::string_view line)>;

// Turns another library's log lines into debug records.
class DebugWriter {
 public:
  DebugWriter(Logger logger, std::vector<std::string> exclude)
      : logger_(std::move(logger)), exclude_(std::move(exclude)) {}

  // Removes every line feed from bytes, drops the text when it contains one
  // of the excluded texts, and otherwise logs it at debug level as the
  // message. Always reports every byte as written.
  size_t Write(std::string_view bytes) const;
  // A line logger without prefix, date or time that writes into this writer.
  LineLogger StdLogger() const;

 private:
  Logger logger_;
  std::vector<std::string> exclude_;
};

inline DebugWriter NewDebugWriter(Logger logger, std::vector<std::string> exclude) {
  return DebugWriter(std::move(logger), std::move(exclude));
}

}  // namespace qv::logutil

#endif  // QV_03_LOG_LOGUTIL_LOGUTIL_H_
