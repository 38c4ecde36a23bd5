// Runs the command that the command line selected.
#ifndef QV_CMD_QUORVANE_COMMANDS_H_
#define QV_CMD_QUORVANE_COMMANDS_H_

#include "base/error.h"
#include "cmd/quorvane/cli.h"
#include "cmd/quorvane/system_env.h"

namespace qv::quorvane {

// The command's result; `version` is answered by the entry itself.
Error RunCommand(const CommandLine& cli, const SystemEnv& env);

}  // namespace qv::quorvane

#endif  // QV_CMD_QUORVANE_COMMANDS_H_
