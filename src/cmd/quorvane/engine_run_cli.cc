/*
 * Refuses every engine run with a fixed error, whatever flags arrive.
 */
#include "cmd/quorvane/engine_run_cli.h"

namespace qv::quorvane {

Error RunEngine(const EngineRunFlags&, const SharedFlags&, const SystemEnv&) {
  return NewError("the engine cannot run yet");
}

}  // namespace qv::quorvane
