/*
 * Carries out the selected command by comparing its words and calling the function that does the
 * work. An empty selection starts the engine with default flags. A command that Writes() lists
 * first takes the database folder's lock, which RunCommand holds until it returns. The
 * configuration commands of both kinds meet in RunConfigCommand, which gets an opened target and
 * the last word of the command.
 */
#include "13_cmd/quorvane/commands.h"

#include <unistd.h>

#include "13_cmd/quorvane/config_cli.h"
#include "13_cmd/quorvane/engine_run_cli.h"
#include "13_cmd/quorvane/folder_lock.h"
#include "13_cmd/quorvane/orders_cli.h"
#include "13_cmd/quorvane/password.h"
#include "13_cmd/quorvane/user_cli.h"

namespace qv::quorvane {
namespace {

// Takes the result of opening, so both callers leave a failed open to be returned here. The target
// is owned by this call and is gone before RunCommand releases the lock.
Error RunConfigCommand(Result<std::unique_ptr<ConfigTarget>> target, std::string_view sub,
                       const CommandLine& cli) {
  if (!target) return target.error();
  Output out;
  if (sub == "import") return ImportConfig(**target, cli.ConfigFile(), out);
  if (sub == "export") return ExportConfig(**target, cli.ConfigFile(), out);
  if (sub == "rm") return RemoveConfig(**target, cli.NameArg(), out);
  // Whatever is not import, export or rm is treated as ls.
  return ListConfigs(**target, cli.List(), out);
}

// Compares the full words, so "engine config rm" matches and "engine config ls" does not. A
// command that is not in the list runs without the lock.
bool Writes(std::string_view cmd) {
  for (std::string_view w : {"user new", "user rm", "engine config import", "engine config rm",
                             "exchange config import", "exchange config rm"}) {
    if (cmd == w) return true;
  }
  return false;
}

// The folder's lock for a command that writes. Beside a running engine the
// command refuses and says why.
Result<std::unique_ptr<FolderLock>> LockForChange(const SharedFlags& shared) {
  auto lock = FolderLock::Take(shared.DBDir, LockRole::kCommand);
  // Success and errors other than a folder in use go back unchanged; only the latter gets the
  // longer explanation.
  if (lock || !lock.error().As<FolderInUseError>()) return lock;
  return Fail(Errorf(
      "{}; a running engine keeps the active configurations and the login sessions in memory and "
      "would not see this change or would write over it: make the change on its dashboard, or "
      "stop it first",
      lock.error().Text()));
}

}  // namespace

Error RunCommand(const CommandLine& cli, const SystemEnv& env, const TrayFactory& tray) {
  const std::string& cmd = cli.Selected();
  const SharedFlags& shared = cli.Shared();
  Output out;
  if (cmd.empty()) {
    // Engine options need a command, so only the log directory has to be filled in. The shared
    // options still apply: `quorvane --db /x` runs on /x.
    EngineRunFlags defaults;
    defaults.LogDir = env.logDir;
    return RunEngine(defaults, shared, env, tray);
  }
  if (cmd == "engine run") return RunEngine(cli.EngineRun(), shared, env, tray);
  // Held until the command has closed its databases.
  std::unique_ptr<FolderLock> lock;
  if (Writes(cmd)) {
    auto taken = LockForChange(shared);
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  if (cmd == "user new") {
    return CreateUser(shared, cli.UserNew(), out, [] { return ReadPassword(STDIN_FILENO); });
  }
  if (cmd == "user rm") return RemoveUser(shared, cli.NameArg(), out);
  if (cmd == "user ls") return ListUsers(shared, cli.List(), out);
  if (cmd == "exchange identity ls") return ListIdentities(shared, cli.List(), out);
  if (cmd == "exchange orders unknown ls") return ListUnknownOrders(shared, out);
  if (cmd == "exchange orders unknown rm") return RemoveUnknownOrder(shared, cli.NameArg(), out);
  if (cmd.starts_with("exchange config ")) {
    // The prefix "exchange config " has 16 characters, so "exchange config rm" leaves "rm". The
    // prefix length and the number must change together.
    return RunConfigCommand(OpenExchangeConfigs(shared, cli.ConfigFile().exchange_identity_id),
                            std::string_view(cmd).substr(16), cli);
  }
  if (cmd.starts_with("engine config ")) {
    // Same cut with the 14 characters of "engine config ".
    return RunConfigCommand(OpenEngineConfigs(shared), std::string_view(cmd).substr(14), cli);
  }
  // "version" would also end here, as no branch above handles it.
  return Errorf("unknown command {}", cmd);
}

}  // namespace qv::quorvane
