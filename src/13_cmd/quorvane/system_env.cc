/*
 * Chooses the data, cache, state and logs directories and creates the missing ones. NewSystemEnv
 * builds the paths beside the executable or, through BaseDir, from the environment, and then
 * passes each to MakeDirs. The first error ends the work, and directories made before it stay. The
 * environment and the executable's path come through SystemEnvSource, so a caller can replace
 * both; the password entry is read straight from the system.
 */
#include "13_cmd/quorvane/system_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qv::quorvane {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// $name when it holds an absolute path, else $HOME joined with fallback.
Result<fs::path> BaseDir(const SystemEnvSource& src, const char* name, const char* fallback) {
  std::string value = src.getenv(name);
  if (!value.empty() && fs::path(value).is_absolute()) return fs::path(value);
  std::string home = src.getenv("HOME");
  if (home.empty()) {
    // A service started without HOME still has a password entry.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, hence the fixed size as a fallback.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // checked. pw_dir points into buf and must be copied while buf lives.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty() || !fs::path(home).is_absolute()) {
    return Fail(Errorf("neither ${} nor $HOME is defined", name));
  }
  return fs::path(home) / fallback;
}

}  // namespace

SystemEnvSource ProcessSystemEnvSource() {
  return SystemEnvSource{
      .getenv =
          [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
          },
      .executable = []() -> Result<std::string> {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return Fail(Errorf("cannot locate the executable: {}", ec.message()));
        return p.string();
      },
  };
}

Error MakeDirs(const std::string& dir) {
  fs::path path(dir);
  // Create from the outermost missing component inwards, each with 0700.
  std::vector<fs::path> missing;
  // With only /home/u present, /home/u/a/b collects b and then a; the loop below walks the list
  // backwards, so a exists before b is made.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", p.string(), ENOTDIR);
      break;
    }
    // Only ENOENT means the parent should be tried; a refused access, for one, is returned.
    if (errno != ENOENT) return ErrnoError("mkdir", p.string(), errno);
    missing.push_back(p);
    // The parent of "/" is "/" itself, so without this the loop would never end.
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir", it->string(), errno);
    }
  }
  return Error();
}

Result<SystemEnv> NewSystemEnv(const buildinfo::BuildInfo& info, const SystemEnvSource& source) {
  SystemEnv env;
  if (info.Env == "dev") {
    Result<std::string> exe = source.executable();
    if (!exe) return Fail(exe.error());
    // For /opt/q/prog the base is /opt/q/dev.
    fs::path base = fs::path(*exe).parent_path() / info.Env;
    env.userDataDir = (base / "data").string();
    env.appCacheDir = (base / "cache").string();
    env.appStateDir = (base / "state").string();
    env.logDir = (base / "logs").string();
  } else {
    auto data = BaseDir(source, "XDG_DATA_HOME", ".local/share");
    if (!data) return Fail(data.error());
    auto cache = BaseDir(source, "XDG_CACHE_HOME", ".cache");
    if (!cache) return Fail(cache.error());
    auto state = BaseDir(source, "XDG_STATE_HOME", ".local/state");
    if (!state) return Fail(state.error());
    env.userDataDir = (*data / info.Name).string();
    env.appCacheDir = (*cache / info.Name).string();
    env.appStateDir = (*state / info.Name).string();
    env.logDir = (fs::path(env.appStateDir) / "logs").string();
  }
  for (const std::string* dir :
       {&env.userDataDir, &env.appCacheDir, &env.appStateDir, &env.logDir}) {
    if (Error err = MakeDirs(*dir)) return Fail(err);
  }
  return env;
}

}  // namespace qv::quorvane
