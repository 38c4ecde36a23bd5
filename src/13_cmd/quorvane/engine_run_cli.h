// `engine run`: the trading system as a desktop process.
//
// Takes the database folder's lock (a second engine on the same folder is
// refused with the holder's pid, see folder_lock.h) and keeps it until the
// engine has closed, builds the engine, turns SIGINT, SIGTERM and SIGHUP
// into a hard shutdown, opens the dashboard in the browser and starts the
// tray (neither with --no-browser), prints where the dashboard is, ignites
// the engine and, once the main loop has ended, waits for the opener, quits
// the tray, waits until the shutdown has been announced and closes the
// engine.
//
// When the remote access server cannot listen (the port is taken), that is
// logged, no browser is opened for an address nobody serves, and the
// engine runs on without remote access.
//
// Thread safety: runs on the process's main task.
#ifndef QV_13_CMD_QUORVANE_ENGINE_RUN_CLI_H_
#define QV_13_CMD_QUORVANE_ENGINE_RUN_CLI_H_

#include "01_vocab/base/error.h"
#include "13_cmd/quorvane/flags.h"
#include "13_cmd/quorvane/system_env.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {

// The error of building or of closing the engine. tray makes the tray
// backend; without one, or where it makes none, the tray is headless.
Error RunEngine(const EngineRunFlags& flags, const SharedFlags& shared, const SystemEnv& env,
                const TrayFactory& tray = {});

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_ENGINE_RUN_CLI_H_
