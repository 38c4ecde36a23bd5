// The management commands as a user runs them: the quorvane program on real
// database files in a temporary folder, its output and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "01_vocab/base/context.h"
#include "01_vocab/base/ids.h"
#include "04_sql/dbutil/test_util.h"
#include "08_storage/systemdb/systemdb.h"
#include "process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProcess;
using namespace std::chrono_literals;

// The path of the program under test comes from a macro set by the build.
const std::string kProgram = QV_QUORVANE_BINARY;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary folder with an empty database directory inside, and runs the
// program against it as a separate process. State passes from one command to the next only through
// files, as it would for a user.
class Manage : public ::testing::Test {
 protected:
  Manage() {
    db_ = dir_.File("db");
    fs::create_directory(db_);
  }

  // Points the home and XDG directories into the temporary folder, so the program finds no
  // settings of the person running the tests and leaves nothing behind in their home.
  testing::ProcessOptions Opts() const {
    return {.env = {{"HOME", dir_.path()},
                    {"XDG_DATA_HOME", dir_.File("data")},
                    {"XDG_STATE_HOME", dir_.File("state")},
                    {"XDG_CACHE_HOME", dir_.File("cache")}}};
  }
  ProcessResult Run(std::vector<std::string> args) const {
    // The option goes in front of the command: {"user", "ls"} becomes --db, the directory, user,
    // ls.
    args.insert(args.begin(), {"--db", db_});
    return RunProcess(kProgram, args, Opts());
  }
  std::string File(const std::string& name, const std::string& content) const {
    std::string path = dir_.File(name.c_str());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program is given the path.
    std::ofstream(path) << content;
    return path;
  }
  // A user created on the terminal with the given password and options.
  ProcessResult NewUser(const std::string& name, const std::string& password,
                        std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--db", db_, "user", "new", name};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::TerminalProcess p(kProgram, args, Opts());
    EXPECT_TRUE(p.WaitForOutput("Enter a password (leave it empty to generate one): ", 20s));
    // The prompt alone is not enough: typing before the terminal has stopped echoing would put the
    // password into the output, which UsersOnTheTerminal checks for.
    EXPECT_TRUE(p.WaitForEchoOff(20s));
    p.Type(password + "\n");
    // An empty answer asks for a generated password, and then there is no second prompt to wait
    // for.
    if (!password.empty()) {
      EXPECT_TRUE(p.WaitForOutput("Enter the same password again: ", 20s));
      EXPECT_TRUE(p.WaitForEchoOff(20s));
      p.Type(password + "\n");
    }
    return Plain(p.Wait());
  }
  // Terminal output with the terminal's line ends ("\r\n") made plain again.
  static ProcessResult Plain(ProcessResult r) {
    // Erases just the "\r" of each pair. The program's own "\n\r" arrives from the terminal as
    // "\r\n\r" and so becomes "\n\r" again, which lets terminal and piped output be compared with
    // the same texts.
    for (std::size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
    return r;
  }

  dbutil::testing::TempDir dir_;
  std::string db_;
};

constexpr char kPaper[] =
    R"({"type": "paper", "cash": {"asset": "USDT", "quantity": "1000"},
        "source": {"type": "__placeholder__"}})";

// Follows one configuration through import, listing, export, a second import and removal, with the
// failures of each step in between. The commands build on one another: the exported file is the
// input of the later imports, so the order matters.
TEST_F(Manage, ExchangeConfigurationsRoundTrip) {
  std::string file = File("paper.json", kPaper);
  ProcessResult r = Run({"exchange", "config", "import", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The \"paper\" exchange configuration has been imported.\n\r");

  // A second one under an explicit name, on the identity of the first.
  r = Run({"exchange", "identity", "ls"});
  ASSERT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("- paper - ([a-z]+-[a-z]+):\n\r"))) << r.out;
  // regex_match has to cover the whole output, so this also proves that the page holds a single
  // identity and nothing else. The codename and the time differ from run to run and are matched by
  // shape only.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("Displaying page 1 out of 1\\.\n\r---------------------\n- paper - "
                 "[a-z]+-[a-z]+:\n\r  - Created at: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\n\r")))
      << r.out;

  r = Run({"exchange", "config", "ls"});
  EXPECT_EQ(r.status, 0);
  // In this regex dialect a dot does not match line ends, so each ".*" stays within its own line
  // and the three times must appear in this order.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("Displaying page 1 out of 1\\.\n\r---------------------\n- paper:\n\r"
                 "  - Created at: .* UTC\n\r  - Updated at: .* UTC\n\r  - Used at: .* UTC\n\r")))
      << r.out;

  // Export: the stored scheme with the running build, only for the owner.
  std::string out = dir_.File("out.yaml");
  r = Run({"exchange", "config", "export", "--name", "paper", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The \"paper\" exchange configuration has been exported.\n\r");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string exported = Slurp(out);
  EXPECT_NE(exported.find("type: paper"), std::string::npos) << exported;
  EXPECT_NE(exported.find("build_info:"), std::string::npos) << exported;

  // A failed export (no such configuration) leaves the earlier file alone.
  r = Run({"exchange", "config", "export", "--name", "missing", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"missing\" exchange configuration cannot be exported: not found\n\r");
  EXPECT_EQ(r.err, "");
  // Comparing the full content shows that the failed command neither truncated nor replaced the
  // file.
  EXPECT_EQ(Slurp(out), exported);

  // The exported file imports again (YAML), under a new name.
  r = Run({"exchange", "config", "import", "-n", "again", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The \"again\" exchange configuration has been imported.\n\r");
  // Taken names and bad files fail with their reason, under the name tried.
  r = Run({"exchange", "config", "import", "-n", "again", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "The \"again\" exchange configuration cannot be imported: name is already in use\n\r");
  // The content is the same JSON that was imported above, so only the ".txt" ending can be the
  // reason for the refusal. The message uses "notes", the file name without its ending, since no
  // name was given.
  std::string txt = File("notes.txt", kPaper);
  r = Run({"exchange", "config", "import", txt});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "The \"notes\" exchange configuration cannot be imported: invalid file type\n\r");

  r = Run({"exchange", "config", "rm", "again"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "The \"again\" exchange configuration has been removed.\n\r");
  // Removing the same name twice shows that the first removal took effect and that a missing name
  // is an error with status 1, not a silent success.
  r = Run({"exchange", "config", "rm", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"again\" exchange configuration cannot be removed: not found\n\r");
}

// The default exec list refers to the strategy by its key, "dip", so the two must be changed
// together. The "10s" cooldown is searched for and replaced by the test below.
constexpr char kStrategies[] = R"(engine:
  cycle:
    cooldown: 10s
  symbol:
    lineup:
      BTC_USDT: true
    default:
      exec: [dip]
strategies:
  dip:
    candle_interval: 1min
    tools:
      - type: placeholder
        permit: true
    outcomes:
      - type: placeholder
)";

TEST_F(Manage, EngineConfigurationsRoundTrip) {
  // The name comes from the file: "strategies".
  ProcessResult r = Run({"engine", "config", "import", File("strategies.yaml", kStrategies)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The \"strategies\" engine configuration has been imported.\n\r");
  // Without a further word, "engine config" prints the list, as "ls" does.
  r = Run({"engine", "config"});
  EXPECT_TRUE(
      r.out.starts_with("Displaying page 1 out of 1.\n\r---------------------\n- "
                        "strategies:\n\r  - Created at: "))
      << r.out;

  std::string out = dir_.File("strategies.toml");
  // No name is passed here; the file is called after the stored configuration, and the message
  // confirms which one was written.
  r = Run({"engine", "config", "export", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The \"strategies\" engine configuration has been exported.\n\r");
  const std::string toml = Slurp(out);
  // The import was YAML, so a TOML table header shows that the ending of the output file decides
  // the format. The import that follows proves the result can be read back.
  EXPECT_NE(toml.find("[strategies.dip]"), std::string::npos) << toml;
  r = Run({"engine", "config", "import", "-n", "copy", out});
  EXPECT_EQ(r.status, 0) << r.out;

  // A refused scheme says which field is wrong.
  std::string bad = kStrategies;
  // Works on a copy of the text. The first "10s" is the cooldown, and replacing its three
  // characters with "-1s" gives a negative duration in an otherwise valid file.
  bad.replace(bad.find("10s"), 3, "-1s");
  r = Run({"engine", "config", "import", File("bad.yaml", bad)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "The \"bad\" engine configuration cannot be imported: invalid scheme "
            "{\"scheme_errors\":{\"engine\":{\"cycle\":{\"cooldown\":\"must be no less than "
            "1\"}}}}\n\r");

  r = Run({"engine", "config", "rm", "copy"});
  EXPECT_EQ(r.out, "The \"copy\" engine configuration has been removed.\n\r");
  r = Run({"engine", "config", "rm", "copy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"copy\" engine configuration cannot be removed: not found\n\r");
  // "strategies" is still stored at this point, so the message reports an empty third page rather
  // than an empty database. It still counts as a normal answer, not as a refusal.
  r = Run({"engine", "config", "ls", "-p", "3"});
  EXPECT_EQ(r.out, "No existing engine configurations have been found.\n");
}

// Checks that the -i option places a new configuration on an existing identity instead of creating
// another one. The file is TOML here, so this format is also covered as a hand-written input.
TEST_F(Manage, ImportOntoAnIdentity) {
  std::string file = File("paper.toml",
                          "type = \"paper\"\n[cash]\nasset = \"USDT\"\nquantity = \"5\"\n"
                          "[source]\ntype = \"__placeholder__\"\n");
  ASSERT_EQ(Run({"exchange", "config", "import", file}).status, 0);
  ProcessResult r = Run({"exchange", "identity", "ls"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("- paper - ([a-z]+-[a-z]+):")));
  // The match refers to positions inside r.out, so the text must be copied out before r is
  // assigned again below.
  const std::string codename = m[1];

  // The id is not printed by any command: read it from the database.
  systemdb::Options o;
  // This is the file the program itself creates in the directory given with --db.
  o.LocalFile = (fs::path(db_) / "quorvane-system.db").string();
  auto db = systemdb::New(o);
  ASSERT_TRUE(db) << db.error().Text();
  httpserver::Query q;
  q.Limit = 10;
  q.Page = 1;
  auto page = (*db)->FetchManyExchangeIdentities(Context(), q);
  ASSERT_TRUE(page);
  // A single import must have led to a single identity, which makes the first entry the right one
  // to take the id from.
  ASSERT_EQ(page->identities.size(), 1u);
  const std::string id = page->identities[0].ID;
  // Closed before the program runs again, so that the test process does not keep the file open
  // alongside it.
  ASSERT_FALSE((*db)->Close());

  r = Run({"exchange", "config", "import", "-n", "second", "-i", id, file});
  EXPECT_EQ(r.status, 0) << r.out;
  r = Run({"exchange", "identity", "ls"});
  // The first and last separator being at the same place means there is only one, so the second
  // import added no identity. Two failed searches would compare equal as well; the codename check
  // that follows rules out an empty list.
  EXPECT_EQ(r.out.find("---------------------"), r.out.rfind("---------------------")) << r.out;
  EXPECT_NE(r.out.find(codename), std::string::npos);

  // An id of the right form that names no identity fails the import.
  r = Run({"exchange", "config", "import", "-n", "third", "-i", NewSortableID(), file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"third\" exchange configuration cannot be imported: not found\n\r");
  // One of the wrong form is a usage error.
  r = Run({"exchange", "config", "import", "-i", "nope", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvane: error: "), std::string::npos);
}

TEST_F(Manage, ListsPageAndRefuseBadQueries) {
  // Limits and pages count from 1: a zero is refused with status 1, while a page past the end is a
  // valid query with an empty answer and status 0. The cases only read, so they can share one
  // database in any order.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"user", "ls", "-l", "0"}, 1, "Existing users cannot be retrieved: invalid limit\n"},
      {{"user", "ls", "-p", "0"}, 1, "Existing users cannot be retrieved: invalid page\n"},
      {{"user", "ls", "-p", "2"}, 0, "No existing users have been found.\n"},
      {{"exchange", "config", "ls", "--limit", "0"},
       1,
       "Existing exchange configurations cannot be retrieved: invalid limit\n"},
      {{"exchange", "config"}, 0, "No existing exchange configurations have been found.\n"},
      {{"exchange", "identity"}, 0, "No existing exchange identities have been found.\n"},
      {{"exchange", "identity", "ls", "-l", "0"},
       1,
       "Existing exchange identities cannot be retrieved: invalid limit\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    // Each case has at least two words, so both can be used to name the one that failed.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The seeded root user, with all its keywords.
  ProcessResult r = Run({"user"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      r.out.starts_with("Displaying page 1 out of 1.\n\r---------------------\n- admin:\n\r"))
      << r.out;
  // Only the start of the list is compared, so permissions added at its end do not break this
  // check.
  EXPECT_NE(r.out.find("  - Permissions: [\"logs-read\",\"users-read\",\"users-write\","),
            std::string::npos);
}

// Creates users through a real terminal, since the password prompt needs one. The order matters:
// alice, created first, is what makes the later attempt at the same name fail.
TEST_F(Manage, UsersOnTheTerminal) {
  // A typed password: the creation line and nothing else; no echo.
  ProcessResult r = NewUser("alice", "Secret-Pass1", {"-p", "all-read,users-write"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Secret-Pass1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The \"alice\" user has been created.\n\r"), std::string::npos) << r.out;
  // The prompt itself contains "generate one" but not "generated", so this search finds only the
  // line that reveals a generated password.
  EXPECT_EQ(r.out.find("generated"), std::string::npos);

  // An empty answer generates the password and shows it once.
  r = NewUser("bob", "", {"--permissions", "logs-read", "-p", "users-read"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("The generated password: (\\S+)\r?\n")))
      << r.out;
  // Fixes the length of a generated password; its characters are random and cannot be compared.
  EXPECT_EQ(m[1].length(), 22);

  r = Run({"user", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("- alice:\n\r"), std::string::npos);
  // "all-read" is expanded into the single read permissions. They are listed in the program's own
  // order, not as typed: users-write was given last but comes third.
  EXPECT_NE(r.out.find("  - Permissions: [\"logs-read\",\"users-read\",\"users-write\","
                       "\"engine-state-read\",\"engine-configs-read\",\"engine-cycles-read\","
                       "\"exchange-orders-read\",\"exchange-live-data-read\","
                       "\"exchange-configs-read\",\"exchange-identities-read\"]\n\r"),
            std::string::npos)
      << r.out;
  // Bob's two permissions were given through one long and one short option, so this shows that
  // repeated options add up instead of the last one winning.
  EXPECT_NE(r.out.find("  - Permissions: [\"logs-read\",\"users-read\"]\n\r"), std::string::npos);

  // Refusals: each prints its reason, creates nothing and exits with 1.
  struct Case {
    // The expected text is searched for within the output, because a terminal run also contains
    // the prompts.
    std::string name, password;
    std::vector<std::string> extra;
    std::string said;
  } cases[] = {
      {"carol",
       "Secret-Pass1",
       {"-p", "all,bogus"},
       "The permissions are invalid: invalid permission\n"},
      {"carol", "Secret-Pass1", {}, "The \"carol\" user cannot be created: invalid permission\n\r"},
      {"carol",
       "short",
       {"-p", "all"},
       "The \"carol\" user cannot be created: invalid password\n\r"},
      {"c a",
       "Secret-Pass1",
       {"-p", "all"},
       "The \"c a\" user cannot be created: invalid name\n\r"},
      {"alice",
       "Secret-Pass1",
       {"-p", "all"},
       "The \"alice\" user cannot be created: name is already in use\n\r"},
  };
  for (const Case& c : cases) {
    // NewUser expects both prompts, so even a wrong name or permission is reported only after the
    // password has been typed twice.
    r = NewUser(c.name, c.password, c.extra);
    EXPECT_EQ(r.status, 1) << c.said;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  r = Run({"user", "ls"});
  // Three of the attempts used this name, each with a different mistake, and none may have left a
  // user behind.
  EXPECT_EQ(r.out.find("carol"), std::string::npos);

  // Two different answers.
  {
    testing::TerminalProcess p(kProgram, {"--db", db_, "user", "new", "dave", "-p", "all"}, Opts());
    ASSERT_TRUE(p.WaitForEchoOff(20s));
    p.Type("Secret-Pass1\n");
    // Waiting for the second prompt keeps the second password from being typed while the first one
    // is still being read.
    ASSERT_TRUE(p.WaitForOutput("again: ", 20s));
    ASSERT_TRUE(p.WaitForEchoOff(20s));
    p.Type("Secret-Pass2\n");
    r = Plain(p.Wait());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The passwords do not match.\n"), std::string::npos) << r.out;
  }
  // Not a terminal: no way to read without echo.
  r = RunProcess(kProgram, {"--db", db_, "user", "new", "erin", "-p", "all"},
                 {.env = Opts().env, .stdin_text = "Secret-Pass1\nSecret-Pass1\n"});
  // Both answers are ready on standard input and would match, so the refusal comes from the input
  // not being a terminal. The line break after the prompt is the program's own.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Enter a password (leave it empty to generate one): \nThe password is invalid.\n");
}

// Alternates between the program and direct access to its database: the test adds a session
// itself, lets the command remove the user and then looks for the session again.
TEST_F(Manage, RemovingAUserEndsItsSessions) {
  ASSERT_EQ(NewUser("alice", "Secret-Pass1", {"-p", "all"}).status, 0);
  systemdb::Options o;
  o.LocalFile = (fs::path(db_) / "quorvane-system.db").string();
  // Each use opens the database anew and closes it before the program runs, so the two work on the
  // file in turn and the test reads what the command really stored.
  auto open = [&] {
    auto db = systemdb::New(o);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  };
  // Kept outside the block because the user can no longer be looked up by name once removed, while
  // the sessions are still searched for by this id.
  std::string alice_id;
  {
    auto db = open();
    auto u = db->FetchUserByName(Context(), "alice");
    ASSERT_TRUE(u);
    alice_id = u->ID;
    sessionstore::LoginSession s;
    s.id = std::string(40, 'a');
    s.user_key = alice_id;
    s.created_at = Now();
    // An expiry one hour ahead makes sure that the session, when it is gone later, was ended by
    // the removal and did not simply run out.
    s.expires_at = Now().Add(kHour);
    ASSERT_FALSE(db->SessionStore().Create(Context(), s));
    // Confirms that the session can be found under this key; without it, the empty result after
    // the removal would prove nothing.
    ASSERT_EQ(db->SessionStore().FetchByUserKey(Context(), alice_id)->size(), 1u);
    ASSERT_FALSE(db->Close());
  }

  ProcessResult r = Run({"user", "rm", "alice"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The \"alice\" user has been removed.\n\r");
  {
    auto db = open();
    EXPECT_TRUE(db->SessionStore().FetchByUserKey(Context(), alice_id)->empty());
    ASSERT_FALSE(db->Close());
  }

  r = Run({"user", "rm", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"alice\" user cannot be removed: not found\n\r");
  // "admin" is the user every new database starts with, and it is refused with a reason of its own
  // rather than "not found".
  r = Run({"user", "rm", "admin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The \"admin\" user cannot be removed: default user cannot be deleted\n\r");
  // A name with control characters is shown escaped.
  r = Run({"user", "rm", "x\ny\"z"});
  // The line break and the quote in the name each come out as two characters, a backslash followed
  // by n or by the quote. The message therefore stays on one line and its quoting stays readable.
  EXPECT_EQ(r.out, "The \"x\\ny\\\"z\" user cannot be removed: not found\n\r");
}

TEST_F(Manage, DatabaseDirectoryErrors) {
  std::string file = File("plain", "x");
  // Covers two failures: a path where nothing exists, which the program must not create by itself,
  // and a path that is an ordinary file.
  for (const std::string& dir : {dir_.File("missing"), file}) {
    // Calls RunProcess directly because Run would add the fixture's own --db. It also places the
    // option after the command, and the error must reach the error stream with nothing on the
    // normal output.
    ProcessResult r = RunProcess(kProgram, {"user", "ls", "--db", dir}, Opts());
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("quorvane: error: ")) << r.err;
  }
}

}  // namespace
}  // namespace qv
