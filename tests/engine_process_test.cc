// The trading system as a user runs it: `quorvane engine run --no-browser`
// in temporary directories on a port of its own, configured and started
// over its HTTP API, trading on the paper exchange whose market data comes
// from an exchange of the custom protocol on 127.0.0.1 (the node program
// the dashboard's end-to-end test uses too), stopped by signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "04_sql/dbutil/test_util.h"
#include "05_http/httpclient/client.h"
#include "engine_api.h"
#include "loopback_http.h"
#include "process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Api;
using testing::Child;
using testing::kPassword;
using testing::ProcessResult;
using testing::Reply;

const std::string kProgram = QV_QUORVANE_BINARY;
const std::string kSourceDir = QV_SOURCE_DIR_PATH;
class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The outside exchange: prints its port once it listens.
    exchange_ = std::make_unique<Child>(
        "/usr/bin/env",
        std::vector<std::string>{"node", kSourceDir + "/tests/dashboard/fake_exchange.js"});
    ASSERT_TRUE(exchange_->WaitForOutput("\n", 20000ms)) << "the exchange did not start";
    exchange_url_ =
        "http://127.0.0.1:" + exchange_->Output().substr(0, exchange_->Output().find('\n'));
  }

  testing::ProcessOptions Opts() const {
    testing::ProcessOptions opts{.env = {{"HOME", dir_.path()},
                                         {"XDG_DATA_HOME", dir_.File("data")},
                                         {"XDG_STATE_HOME", dir_.File("state")},
                                         {"XDG_CACHE_HOME", dir_.File("cache")},
                                         {"QUORVANE_INITIAL_ROOT_PASSWORD", kPassword}}};
    opts.env.insert(env_.begin(), env_.end());
    return opts;
  }
  // Starts the engine; its address, or "" when it printed none.
  std::string Start(std::unique_ptr<Child>& child, std::vector<std::string> extra = {},
                    bool browser = false) {
    std::vector<std::string> args = {"engine", "run", "--port", "0", "--db", dir_.path(), "-vv"};
    if (!browser) args.push_back("--no-browser");
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(kProgram, args, Opts());
    if (!child->WaitForOutput("Stop the engine with Ctrl-C.\n", 30000ms)) return "";
    std::smatch m;
    const std::string& out = child->Output();
    if (!std::regex_search(out, m, std::regex("http://localhost:(\\d+)"))) return "";
    return "http://127.0.0.1:" + m[1].str();
  }
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (pred()) return true;
    }
    return pred();
  }
  std::string LogText() const {
    std::ifstream in(dir_.File("state") + "/quorvane/logs/quorvane.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Activates a paper exchange over the outside one and an engine
  // configuration of one strategy on BTC_USDT with these outcomes.
  void Configure(Api& api, const json& outcomes) {
    Reply r = api.Call("POST", "/api/exchange/configs",
                       {{"name", "paper"},
                        {"scheme",
                         {{"type", "paper"},
                          {"cash", {{"asset", "USDT"}, {"quantity", "100000"}}},
                          {"positions", {{"USDT", {{"quantity", "100000"}}}}},
                          {"source", {{"type", "custom"}, {"url", {{"http", exchange_url_}}}}}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/exchange/configs/active", {{"id", r.body["id"]}}).status, 204);
    json scheme = json::parse(R"({
      "engine": {"cycle": {"cooldown": "500ms"},
                 "symbol": {"lineup": {"BTC_USDT": true}, "default": {"exec": ["always"]}}},
      "strategies": {"always": {"candle_interval": "1min",
        "tools": [{"type": "candle", "field": "close",
                   "condition": {"type": "constant", "operator": "gt", "target": "0"}}]}}})");
    scheme["strategies"]["always"]["outcomes"] = outcomes;
    r = api.Call("POST", "/api/engine/configs", {{"name", "first"}, {"scheme", scheme}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/engine/configs/active", {{"id", r.body["id"]}}).status, 204);
  }

  dbutil::testing::TempDir dir_;
  std::unique_ptr<Child> exchange_;
  std::string exchange_url_;
  std::map<std::string, std::string> env_;  // added to the engine's environment
};

TEST_F(EngineProcess, ConfiguredStartedStoppedAndStartedAgain) {
  std::unique_ptr<Child> engine;
  std::string base = Start(engine);
  ASSERT_FALSE(base.empty()) << engine->Output();
  Api api(base);
  ASSERT_TRUE(api.LogIn());

  // An exchange and an engine configuration, both activated.
  Configure(
      api,
      json::parse(
          R"([{"type": "order-placer", "quantity": "0.01", "side": "buy", "price": "last"}])"));
  ASSERT_EQ(api.Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] { return api.Count("/api/engine/cycles/count") >= 2; }));
  // Without --metrics the system's own metrics stay out of /metrics.
  EXPECT_EQ(api.Call("GET", "/metrics").raw.find("strategy_executions_total"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return api.Count("/api/exchange/orders/count") >= 1; }))
      << api.Call("GET", "/api/engine/cycles?limit=1&page=1").body;

  // SIGTERM: a clean end, the databases closed (no write-ahead log left).
  engine->Signal(SIGTERM);
  ProcessResult done = engine->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  for (const char* f : {"quorvane-system.db-wal", "quorvane-market.db-wal"}) {
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / f)) << f;
  }
  EXPECT_NE(LogText().find("\"shut down\""), std::string::npos);

  // A second start keeps everything: the login, the configurations, the
  // cycles and the orders; a start runs on the configurations used last.
  base = Start(engine, {"--metrics"});
  ASSERT_FALSE(base.empty()) << engine->Output();
  Api again(base);
  ASSERT_TRUE(again.LogIn());
  const uint64_t cycles = again.Count("/api/engine/cycles/count");
  EXPECT_GE(cycles, 2u);
  EXPECT_GE(again.Count("/api/exchange/orders/count"), 1u);
  EXPECT_EQ(again.Count("/api/engine/configs/count"), 1u);
  ASSERT_EQ(again.Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] { return again.Count("/api/engine/cycles/count") > cycles; }));
  const std::string metrics = again.Call("GET", "/metrics").raw;
  EXPECT_NE(metrics.find("strategy_executions_total{strategy=\"always\""), std::string::npos)
      << metrics;
  engine->Signal(SIGINT);
  done = engine->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
}

TEST_F(EngineProcess, ANetworkPortInUseIsReported) {
  std::unique_ptr<Child> first;
  std::string base = Start(first);
  ASSERT_FALSE(base.empty());
  const std::string port = base.substr(base.rfind(':') + 1);

  // A second engine on the same port and other files: no address, the
  // failure logged as such, and it runs on until told to stop.
  testing::ProcessOptions opts = Opts();
  fs::create_directory(dir_.File("db2"));
  Child second(
      kProgram,
      {"engine", "run", "--no-browser", "--port", port, "--db", dir_.File("db2"), "-L", "-"}, opts);
  ASSERT_TRUE(second.WaitForOutput("cannot listen", 30000ms)) << second.Output();
  std::this_thread::sleep_for(500ms);
  second.Signal(SIGTERM);
  ProcessResult r = second.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("The dashboard is at"), std::string::npos) << r.out;

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait().status, 0);
}

// On a desktop: a session bus of the test's own with a stand-in status
// notifier watcher (tests/tray/watcher.py) that reads the tray icon as a
// desktop's tray host does and clicks its menu. "Exit application" is a
// soft shutdown: the cycle under way finishes and is stored.
TEST_F(EngineProcess, TrayIconOnTheSessionBusExitsSoftly) {
  Child bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"});
  ASSERT_TRUE(bus.WaitForOutput("\n", 10000ms)) << "no session bus";
  const std::string address = bus.Output().substr(0, bus.Output().find('\n'));
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  env_["DISPLAY"] = "";  // no browser is started
  env_["WAYLAND_DISPLAY"] = "";
  testing::ProcessOptions watcher_opts{.env = {{"DBUS_SESSION_BUS_ADDRESS", address}}};
  // Debian's own Python, which has the GObject bindings.
  Child watcher("/usr/bin/python3", {kSourceDir + "/tests/tray/watcher.py"}, watcher_opts);
  ASSERT_TRUE(watcher.WaitForOutput("watching\n", 20000ms)) << watcher.Output();

  // A web hook that holds its answer keeps a cycle running.
  testing::LoopbackServer hook(204);
  hook.Hold(true);
  std::unique_ptr<Child> engine;
  std::string base = Start(engine, {}, /*browser=*/true);
  ASSERT_FALSE(base.empty()) << engine->Output();

  // What a tray host reads once the item has registered.
  ASSERT_TRUE(watcher.WaitForOutput("}\n", 30000ms)) << watcher.Output() << LogText();
  const std::string line = watcher.Output().substr(watcher.Output().find('{'));
  json item = json::parse(line, nullptr, false);
  ASSERT_TRUE(item.is_object()) << line;
  EXPECT_EQ(item["title"], "Vennisholt Quorvane");
  EXPECT_EQ(item["tooltip"], "Vennisholt Quorvane");
  EXPECT_EQ(item["status"], "Active");
  EXPECT_EQ(item["item_is_menu"], true);
  EXPECT_EQ(item["icons"], json::parse("[[16,16,1024],[32,32,4096],[48,48,9216]]"));
  std::vector<std::string> labels;
  for (const json& e : item["menu"]) {
    labels.push_back(e["type"] == "separator" ? "-" : e["label"].get<std::string>());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Vennisholt Quorvane", "-", "Open web dashboard",
                                              "Exit application"}));
  EXPECT_EQ(item["menu"][0]["enabled"], false);
  EXPECT_EQ(item["menu"][3]["enabled"], true);

  Api api(base);
  ASSERT_TRUE(api.LogIn());
  Configure(
      api, json::array({{{"type", "custom"}, {"context_id", "hook"}, {"url", hook.URL("/hook")}}}));
  ASSERT_EQ(api.Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(hook.AwaitRequests(1)) << LogText();

  // The first cycle waits on the hook while the menu is clicked.
  watcher.Signal(SIGUSR1);
  ASSERT_TRUE(watcher.WaitForOutput("clicked\n", 10000ms)) << watcher.Output();
  std::this_thread::sleep_for(500ms);
  hook.Hold(false);
  ProcessResult done = engine->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(LogText().find("hard stop"), std::string::npos);

  base = Start(engine);
  ASSERT_FALSE(base.empty()) << engine->Output();
  Api again(base);
  ASSERT_TRUE(again.LogIn());
  // One cycle, the one that waited on the hook, finished with its outcome.
  Reply cycles = again.Call("GET", "/api/engine/cycles?limit=10&page=1");
  ASSERT_EQ(cycles.status, 200);
  ASSERT_EQ(cycles.body["cycles"].size(), 1u) << cycles.raw;
  const json& cycle = cycles.body["cycles"][0];
  EXPECT_EQ(cycle.dump().find("interrupted"), std::string::npos) << cycle;
  EXPECT_EQ(cycle["report"]["symbols"]["BTC_USDT"]["always"]["outcomes"],
            json::parse(R"([{"type": "custom"}])"))
      << cycle;
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait().status, 0);
}

// Without a session bus the engine runs as before, and says why at debug
// level.
TEST_F(EngineProcess, NoSessionBusMeansNoTray) {
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir_.File("no-bus");
  std::unique_ptr<Child> engine;
  env_["DISPLAY"] = "";
  env_["WAYLAND_DISPLAY"] = "";
  ASSERT_FALSE(Start(engine, {"-v"}, /*browser=*/true).empty()) << engine->Output();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait().status, 0);
  EXPECT_NE(LogText().find("no tray icon"), std::string::npos);
}

// A lock file removed beside a running engine (a "stale" one, as a user
// may think) lets no second engine, nor a writing command, in.
TEST_F(EngineProcess, RemovingTheLockFileLetsNoSecondEngineIn) {
  std::unique_ptr<Child> first;
  ASSERT_FALSE(Start(first).empty()) << first->Output();
  ASSERT_TRUE(std::filesystem::remove(dir_.File("quorvane.lock")));
  const std::string in_use =
      "quorvane: error: the database folder " + dir_.path() + " is in use by another process";

  ProcessResult second = testing::RunProcess(
      kProgram, {"engine", "run", "--no-browser", "--port", "0", "--db", dir_.path(), "-L", "-"},
      Opts());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, in_use + "\n");
  EXPECT_EQ(second.out.find("The dashboard is at"), std::string::npos) << second.out;
  ProcessResult write =
      testing::RunProcess(kProgram, {"--db", dir_.path(), "user", "new", "bob"}, Opts());
  EXPECT_EQ(write.status, 1);
  EXPECT_TRUE(write.err.starts_with(in_use)) << write.err;

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait().status, 0);
  std::unique_ptr<Child> next;
  ASSERT_FALSE(Start(next).empty()) << next->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait().status, 0);
}

// One engine per database folder: a second one is refused with the pid of
// the first, the management commands that write refuse beside it and say
// why (the ones that read run on), and a killed engine leaves the folder
// free for the next.
TEST_F(EngineProcess, OneEnginePerDatabaseFolder) {
  std::unique_ptr<Child> first;
  ASSERT_FALSE(Start(first).empty()) << first->Output();
  const std::string in_use = "the database folder " + dir_.path() +
                             " is in use by another engine (pid " + std::to_string(first->pid()) +
                             ")";

  ProcessResult second = testing::RunProcess(
      kProgram, {"engine", "run", "--no-browser", "--port", "0", "--db", dir_.path(), "-L", "-"},
      Opts());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quorvane: error: " + in_use + "\n");
  EXPECT_EQ(second.out.find("The dashboard is at"), std::string::npos) << second.out;

  const std::string file = dir_.File("strategies.json");
  std::ofstream(file) << R"({"engine": {"cycle": {"cooldown": "10s"}, "symbol": {"lineup":
    {"BTC_USDT": true}, "default": {"exec": ["dip"]}}}, "strategies": {"dip": {"candle_interval":
    "1min", "tools": [{"type": "placeholder", "permit": true}], "outcomes": [{"type":
    "placeholder"}]}}})";
  const std::vector<std::vector<std::string>> writes = {
      {"user", "new", "bob"},
      {"user", "rm", "admin"},
      {"engine", "config", "import", file},
      {"engine", "config", "rm", "first"},
      {"exchange", "config", "import", file},
      {"exchange", "config", "rm", "paper"},
  };
  for (std::vector<std::string> args : writes) {
    const std::string words = args[0] + " " + args[1] + " " + args[2];
    args.insert(args.begin(), {"--db", dir_.path()});
    ProcessResult r = testing::RunProcess(kProgram, args, Opts());
    EXPECT_EQ(r.status, 1) << words;
    EXPECT_TRUE(r.err.starts_with("quorvane: error: " + in_use + "; a running engine keeps "))
        << words << ": " << r.err;
    EXPECT_NE(r.err.find("make the change on its dashboard, or stop it first"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << words;
  }
  // Reading runs beside the engine; nothing was changed.
  ProcessResult users = testing::RunProcess(kProgram, {"--db", dir_.path(), "user", "ls"}, Opts());
  EXPECT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.out.find("- admin:"), std::string::npos) << users.out;
  EXPECT_EQ(users.out.find("- bob:"), std::string::npos) << users.out;
  ProcessResult configs =
      testing::RunProcess(kProgram, {"--db", dir_.path(), "engine", "config", "ls"}, Opts());
  EXPECT_EQ(configs.status, 0) << configs.err;
  EXPECT_EQ(configs.out.find("strategies"), std::string::npos) << configs.out;

  // The kernel drops the lock with the killed engine.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait().signal, SIGKILL);
  std::unique_ptr<Child> next;
  ASSERT_FALSE(Start(next).empty()) << next->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait().status, 0);

  // With no engine, a command that writes runs and then frees the folder.
  ProcessResult imported = testing::RunProcess(
      kProgram, {"--db", dir_.path(), "engine", "config", "import", file}, Opts());
  EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
  ASSERT_FALSE(Start(next).empty()) << next->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait().status, 0);
}

// A hang-up (the terminal closed) ends the engine as SIGTERM does: exit
// status 0 and both databases closed, no write-ahead log or its index left.
TEST_F(EngineProcess, HangUpClosesCleanly) {
  std::unique_ptr<Child> engine;
  ASSERT_FALSE(Start(engine).empty()) << engine->Output();
  engine->Signal(SIGHUP);
  ProcessResult done = engine->Wait();
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(done.status, 0) << done.err;
  for (const char* f : {"quorvane-system.db-wal", "quorvane-system.db-shm",
                        "quorvane-market.db-wal", "quorvane-market.db-shm"}) {
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / f)) << f;
  }
  EXPECT_NE(LogText().find("\"shut down\""), std::string::npos);
}

// An exchange outage with no crash-report address (as this build has): the
// cycle reports show "internal error", and the log keeps the cause at error
// level with the node that failed.
TEST_F(EngineProcess, AnOutageLeavesItsCauseInTheLog) {
  std::unique_ptr<Child> engine;
  std::string base = Start(engine);
  ASSERT_FALSE(base.empty()) << engine->Output();
  Api api(base);
  ASSERT_TRUE(api.LogIn());
  Configure(
      api,
      json::parse(
          R"([{"type": "order-placer", "quantity": "0.01", "side": "buy", "price": "last"}])"));
  ASSERT_EQ(api.Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] { return api.Count("/api/engine/cycles/count") >= 1; }));

  exchange_->Signal(SIGKILL);
  exchange_->Wait();
  auto logged = [&] {
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"internal error in a strategy node\"") != std::string::npos) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !logged().empty(); })) << LogText();
  json rec = json::parse(logged());
  EXPECT_EQ(rec["level"], "error");
  EXPECT_TRUE(rec["node"] == "candle" || rec["node"] == "order-placer") << rec;
  ASSERT_TRUE(rec["error"].is_string()) << rec;
  EXPECT_NE(rec["error"], "internal error") << rec;

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait().status, 0);
}

}  // namespace
}  // namespace qv
