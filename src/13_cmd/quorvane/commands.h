// Runs the command that the command line selected.
//
// The commands that write (user new and rm, config import and rm) hold the
// database folder's lock while they run and refuse beside a running engine;
// the ones that only read run beside it.
#ifndef QV_13_CMD_QUORVANE_COMMANDS_H_
#define QV_13_CMD_QUORVANE_COMMANDS_H_

#include "01_vocab/base/error.h"
#include "13_cmd/quorvane/cli.h"
#include "13_cmd/quorvane/system_env.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {

// The command's result; `version` is answered by the entry itself. tray
// makes the tray icon of `engine run` (none: no icon).
Error RunCommand(const CommandLine& cli, const SystemEnv& env, const TrayFactory& tray = {});

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_COMMANDS_H_
