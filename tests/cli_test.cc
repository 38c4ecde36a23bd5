// The quorvane program's entry as a user meets it: help, version, usage
// errors, the per-user directories, and what reaches crash reporting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "04_sql/dbutil/test_util.h"
#include "13_cmd/quorvane/entry.h"
#include "loopback_http.h"
#include "process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProcess;

const std::string kProgram = QV_QUORVANE_BINARY;

class Entry : public ::testing::Test {
 protected:
  // Home and the three XDG directories lie inside the fixture's temporary directory, so a run
  // leaves the caller's own files alone. Data, state and cache differ, which lets the tests tell
  // which of them a path was built from.
  testing::ProcessOptions Opts() const {
    return {.env = {{"HOME", dir_.path()},
                    {"XDG_DATA_HOME", dir_.File("data")},
                    {"XDG_STATE_HOME", dir_.File("state")},
                    {"XDG_CACHE_HOME", dir_.File("cache")}}};
  }
  dbutil::testing::TempDir dir_;
};

TEST_F(Entry, HelpAndVersion) {
  ProcessResult r = RunProcess(kProgram, {"--help"}, Opts());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The commands as a tree, the defaults from the per-user directories.
  EXPECT_NE(r.out.find("Commands:\n  version"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    config "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n      import "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--db DIR=" + dir_.File("data") + "/quorvane"), std::string::npos) << r.out;

  r = RunProcess(kProgram, {"engine", "run", "--help"}, Opts());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--log DIR=" + dir_.File("state") + "/quorvane/logs"), std::string::npos);
  EXPECT_NE(r.out.find("Shared options:"), std::string::npos);
  EXPECT_NE(r.out.find("-t,--request-timeout DURATION=2m"), std::string::npos);

  r = RunProcess(kProgram, {"version"}, Opts());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("quorvane 1.0.4+aurora (")) << r.out;
  // The first newline is also the last character, so the version is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

TEST_F(Entry, UsageErrors) {
  // Unknown options and commands, missing subcommands or arguments, and values that do not parse.
  // The usage shown must be that of the innermost command recognised: "user rm" without a name
  // gets its own usage, while "bogus" falls back to the program's.
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"--now"}, "Usage: quorvane [OPTIONS] [SUBCOMMAND]\n"},
      {{"engine"}, "Usage: quorvane engine [OPTIONS] SUBCOMMAND\n"},
      {{"exchange"}, "Usage: quorvane exchange [OPTIONS] SUBCOMMAND\n"},
      {{"engine", "run", "--concurrent-symbols", "-2"}, "Usage: quorvane engine run [OPTIONS]\n"},
      {{"engine", "run", "--db-max-cache-age", "1week"}, "Usage: quorvane engine run [OPTIONS]\n"},
      {{"user", "rm"}, "Usage: quorvane user rm [OPTIONS] name\n"},
      {{"bogus"}, "Usage: quorvane [OPTIONS] [SUBCOMMAND]\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(kProgram, c.args, Opts());
    EXPECT_EQ(r.status, 1) << c.args[0];
    // The usage goes to standard output and the error, a single line, to standard error, so the
    // two streams are checked apart.
    EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
    EXPECT_TRUE(r.out.ends_with("more information.\n\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("quorvane: error: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST_F(Entry, DirectoriesAreMadeForTheOwnerOnly) {
  ProcessResult r = RunProcess(kProgram, {"user", "ls"}, Opts());
  // The checks below look at what this command left on disk, so they make sense only if it
  // succeeded.
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& d :
       {dir_.File("data") + "/quorvane", dir_.File("cache") + "/quorvane",
        dir_.File("state") + "/quorvane", dir_.File("state") + "/quorvane/logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // st_mode also carries the file type; the mask leaves the permission bits, and 0700 gives
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // The databases went to the data directory.
  EXPECT_TRUE(fs::exists(dir_.File("data") + "/quorvane/quorvane-system.db"));
  EXPECT_TRUE(fs::exists(dir_.File("data") + "/quorvane/quorvane-market.db"));

  // A directory that cannot be made: standard error, status 1, nothing run.
  std::ofstream(dir_.File("blocked")) << "x";
  auto opts = Opts();
  // A regular file now sits where the state directory should be, so no directory can be made
  // beneath it.
  opts.env["XDG_STATE_HOME"] = dir_.File("blocked");
  r = RunProcess(kProgram, {"version"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quorvane: error: system environment error: mkdir ")) << r.err;
}

// Runs the entry in this process with crash reports going to server.
int RunEntry(std::vector<const char*> args, testing::LoopbackServer& server,
             std::function<void()> before, const std::string& home) {
  quorvane::EntryOptions opts;
  crash::ClientOptions c;
  c.address = server.URL("/api/1/store/");
  // The transport is built from the address, which therefore has to be set first.
  c.transport = std::make_shared<testing::LoopbackTransport>(c.address);
  c.release = "1.0.4";
  c.environment = "prod";
  opts.crash = c;
  opts.before_command = std::move(before);
  // Only HOME has a value here and other names read as empty, so XDG variables set where the tests
  // run do not come through this lookup.
  opts.env.getenv = [home](const char* name) {
    if (std::string_view(name) == "HOME") return home;
    return std::string();
  };
  // Callers pass the arguments alone; the program name takes the first place, as in a real argv.
  args.insert(args.begin(), "quorvane");
  return quorvane::Main(static_cast<int>(args.size()), args.data(), opts);
}

TEST_F(Entry, AFaultReachingTheEntryIsReported) {
  testing::LoopbackServer server;
  ::testing::internal::CaptureStderr();
  // The hook throws in place of a command failing in the ordinary way, so the exception has to be
  // caught by the entry itself.
  int status = RunEntry(
      {"user", "ls"}, server, [] { throw std::runtime_error("boom"); }, dir_.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // The user gets a general message; the exception's own text, "boom", appears only in the report.
  EXPECT_EQ(err, "quorvane: error: critical execution error\n");
  // Flushed before the entry returned.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"type\":\"boom\""), std::string::npos) << requests[0].body;

  // A command that only fails sends nothing; `version` sets nothing up.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // No hook this time: the database folder does not exist, which is an ordinary error and not a
  // fault.
  status = RunEntry({"user", "ls", "--db", "/nonexistent/dir"}, server, nullptr, dir_.path());
  ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("quorvane: error: ")) << err;
  // The server's list still holds the report from the first run, so a count of one means that this
  // run added none.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace qv
