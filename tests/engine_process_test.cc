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
#include <thread>

#include "engine_api.h"
#include "http/httpclient/client.h"
#include "internal/db/dbutil/test_util.h"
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
    return {.env = {{"HOME", dir_.path()},
                    {"XDG_DATA_HOME", dir_.File("data")},
                    {"XDG_STATE_HOME", dir_.File("state")},
                    {"XDG_CACHE_HOME", dir_.File("cache")},
                    {"QUORVANE_INITIAL_ROOT_PASSWORD", kPassword}}};
  }
  // Starts the engine; its address, or "" when it printed none.
  std::string Start(std::unique_ptr<Child>& child, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"engine", "run",  "--no-browser", "--port",
                                     "0",      "--db", dir_.path(),    "-vv"};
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

  dbutil::testing::TempDir dir_;
  std::unique_ptr<Child> exchange_;
  std::string exchange_url_;
};

TEST_F(EngineProcess, ConfiguredStartedStoppedAndStartedAgain) {
  std::unique_ptr<Child> engine;
  std::string base = Start(engine);
  ASSERT_FALSE(base.empty()) << engine->Output();
  Api api(base);
  ASSERT_TRUE(api.LogIn());

  // An exchange and an engine configuration, both activated.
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
                 "condition": {"type": "constant", "operator": "gt", "target": "0"}}],
      "outcomes": [{"type": "order-placer", "quantity": "0.01", "side": "buy", "price": "last"}]}}})");
  r = api.Call("POST", "/api/engine/configs", {{"name", "first"}, {"scheme", scheme}});
  ASSERT_EQ(r.status, 201) << r.body;
  ASSERT_EQ(api.Call("PUT", "/api/engine/configs/active", {{"id", r.body["id"]}}).status, 204);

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

}  // namespace
}  // namespace qv
