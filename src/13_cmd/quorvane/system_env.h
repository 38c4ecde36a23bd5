// The per-user directories of the program: data (the database files),
// cache, state and logs (the log file).
//
// A development build keeps everything beside its executable, under "dev"
// in the executable's folder, so trying a build never touches the user's
// real data. Other builds follow the XDG base directory conventions: the
// data directory is $XDG_DATA_HOME (else ~/.local/share), the cache
// directory $XDG_CACHE_HOME (else ~/.cache), the state directory
// $XDG_STATE_HOME (else ~/.local/state), each followed by the program name;
// a variable that is empty or not an absolute path is ignored, as the
// conventions ask. The logs directory is "logs" in the state directory.
//
// Missing directories are created with mode 0700 (the databases hold
// secrets); directories that exist already are left as they are.
//
// Thread safety: NewSystemEnv reads the environment; call it from the
// process entry before other threads change it.
#ifndef QV_13_CMD_QUORVANE_SYSTEM_ENV_H_
#define QV_13_CMD_QUORVANE_SYSTEM_ENV_H_

#include <functional>
#include <string>

#include "01_vocab/base/error.h"
#include "02_util/buildinfo/buildinfo.h"

namespace qv::quorvane {

struct SystemEnv {
  std::string userDataDir;
  std::string appCacheDir;
  std::string appStateDir;
  std::string logDir;
};

// What the directories are derived from; the defaults read the process's
// environment and /proc/self/exe.
struct SystemEnvSource {
  std::function<std::string(const char* name)> getenv;  // "" when unset
  std::function<Result<std::string>()> executable;      // absolute path of the running program
};
SystemEnvSource ProcessSystemEnvSource();

// The four directories, created; the first failure is returned.
Result<SystemEnv> NewSystemEnv(const buildinfo::BuildInfo& info,
                               const SystemEnvSource& source = ProcessSystemEnvSource());

// Creates dir and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_SYSTEM_ENV_H_
