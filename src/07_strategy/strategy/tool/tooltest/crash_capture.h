// Captures what goes to crash reporting while it lives, for tests that
// check which failures NewError reports.
//
//   tooltest::CrashCapture crashes;
//   ... run a tool whose input fails with a plain error ...
//   EXPECT_EQ(crashes.Texts(), std::vector<std::string>{"boom"});
//
// It installs a process-wide crash client with an in-memory transport (or,
// made with kNoAddress, one that sends nothing, as a build without a crash
// report address has) and a memory sink as the internal-error log, and puts
// the previous ones back when destroyed; one at a time per process.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_CRASH_CAPTURE_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_CRASH_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "03_log/logutil/logger.h"
#include "03_log/logutil/sinks.h"

namespace qv::crash {
class Client;
}

namespace qv::tooltest {

class CrashCapture {
 public:
  enum Mode { kWithAddress, kNoAddress };
  explicit CrashCapture(Mode mode = kWithAddress);
  ~CrashCapture();
  CrashCapture(const CrashCapture&) = delete;
  CrashCapture& operator=(const CrashCapture&) = delete;

  // The exception texts of the events reported so far, oldest first (waits
  // until every captured event has been handed over).
  std::vector<std::string> Texts();
  // The records of the internal-error log so far, oldest first.
  std::vector<std::string> Logged() const;

 private:
  class Transport;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<crash::Client> saved_;
  std::shared_ptr<logutil::MemorySink> sink_;
  logutil::Logger saved_log_;
};

}  // namespace qv::tooltest

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_CRASH_CAPTURE_H_
