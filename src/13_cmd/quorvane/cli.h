// The command model of the quorvane program: its commands, options,
// defaults and help texts, and the selected command's runner.
//
//   quorvane [--db DIR] [--request-timeout D]          engine run, all defaults
//   quorvane version
//   quorvane user [new NAME [-p PERMS] | rm NAME | ls [-p N] [-l N]]
//   quorvane engine run [engine options]
//   quorvane engine config [export FILE | rm NAME | ls | import FILE]
//   quorvane exchange config [export FILE | rm NAME | ls | import FILE [-i ID]]
//   quorvane exchange identity [ls]
//   quorvane exchange orders unknown [ls | rm ID]
//
// The shared options (--db, --request-timeout) may be given before or after
// the command. A container command without a subcommand runs its "ls";
// `engine`, `exchange` and `exchange orders` alone are usage errors. Help lists the commands as
// a tree.
//
// Thread safety: a CommandLine belongs to the process entry.
#ifndef QV_13_CMD_QUORVANE_CLI_H_
#define QV_13_CMD_QUORVANE_CLI_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/buildinfo/buildinfo.h"
#include "13_cmd/quorvane/flags.h"
#include "13_cmd/quorvane/system_env.h"

namespace qv::quorvane {

// What Parse found.
struct ParseResult {
  enum Kind {
    kCommand,     // a command to run
    kHelp,        // help was asked for: Text goes to standard output, status 0
    kUsageError,  // Text (short usage) to standard output, Message to standard error, status 1
  } kind = kCommand;
  std::string Text;
  std::string Message;
};

class CommandLine {
 public:
  CommandLine(const buildinfo::BuildInfo& info, const SystemEnv& env);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  ParseResult Parse(int argc, const char* const* argv);

  // The selected command, by its words ("engine run", "user ls",
  // "version"; "" for the default engine run).
  const std::string& Selected() const { return selected_; }

  const SharedFlags& Shared() const { return shared_; }
  const EngineRunFlags& EngineRun() const { return run_; }
  const ListFlags& List() const { return list_; }
  const ConfigFileFlags& ConfigFile() const { return file_; }
  const UserNewFlags& UserNew() const { return user_new_; }
  // The name argument of the rm commands (the id of `exchange orders
  // unknown rm`).
  const std::string& NameArg() const { return name_arg_; }

 private:
  void Build(const SystemEnv& env);
  CLI::App* AddConfigCommands(CLI::App* parent, bool exchange);

  CLI::App app_;
  SharedFlags shared_;
  EngineRunFlags run_;
  ListFlags list_;
  ConfigFileFlags file_;
  UserNewFlags user_new_;
  std::string name_arg_;

  // Leaves and the containers whose default is "ls", by their words.
  std::vector<std::pair<CLI::App*, std::string>> commands_;
  std::string selected_;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_CLI_H_
