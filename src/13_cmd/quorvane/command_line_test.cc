/*
 * Checks how an argument list turns into a selected command, option values, a usage error or help.
 * A case builds a CommandLine from the fixed directories of Env(), sends its words through the
 * Parse helper and then reads the result and the accessors. Because the parsed values live in the
 * CommandLine itself, each parse gets a new one, so nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include "13_cmd/quorvane/cli.h"

namespace qv::quorvane {
namespace {

SystemEnv Env() { return {"/d/data", "/d/cache", "/d/state", "/d/state/logs"}; }

// The program name goes in front because argv[0] is not an argument. args is a copy, so the
// insertion leaves the caller's table unchanged.
ParseResult Parse(CommandLine& cli, std::vector<const char*> args) {
  args.insert(args.begin(), "quorvane");
  return cli.Parse(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, SelectsCommandsAndDefaults) {
  struct Case {
    // The words as typed after the program name; an empty list stands for the bare program, whose
    // selection is "".
    std::vector<const char*> args;
    std::string selected;
  } cases[] = {
      {{}, ""},
      {{"--db", "/x"}, ""},
      {{"version"}, "version"},
      {{"user"}, "user ls"},
      {{"user", "new", "bob"}, "user new"},
      {{"engine", "run"}, "engine run"},
      {{"engine", "config"}, "engine config ls"},
      {{"engine", "config", "import", "f.json"}, "engine config import"},
      {{"exchange", "config"}, "exchange config ls"},
      {{"exchange", "config", "rm", "x"}, "exchange config rm"},
      {{"exchange", "identity"}, "exchange identity ls"},
      {{"exchange", "identity", "ls", "-l", "3"}, "exchange identity ls"},
      {{"exchange", "orders", "unknown"}, "exchange orders unknown ls"},
      {{"exchange", "orders", "unknown", "rm", "c0000000000000000000"},
       "exchange orders unknown rm"},
  };
  for (const Case& c : cases) {
    CommandLine cli(buildinfo::Info(), Env());
    ParseResult r = Parse(cli, c.args);
    // ASSERT ends the test at the first case that does not parse, since Selected() would mean
    // little after a failed parse.
    ASSERT_EQ(r.kind, ParseResult::kCommand) << r.Message;
    EXPECT_EQ(cli.Selected(), c.selected);
  }
}

TEST(CommandLine, OptionValues) {
  {
    CommandLine cli(buildinfo::Info(), Env());
    ASSERT_EQ(Parse(cli, {}).kind, ParseResult::kCommand);
    EXPECT_EQ(cli.Shared().DBDir, "/d/data");
    EXPECT_EQ(cli.Shared().RequestTimeout, 2 * kMinute);
    // The path is DBDir with the database's file name added, so it follows --db.
    EXPECT_EQ(cli.Shared().SystemDBPath(), "/d/data/quorvane-system.db");
    EXPECT_EQ(cli.EngineRun().LogPath(), "/d/state/logs/quorvane.log");
    EXPECT_EQ(cli.EngineRun().ConcurrentSymbols, 15u);
    EXPECT_EQ(cli.EngineRun().Port, 8985u);
    // 168 hours are seven days.
    EXPECT_EQ(cli.EngineRun().DBMaxCacheAge, 168 * kHour);
    EXPECT_EQ(cli.EngineRun().DBMaxUnarchivedOrders, 2500u);
  }
  {
    CommandLine cli(buildinfo::Info(), Env());
    // Three v's in one word count up to verbosity 3. -t and --db are shared options given after
    // the command here and must still reach Shared(). The "-" given to -L comes back from
    // LogPath() unchanged instead of being joined to the log directory.
    ASSERT_EQ(Parse(cli, {"engine", "run", "-vvv", "-n", "-L", "-", "-p", "9000",
                          "--db-max-cache-age", "90m", "-t", "5s", "--db", "/y"})
                  .kind,
              ParseResult::kCommand);
    EXPECT_EQ(cli.EngineRun().Verbosity, 3);
    EXPECT_TRUE(cli.EngineRun().Now);
    EXPECT_EQ(cli.EngineRun().LogPath(), "-");
    EXPECT_EQ(cli.EngineRun().Port, 9000u);
    EXPECT_EQ(cli.EngineRun().DBMaxCacheAge, 90 * kMinute);
    EXPECT_EQ(cli.Shared().RequestTimeout, 5 * kSecond);
    EXPECT_EQ(cli.Shared().DBDir, "/y");
  }
  {
    CommandLine cli(buildinfo::Info(), Env());
    // The counted option also takes an explicit number, which sets the level directly.
    ASSERT_EQ(Parse(cli, {"engine", "run", "--verbosity=2"}).kind, ParseResult::kCommand);
    EXPECT_EQ(cli.EngineRun().Verbosity, 2);
  }
  {
    CommandLine cli(buildinfo::Info(), Env());
    // Commas split one value and a repeated option appends, so two options give three permissions
    // in the order typed.
    ASSERT_EQ(Parse(cli, {"user", "new", "bob", "-p", "all-read,users-write", "--permissions",
                          "logs-read"})
                  .kind,
              ParseResult::kCommand);
    EXPECT_EQ(cli.UserNew().Name, "bob");
    EXPECT_EQ(cli.UserNew().Permissions,
              (std::vector<std::string>{"all-read", "users-write", "logs-read"}));
  }
}

TEST(CommandLine, UsageErrorsAndHelp) {
  // --now belongs to `engine run` and is refused without that command. The numeric cases cover a
  // negative and a non-number, and "2 minutes" is not in the form that "5s" and "90m" have.
  for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
           {"--now"},
           {"engine"},
           {"exchange"},
           {"engine", "run", "--port", "-1"},
           {"engine", "run", "--port", "x"},
           {"engine", "run", "-t", "2 minutes"},
           {"exchange", "config", "import", "-i", "short", "f.json"},
           {"engine", "config", "rm"},
           {"user", "ls", "--limit", "-1"},
       }) {
    CommandLine cli(buildinfo::Info(), Env());
    ParseResult r = Parse(cli, args);
    EXPECT_EQ(r.kind, ParseResult::kUsageError) << args[0];
    EXPECT_TRUE(r.Text.starts_with("Usage: quorvane")) << r.Text;
    EXPECT_FALSE(r.Message.empty());
  }
  CommandLine cli(buildinfo::Info(), Env());
  ParseResult r = Parse(cli, {"exchange", "config", "--help"});
  ASSERT_EQ(r.kind, ParseResult::kHelp);
  EXPECT_NE(r.Text.find("Manage exchange configurations."), std::string::npos);
  // Subcommands in their order: export, rm, ls, import.
  auto at = [&](const char* s) { return r.Text.find(s); };
  // A name that is not found gives npos, the largest value, so a missing "export", "rm" or "ls"
  // fails the comparison where it stands on the left.
  EXPECT_LT(at("  export "), at("  rm "));
  EXPECT_LT(at("  rm "), at("  ls "));
  EXPECT_LT(at("  ls "), at("  import "));
}

}  // namespace
}  // namespace qv::quorvane
