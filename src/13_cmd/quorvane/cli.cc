/*
 * Builds the command tree on CLI11 and turns an argument list into filled flag members plus the
 * words of the selected command, or into a text to show. The constructor calls Build, which binds
 * options to members of CommandLine and pairs subcommands with their words in commands_. Parse
 * runs the library's parser, which writes through those bindings, and then takes the first parsed
 * entry of commands_. Several commands share list_, file_ and name_arg_, so what these hold has a
 * meaning only together with selected_.
 */
#include "13_cmd/quorvane/cli.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "01_vocab/base/ids.h"

namespace qv::quorvane {
namespace {

// Help with the subcommands as a tree, and the shared options shown under
// every command.
class TreeFormatter final : public CLI::Formatter {
 public:
  // Puts the page together from the base class's section writers but leaves out its own listing of
  // subcommands, which Tree replaces.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::ostringstream out;
    out << make_description(app) << make_usage(app, name) << make_positionals(app)
        << make_groups(app, mode);
    const CLI::App* root = app;
    while (root->get_parent()) root = root->get_parent();
    // On the root's own page make_groups has already printed these options; a second section would
    // repeat them. --help is filtered out because a subcommand lists its own.
    if (root != app) {
      auto shared = root->get_options(
          [](const CLI::Option* o) { return o->nonpositional() && o->get_name() != "--help"; });
      if (!shared.empty()) out << make_group("Shared options", false, shared);
    }
    std::ostringstream tree;
    // The tree goes to a stream of its own first, so that a command without subcommands gets no
    // empty "Commands:" heading.
    Tree(app, 1, tree);
    if (!tree.str().empty()) out << "\nCommands:\n" << tree.str();
    return out.str();
  }

 private:
  // Writes the subcommands depth first, each level indented by two more spaces: depth 1 gives 2 *
  // 1 - 2 = 0, depth 3 gives 4. On the root's page "engine" thus starts at column 0, "config" at 2
  // and "export" at 4.
  void Tree(const CLI::App* app, int depth, std::ostringstream& out) const {
    for (const CLI::App* sub : app->get_subcommands({})) {
      // CLI11 keeps option groups as nameless subcommands and hides commands whose group is empty.
      // Both are skipped together with whatever lies below them.
      if (sub->get_name().empty() || sub->get_group().empty()) continue;
      CLI::detail::format_help(out, std::string(2 * depth - 2, ' ') + sub->get_name(),
                               sub->get_description(), column_width_);
      Tree(sub, depth + 1, out);
    }
  }
};

// Accepts decimal digits only, so "-1", "+5" and the empty string are refused before the library
// converts the text. The size is not checked here. In a CLI11 validator an empty result means the
// value is accepted, and other text becomes the error message.
CLI::Validator UnsignedCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (s.empty() ||
            !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return "value " + s + " is not an unsigned integer";
        }
        return std::string();
      },
      "");
}

// Checks the form of an id only; whether a record with that id exists is not looked up here.
CLI::Validator IDCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return IsSortableID(s) ? std::string() : "value " + s + " is not a valid id";
      },
      "");
}

// Adds an option whose text ParseDuration converts into *target while the command line is parsed.
// default_text is only shown in the help and never stored: it has to agree with the value *target
// holds beforehand, or the help names a wrong default. A text that does not convert throws a
// ValidationError, which Parse reports as a usage error.
CLI::Option* AddDuration(CLI::App* app, const std::string& names, Duration* target,
                         std::string default_text, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          names,
          [target, names](const std::string& text) {
            auto d = ParseDuration(text);
            if (!d) throw CLI::ValidationError(names, "invalid duration " + text);
            *target = *d;
          },
          help)
      ->default_str(std::move(default_text))
      ->type_name("DURATION");
}

// Binds *target directly. capture_default_str reads its value at this moment for the help, so the
// default must be in place before the call.
CLI::Option* AddUnsigned(CLI::App* app, const std::string& names, uint64_t* target,
                         const std::string& help) {
  return app->add_option(names, *target, help)
      ->check(UnsignedCheck())
      ->capture_default_str()
      ->type_name("UINT");
}

}  // namespace

// Joined at each call, so the path follows a directory given with -d once Parse has run.
std::string SharedFlags::SystemDBPath() const {
  return (std::filesystem::path(DBDir) / kSystemDBFile).string();
}

std::string SharedFlags::MarketDBPath() const {
  return (std::filesystem::path(DBDir) / kMarketDBFile).string();
}

std::string EngineRunFlags::LogPath() const {
  // A dash is passed through unchanged as the mark for console logging; joined with the file name
  // it would turn into a directory called "-".
  if (LogDir == "-") return "-";
  return (std::filesystem::path(LogDir) / kLogFile).string();
}

// The options keep pointers to members of this object, so it must stay at the same address for as
// long as app_ is used.
CommandLine::CommandLine(const buildinfo::BuildInfo& info, const SystemEnv& env)
    : app_("", info.Name) {
  Build(env);
}

// Adds the same four commands under "engine" and "exchange"; the parent's name begins the recorded
// words, as in "engine config export". With exchange set, import also takes an identity id. The
// container is returned so that Build can record its bare form after the leaves.
CLI::App* CommandLine::AddConfigCommands(CLI::App* parent, bool exchange) {
  const std::string words = parent->get_name() + " config";
  CLI::App* config = parent->add_subcommand(
      "config", exchange ? "Manage exchange configurations." : "Manage engine configurations.");
  // Zero subcommands are allowed because the bare container stands for its "ls".
  config->require_subcommand(0, 1);

  CLI::App* exp = config->add_subcommand("export", "Export an existing configuration.");
  // Export and import, for both kinds of configuration, write to the same file_. They cannot
  // collide, since the limits on subcommands let one leaf through per command line.
  exp->add_option("-n,--name", file_.Name,
                  "Specify the name of the configuration to export. If not specified, the target "
                  "file's name is used.")
      ->type_name("config-name");
  exp->add_option("file", file_.file,
                  "The path to a file to which the configuration data is written. The file "
                  "extension determines the format of the configuration (json, yaml/yml, toml).")
      ->required();
  commands_.emplace_back(exp, words + " export");

  CLI::App* rm = config->add_subcommand("rm", "Remove an existing configuration.");
  // name_arg_ is also the target of "user rm" and "exchange orders unknown rm"; selected_ tells
  // what the text names.
  rm->add_option("name", name_arg_, "The name of the configuration to remove.")->required();
  commands_.emplace_back(rm, words + " rm");

  CLI::App* ls = config->add_subcommand(
      "ls", "List all existing configurations sorted by their usage timestamps.");
  AddUnsigned(ls, "-p,--page", &list_.Page, "Specify which configuration page to display.");
  AddUnsigned(ls, "-l,--limit", &list_.Limit, "Set the limit of configurations per page.");
  commands_.emplace_back(ls, words + " ls");

  CLI::App* imp = config->add_subcommand("import", "Import a new configuration.");
  imp->add_option("-n,--name", file_.Name,
                  "Specify the name of the configuration to import. If not specified, the target "
                  "file's name is used.")
      ->type_name("config-name");
  if (exchange) {
    imp->add_option("-i,--exchange-identity-id", file_.exchange_identity_id,
                    "Set the exchange identity ID of the new configuration.")
        ->check(IDCheck())
        ->type_name("id123");
  }
  imp->add_option("file", file_.file,
                  "The path to a file from which the configuration data is loaded. The file "
                  "extension determines the format of the configuration (json, yaml/yml, toml).")
      ->required();
  commands_.emplace_back(imp, words + " import");
  return config;
}

// Declares the whole tree. A new command needs an entry in commands_, or Parse accepts it and
// leaves selected_ empty. A new container with an optional subcommand needs one too, placed after
// its leaves.
void CommandLine::Build(const SystemEnv& env) {
  app_.formatter(std::make_shared<TreeFormatter>());
  // The program name alone is accepted as well; selected_ is then empty after Parse.
  app_.require_subcommand(0, 1);

  // Both directories are set before their options are added, because the help captures a default
  // when the option is declared.
  shared_.DBDir = env.userDataDir;
  run_.LogDir = env.logDir;
  app_.add_option("-d,--db", shared_.DBDir,
                  "Set the location of the local database files. It must be a directory.")
      ->capture_default_str()
      ->type_name("DIR");
  AddDuration(&app_, "-t,--request-timeout", &shared_.RequestTimeout, "2m",
              "Set the maximum duration of HTTP requests.");

  CLI::App* version = app_.add_subcommand("version", "Print version information.");
  commands_.emplace_back(version, "version");

  CLI::App* user = app_.add_subcommand("user", "");
  user->require_subcommand(0, 1);
  CLI::App* user_new = user->add_subcommand("new", "Create a new user.");
  user_new->add_option("name", user_new_.Name, "The name of the new user.")->required();
  // The delimiter splits a single argument, so "-p a,b" yields two permissions.
  user_new
      ->add_option("-p,--permissions", user_new_.Permissions,
                   "Set the permissions of the new user.")
      ->delimiter(',')
      ->type_name("PERMISSION,...");
  commands_.emplace_back(user_new, "user new");
  CLI::App* user_rm = user->add_subcommand("rm", "Remove an existing user.");
  user_rm->add_option("name", name_arg_, "The name of the user to remove.")->required();
  commands_.emplace_back(user_rm, "user rm");
  CLI::App* user_ls =
      user->add_subcommand("ls", "List all existing users sorted by their creation timestamps.");
  AddUnsigned(user_ls, "-p,--page", &list_.Page, "Specify which user page to display.");
  AddUnsigned(user_ls, "-l,--limit", &list_.Limit, "Set the limit of users per page.");
  commands_.emplace_back(user_ls, "user ls");

  CLI::App* engine = app_.add_subcommand("engine", "");
  // Exactly one subcommand is required: "engine" alone is a usage error and therefore has no entry
  // among the containers below.
  engine->require_subcommand(1);
  CLI::App* run = engine->add_subcommand("run", "Start the processing engine.");
  run->add_option("--engine-config", run_.EngineConfig,
                  "Specify the name of the engine configuration to use. If not specified, the last "
                  "used/created configuration is used.")
      ->type_name("engine-config-name");
  run->add_option("--exchange-config", run_.ExchangeConfig,
                  "Specify the name of the exchange configuration to use. If not specified, the "
                  "last used/created configuration is used.")
      ->type_name("exchange-config-name");
  run->add_flag("-n,--now", run_.Now,
                "Start the engine without waiting for a remote start command.");
  run->add_flag("-P,--pretty", run_.Pretty, "Enable clean, human-friendly, non-JSON logging.");
  run->add_flag("--no-browser", run_.NoBrowser, "Disable automatic opening of the web dashboard.");
  AddUnsigned(run, "--concurrent-symbols", &run_.ConcurrentSymbols,
              "Specify the number of symbol processes to keep active during a cycle's execution.");
  // A flag bound to a number counts its repeats, so -vv and -v -v both give 2.
  run->add_flag(
      "-v,--verbosity", run_.Verbosity,
      "Set the log verbosity level. 0 (default) - errors, 1 (-v) - everything in the base "
      "level plus warnings, 2 (-vv) - everything in the first level plus general "
      "information, 3 (-vvv) everything in the second level plus debug information.");
  run->add_option("-L,--log", run_.LogDir,
                  "Set the location of the log files. It must be a directory. A dash (-) can be "
                  "used to allow logging to the standard output (console).")
      ->capture_default_str()
      ->type_name("DIR");
  AddUnsigned(run, "-p,--port", &run_.Port,
              "Specify the port that should be used by the remote access server.");
  run->add_option("--host", run_.host,
                  "Set the address the remote access server listens on. The default keeps it to "
                  "this machine; 0.0.0.0 opens it to every network interface, where logins travel "
                  "in the clear unless a reverse proxy with HTTPS is in front (see --secure).")
      ->capture_default_str()
      ->type_name("ADDRESS");
  run->add_option("--allowed-host", run_.allowed_hosts,
                  "Name a further host the remote access server answers to, such as the name a "
                  "reverse proxy passes on in the Host header. Requests for other hosts are "
                  "refused. Repeat it or separate names with commas.")
      ->delimiter(',')
      ->type_name("HOST");
  run->add_flag("--secure", run_.Secure,
                "Notify the engine that a reverse proxy with a secure connection (HTTPS) is being "
                "used.");
  run->add_flag("-m,--metrics", run_.Metrics,
                "Enable the metrics endpoint. The server exposes metrics in Prometheus format. The "
                "metrics are disabled by default.");
  AddUnsigned(run, "--db-max-cycles", &run_.DBMaxCycles,
              "Specify how many completed cycles should be retained in the database.");
  AddUnsigned(run, "--db-max-unarchived-orders", &run_.DBMaxUnarchivedOrders,
              "Specify how many unarchived orders per exchange identity should be retained in the "
              "database.");
  AddUnsigned(run, "--db-max-logs", &run_.DBMaxLogs,
              "Specify how many log events should be retained in the database.");
  AddDuration(run, "--db-max-cache-age", &run_.DBMaxCacheAge, "168h",
              "Specify how much time has to pass before old exchange cache entries are deleted.");
  commands_.emplace_back(run, "engine run");
  CLI::App* engine_config = AddConfigCommands(engine, false);

  CLI::App* exchange = app_.add_subcommand("exchange", "");
  exchange->require_subcommand(1);
  CLI::App* exchange_config = AddConfigCommands(exchange, true);
  CLI::App* identity = exchange->add_subcommand("identity", "Manage exchange identities.");
  identity->require_subcommand(0, 1);
  CLI::App* identity_ls = identity->add_subcommand(
      "ls", "List all existing exchange identities sorted by their creation timestamps.");
  AddUnsigned(identity_ls, "-p,--page", &list_.Page,
              "Specify which exchange identity page to display.");
  AddUnsigned(identity_ls, "-l,--limit", &list_.Limit,
              "Set the limit of exchange identities per page.");
  commands_.emplace_back(identity_ls, "exchange identity ls");
  CLI::App* orders = exchange->add_subcommand("orders", "Manage tracked exchange orders.");
  orders->require_subcommand(1);
  CLI::App* unknown =
      orders->add_subcommand("unknown", "Manage the placements whose outcome is unknown.");
  unknown->require_subcommand(0, 1);
  CLI::App* unknown_ls =
      unknown->add_subcommand("ls", "List the placements whose outcome is unknown, oldest first.");
  commands_.emplace_back(unknown_ls, "exchange orders unknown ls");
  CLI::App* unknown_rm =
      unknown->add_subcommand("rm", "Dismiss a placement of unknown outcome as never placed.");
  // The id lands in name_arg_ like the names of the other "rm" commands, but has to pass IDCheck
  // first.
  unknown_rm->add_option("id", name_arg_, "The ID of the placement to dismiss.")
      ->check(IDCheck())
      ->required();
  commands_.emplace_back(unknown_rm, "exchange orders unknown rm");

  // Containers run their "ls" when given alone; checked after the leaves.
  commands_.emplace_back(user, "user ls");
  // The paging options belong to the "ls" leaves, so a bare container lists with the values list_
  // started with.
  commands_.emplace_back(engine_config, "engine config ls");
  commands_.emplace_back(exchange_config, "exchange config ls");
  commands_.emplace_back(identity, "exchange identity ls");
  commands_.emplace_back(unknown, "exchange orders unknown ls");

  // The shared options are taken anywhere after the program name.
  std::vector<CLI::App*> pending = app_.get_subcommands({});
  // Walks the tree with an explicit stack, after the last command was added so that none is
  // missed. Each level needs the setting: in "engine run -d x" the option passes from run to
  // engine and from there to the root, and a level without it would stop the search.
  while (!pending.empty()) {
    CLI::App* sub = pending.back();
    pending.pop_back();
    sub->fallthrough();
    for (CLI::App* s : sub->get_subcommands({})) pending.push_back(s);
  }
}

// Returns a default ParseResult when the command line is accepted. Help and errors return early
// and leave selected_ as it was, so callers must look at the result before using the selected
// command.
ParseResult CommandLine::Parse(int argc, const char* const* argv) {
  // In CLI11 CallForHelp is itself a kind of ParseError, so its handler has to come first; the
  // other way round, --help would end as a usage error.
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the deepest command named.
    const CLI::App* at = &app_;
    // Goes down one parsed subcommand per round until none is left. The marks survive the
    // exception: for "engine run --help" the walk goes from the root to engine and then to run.
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (const CLI::App* sub : at->get_subcommands({})) {
        if (sub->parsed()) {
          at = sub;
          deeper = true;
          break;
        }
      }
    }
    std::string name = app_.get_name();
    std::vector<std::string> words;
    // The climb from the leaf collects the words backwards, "run" before "engine", and the next
    // loop reverses them. The formatter is then called directly with the full path, which the
    // usage line shows.
    for (const CLI::App* a = at; a != &app_; a = a->get_parent()) words.push_back(a->get_name());
    for (auto it = words.rbegin(); it != words.rend(); ++it) name += " " + *it;
    return {ParseResult::kHelp,
            app_.get_formatter()->make_help(at, name, CLI::AppFormatMode::Normal), ""};
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = &app_;
    std::string name = app_.get_name();
    // The same descent as for help, except that the name grows on the way down. After a mistake in
    // "engine run", the usage shown is that of run and not of the root.
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (const CLI::App* sub : at->get_subcommands({})) {
        if (sub->parsed()) {
          at = sub;
          name += " " + sub->get_name();
          deeper = true;
          break;
        }
      }
    }
    // The app hands out its formatter as the library's base type, which has no make_usage, hence
    // the cast. It succeeds with the TreeFormatter that Build installs; the plain usage line
    // covers a formatter of another kind.
    auto* formatter = dynamic_cast<CLI::Formatter*>(app_.get_formatter().get());
    std::string usage = formatter ? formatter->make_usage(at, name) : "Usage: " + name + "\n";
    usage += "Run \"" + name + " --help\" for more information.\n";
    return {ParseResult::kUsageError, usage, e.what()};
  }
  // Cleared first, so that a second Parse without a command does not keep the selection of the one
  // before.
  selected_.clear();
  // A parent counts as parsed along with its child, so the order of commands_ decides. For "user
  // rm bob" both user and rm are parsed; the leaf was recorded earlier and gives "user rm". For
  // "user" alone only the container's entry matches and gives "user ls".
  for (const auto& [app, words] : commands_) {
    if (app->parsed()) {
      selected_ = words;
      break;
    }
  }
  return {};
}

}  // namespace qv::quorvane
