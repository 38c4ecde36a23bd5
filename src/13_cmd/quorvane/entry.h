// The process entry: per-user directories, the command line, crash
// reporting and the exit status.
//
// Main makes the per-user directories, parses the command line, answers
// `version` by itself, sets up crash reporting for every other command,
// runs the command under a last-resort fault guard and flushes pending
// crash reports (at most 2 s) before it returns the exit status:
//
//   0  success, `version`, help
//   1  a per-user directory cannot be made, a usage error, crash reporting
//      cannot be set up, the command failed, a fault reached the entry
//
// Errors are printed on standard error as "quorvane: error: <message>"; a
// command that printed its own failure (ErrCommandFailed) adds no line.
//
// Thread safety: Main runs on the process's main thread, once at a time.
#ifndef QV_13_CMD_QUORVANE_ENTRY_H_
#define QV_13_CMD_QUORVANE_ENTRY_H_

#include <functional>
#include <optional>

#include "03_log/crash/client.h"
#include "13_cmd/quorvane/system_env.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {

struct EntryOptions {
  // The crash-report client's options; none: this build's destination, sent
  // through an HTTP client of its own.
  std::optional<crash::ClientOptions> crash;
  SystemEnvSource env = ProcessSystemEnvSource();
  // Runs on the command's task just before the command (tests make faults
  // reach the entry with it).
  std::function<void()> before_command;
  // The desktop's tray for `engine run`; none: no tray icon is shown.
  TrayFactory tray;
};

inline constexpr Duration kCrashFlushTimeout = 2 * kSecond;

int Main(int argc, const char* const* argv, const EntryOptions& opts = {});

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_ENTRY_H_
