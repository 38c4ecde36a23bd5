// No order the exchange executed goes unrecorded: `quorvane engine run`
// trading on a stand-in exchange of the custom protocol (on 127.0.0.1, in
// this process) that executes every order it is sent and then answers late,
// answers 500, or is left waiting while the engine is killed with SIGKILL.
// After each scenario every order the stand-in executed is recorded, or
// listed as "outcome unknown" by the engine that comes up next.
//
// QV_KILL_ROUNDS (default 2) sets how many SIGKILL rounds the last scenario
// runs. Apart from those, the stand-in executes orders and the connection
// dies before their replies, with the order stream on and off: each is
// executed once, and recorded or listed as unknown.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "04_sql/dbutil/test_util.h"
#include "05_http/httpclient/drop_proxy.h"
#include "10_exchange/live/custom/test_server.h"
#include "engine_api.h"
#include "process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Api;
using testing::Child;
using testing::ProcessResult;
using testing::Reply;

const std::string kProgram = QV_QUORVANE_BINARY;

// How the stand-in answers a placement it has executed. kDrop answers at
// once through a relay that closes the connection instead of passing on
// the reply: every placement that came on a reused connection and every
// second one besides.
enum class Mode { kAtOnce, kLate, kError, kStall, kDrop };

class StandIn {
 public:
  StandIn() {
    relay_.DropWhen([this](const httpclient::testing::DropProxy::Seen& s) { return Drop(s); });
    server_.Answer("GET /tickers",
                   {.body = R"({"BTC_USDT":{"last":"100","ask":"100","bid":"100","change":"0",)"
                            R"("percent_change":"0","volume":"1"}})"});
    server_.Answer("GET /positions", {.body = R"({"USDT":{"quantity":"1000000"}})"});
    server_.Answer("GET /account", {.body = R"({"cash":{"asset":"USDT","quantity":"1000000"}})"});
    // Everything it executes is filled at once: nothing stays open.
    server_.Answer("GET /orders", {.body = "[]"});
    server_.Respond("POST /orders", [this](const custom::testing::Seen& seen) {
      json body = json::parse(seen.body, nullptr, false);
      std::string id;
      Mode mode;
      {
        std::lock_guard lock(mu_);
        id = "so-" + std::to_string(executed_.size() + 1) + "-" + std::to_string(round_);
        executed_.push_back(id);
        mode = mode_;
      }
      json order = {{"id", id},
                    {"side", body.value("side", "")},
                    {"total_quantity", body.value("quantity", "0")},
                    {"filled_quantity", body.value("quantity", "0")},
                    {"price", body.value("price", "0")},
                    {"average_price", body.value("price", "0")}};
      switch (mode) {
        case Mode::kAtOnce:
        case Mode::kDrop:
          return custom::testing::Answer{.body = order.dump()};
        case Mode::kLate:
          return custom::testing::Answer{.body = order.dump(), .delay = 4 * kSecond};
        case Mode::kError:
          return custom::testing::Answer{.status = 500, .body = R"({"message":"oops"})"};
        case Mode::kStall:
          return custom::testing::Answer{.body = order.dump(), .delay = 3 * kSecond};
      }
      return custom::testing::Answer{};
    });
  }

  std::string URL() const { return server_.HTTPURL(); }
  // The REST address through the relay, and the stream's (not relayed).
  std::string RelayedURL() const { return relay_.Via(server_.HTTPURL()); }
  std::string WSURL() const { return server_.WSURL(); }
  std::vector<httpclient::testing::DropProxy::Seen> Relayed() const { return relay_.Requests(); }
  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
    ++round_;
  }
  std::vector<std::string> Executed() {
    std::lock_guard lock(mu_);
    return executed_;
  }

 private:
  bool Drop(const httpclient::testing::DropProxy::Seen& s) {
    if (s.method != "POST") return false;
    std::lock_guard lock(mu_);
    return mode_ == Mode::kDrop && (s.on_connection > 0 || executed_.size() % 2 == 0);
  }

  custom::testing::Server server_{"", ""};
  std::mutex mu_;
  Mode mode_ = Mode::kAtOnce;
  int round_ = 0;
  std::vector<std::string> executed_;
  // Last: its threads call Drop until it is gone.
  httpclient::testing::DropProxy relay_{server_.HTTPURL()};
};

class OrderSafety : public ::testing::Test {
 protected:
  testing::ProcessOptions Opts() const {
    return {.env = {{"HOME", dir_.path()},
                    {"XDG_DATA_HOME", dir_.File("data")},
                    {"XDG_STATE_HOME", dir_.File("state")},
                    {"XDG_CACHE_HOME", dir_.File("cache")},
                    {"QUORVANE_INITIAL_ROOT_PASSWORD", testing::kPassword}}};
  }
  // Starts the engine; its API logged in, or null.
  std::unique_ptr<Api> Start(std::unique_ptr<Child>& child) {
    child =
        std::make_unique<Child>(kProgram,
                                std::vector<std::string>{"engine", "run", "--no-browser", "--port",
                                                         "0", "--db", dir_.path(), "-vv"},
                                Opts());
    if (!child->WaitForOutput("Stop the engine with Ctrl-C.\n", 30000ms)) return nullptr;
    std::smatch m;
    const std::string& out = child->Output();
    if (!std::regex_search(out, m, std::regex("http://localhost:(\\d+)"))) return nullptr;
    auto api = std::make_unique<Api>("http://127.0.0.1:" + m[1].str());
    if (!api->LogIn()) return nullptr;
    return api;
  }
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (pred()) return true;
    }
    return pred();
  }
  std::string LogText() const {
    std::ifstream in(dir_.File("state") + "/quorvane/logs/quorvane.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The custom exchange and a strategy that buys at every cycle; relayed:
  // REST through the stand-in's relay, with the order stream or without.
  void Configure(Api& api, bool relayed = false, bool stream = false) {
    json url = {{"http", relayed ? exchange_.RelayedURL() : exchange_.URL()}};
    if (stream) url["ws"] = exchange_.WSURL();
    Reply r = api.Call("POST", "/api/exchange/configs",
                       {{"name", "stand-in"}, {"scheme", {{"type", "custom"}, {"url", url}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/exchange/configs/active", {{"id", r.body["id"]}}).status, 204);
    json scheme = json::parse(R"({
      "engine": {"cycle": {"cooldown": "200ms"},
                 "symbol": {"lineup": {"BTC_USDT": true}, "default": {"exec": ["buy"]}}},
      "strategies": {"buy": {"candle_interval": "1min",
        "tools": [{"type": "placeholder", "permit": true}],
        "outcomes": [{"type": "order-placer", "quantity": "0.01", "side": "buy",
                      "price": "last"}]}}})");
    r = api.Call("POST", "/api/engine/configs", {{"name", "buyer"}, {"scheme", scheme}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/engine/configs/active", {{"id", r.body["id"]}}).status, 204);
  }

  // The exchange ids of the recorded orders, and how many of them are
  // still open.
  std::set<std::string> Recorded(Api& api, size_t* open = nullptr) {
    std::set<std::string> out;
    if (open) *open = 0;
    Reply r = api.Call("GET", "/api/exchange/orders?limit=1000&page=1");
    EXPECT_EQ(r.status, 200) << r.raw;
    for (const json& o : r.body.value("orders", json::array())) {
      out.insert(o.value("external_id", ""));
      if (open && o.value("closed_at", "").starts_with("0001-")) ++*open;
    }
    return out;
  }
  size_t Unknown(Api& api) {
    Reply r = api.Call("GET", "/api/exchange/orders/unknown");
    EXPECT_EQ(r.status, 200) << r.raw;
    for (const json& i : r.body.value("intents", json::array())) {
      // Within its deadline an entry from before a kill is still in flight.
      const std::string status = i.value("status", "");
      EXPECT_TRUE(status == "outcome unknown" || status == "in flight") << status;
      EXPECT_EQ(i.value("symbol", ""), "BTC_USDT");
    }
    return r.body.value("intents", json::array()).size();
  }
  // Every executed order is recorded or counted among the unknown ones.
  void ExpectAccounted(Api& api, const char* scenario) {
    SCOPED_TRACE(scenario);
    const std::set<std::string> recorded = Recorded(api);
    size_t missing = 0;
    for (const std::string& id : exchange_.Executed()) missing += recorded.count(id) == 0;
    EXPECT_LE(missing, Unknown(api));
  }
  void Stop(std::unique_ptr<Child>& engine, int sig) {
    engine->Signal(sig);
    ProcessResult done = engine->Wait();
    if (sig == SIGTERM) {
      EXPECT_EQ(done.status, 0) << done.err;
    }
  }

  dbutil::testing::TempDir dir_;
  StandIn exchange_;
};

TEST_F(OrderSafety, EveryExecutedOrderIsRecordedOrShownAsUnknown) {
  std::unique_ptr<Child> engine;
  std::unique_ptr<Api> api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  Configure(*api);

  // (a) Executed, answered 4 s later; SIGTERM 2 s after the request: the
  // placement runs to its reply and its order is recorded.
  exchange_.SetMode(Mode::kLate);
  ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] { return !exchange_.Executed().empty(); }));
  std::this_thread::sleep_for(2s);
  Stop(engine, SIGTERM);
  const std::vector<std::string> late = exchange_.Executed();
  EXPECT_EQ(Count(LogText(), "placement outcome unknown"), 0u);

  api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  {
    const std::set<std::string> recorded = Recorded(*api);
    for (const std::string& id : late) EXPECT_EQ(recorded.count(id), 1u) << id;
    EXPECT_EQ(Unknown(*api), 0u);
  }

  // At the start, the records the stand-in no longer lists as open (it
  // filled them, and no stream told) are closed.
  exchange_.SetMode(Mode::kError);
  ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] {
    size_t open = 0;
    Recorded(*api, &open);
    return open == 0;
  }));

  // (b) Executed, answered 500: each is logged as unknown and listed.
  ASSERT_TRUE(Eventually([&] { return exchange_.Executed().size() >= late.size() + 2; }));
  Stop(engine, SIGTERM);
  const size_t errored = exchange_.Executed().size() - late.size();
  EXPECT_GE(Count(LogText(), "placement outcome unknown"), errored);
  api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  EXPECT_EQ(Unknown(*api), errored);
  ExpectAccounted(*api, "answered 500");

  // (c) SIGKILL while the stand-in holds an executed order's request.
  const char* rounds_env = std::getenv("QV_KILL_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 2;
  exchange_.SetMode(Mode::kStall);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const size_t before = exchange_.Executed().size();
    ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
    ASSERT_TRUE(Eventually([&] { return exchange_.Executed().size() > before; }));
    Stop(engine, SIGKILL);
    api = Start(engine);
    ASSERT_TRUE(api) << engine->Output();
    ExpectAccounted(*api, "killed");
  }
  {
    const std::set<std::string> recorded = Recorded(*api);
    size_t kept = 0;
    for (const std::string& id : exchange_.Executed()) kept += recorded.count(id);
    std::cout << "executed " << exchange_.Executed().size() << ", recorded " << kept
              << ", outcome unknown " << Unknown(*api) << " (answered 500: " << errored
              << ", killed: " << rounds << ")\n";
  }
  // What is left is reported once at the next activation.
  const size_t reported = Count(LogText(), "placements of unknown outcome");
  ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(
      Eventually([&] { return Count(LogText(), "placements of unknown outcome") > reported; }));
  Stop(engine, SIGTERM);
}

// A stand-in with an order stream: for every order it executes it may push
// the fill over the stream before it answers, and it may keep the orders it
// executes open, listed by GET /orders.
class StreamingStandIn {
 public:
  enum class Mode {
    kError,        // executes, filled, answers 500
    kNotExecuted,  // answers 500, executes nothing
    kStallOpen,    // executes, leaves it open, answers 3 s later
  };

  StreamingStandIn() {
    server_.Answer("GET /tickers",
                   {.body = R"({"BTC_USDT":{"last":"100","ask":"100","bid":"100","change":"0",)"
                            R"("percent_change":"0","volume":"1"}})"});
    server_.Answer("GET /positions", {.body = R"({"USDT":{"quantity":"1000000"}})"});
    server_.Answer("GET /account", {.body = R"({"cash":{"asset":"USDT","quantity":"1000000"}})"});
    server_.Respond("GET /orders", [this](const custom::testing::Seen& seen) {
      std::lock_guard lock(mu_);
      json list = json::array();
      if (seen.query.find("status=open") != std::string::npos) {
        for (const json& o : open_) list.push_back(o);
      }
      return custom::testing::Answer{.body = list.dump()};
    });
    server_.Respond("POST /orders", [this](const custom::testing::Seen& seen) {
      json body = json::parse(seen.body, nullptr, false);
      // A fill pushed before the engine subscribed would be lost: the first
      // placements may come before the subscription does.
      for (int n = 0; n < 500 && !Subscribed(); ++n) {
        std::this_thread::sleep_for(10ms);
      }
      std::lock_guard lock(mu_);
      ++posts_;
      if (mode_ == Mode::kNotExecuted) {
        return custom::testing::Answer{.status = 500, .body = R"({"message":"oops"})"};
      }
      if (static_cast<int>(executed_.size()) >= limit_) {
        return custom::testing::Answer{.status = 400, .body = R"({"message":"refused"})"};
      }
      std::string id = "so-" + std::to_string(executed_.size() + 1);
      executed_.push_back(id);
      const bool open = mode_ == Mode::kStallOpen;
      json order = {{"id", id},
                    {"side", body.value("side", "")},
                    {"total_quantity", body.value("quantity", "0")},
                    {"filled_quantity", open ? "0" : body.value("quantity", "0")},
                    {"price", body.value("price", "0")},
                    {"average_price", body.value("price", "0")}};
      if (open) {
        open_.push_back(order);
        return custom::testing::Answer{.body = order.dump(), .delay = 3 * kSecond};
      }
      // The fill goes out before the reply, as a busy exchange's may.
      server_.Stream().Push(
          json{{"topic", "update@orders.filled.BTC_USDT"}, {"payload", order}}.dump());
      return custom::testing::Answer{.status = 500, .body = R"({"message":"oops"})"};
    });
  }

  std::string URL() const { return server_.HTTPURL(); }
  std::string WSURL() const { return server_.WSURL(); }
  // Another account: none of the orders so far is listed in it.
  void NewAccount() {
    std::lock_guard lock(mu_);
    open_.clear();
  }
  // The engine is configured with the stream.
  void SetStream(bool on) { stream_ = on; }
  // Whether some connection subscribed to every order's events; true
  // without stream.
  bool Subscribed() {
    if (!stream_) return true;
    for (const auto& r : server_.Stream().ReceivedAll()) {
      if (r.msg.is_object() && r.msg.value("topic", "") == "sub~update@orders") return true;
    }
    return false;
  }
  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // Executes no more than n orders; later placements are refused (400),
  // so that none is left in flight when the engine stops.
  void LimitExecutions(int n) {
    std::lock_guard lock(mu_);
    limit_ = n;
  }
  std::vector<std::string> Executed() {
    std::lock_guard lock(mu_);
    return executed_;
  }
  int Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  custom::testing::Server server_{"", ""};
  std::atomic<bool> stream_{false};
  std::mutex mu_;
  Mode mode_ = Mode::kError;
  int posts_ = 0;
  int limit_ = std::numeric_limits<int>::max();
  std::vector<std::string> executed_;
  std::vector<json> open_;
};

class UnknownOutcomes : public OrderSafety {
 protected:
  // As Configure, on the streaming stand-in, with its order stream or
  // without.
  void ConfigureStreaming(Api& api, bool stream) {
    json url = {{"http", standin_.URL()}};
    if (stream) url["ws"] = standin_.WSURL();
    standin_.SetStream(stream);
    Reply r = api.Call("POST", "/api/exchange/configs",
                       {{"name", "streaming"}, {"scheme", {{"type", "custom"}, {"url", url}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/exchange/configs/active", {{"id", r.body["id"]}}).status, 204);
    json scheme = json::parse(R"({
      "engine": {"cycle": {"cooldown": "200ms"},
                 "symbol": {"lineup": {"BTC_USDT": true}, "default": {"exec": ["buy"]}}},
      "strategies": {"buy": {"candle_interval": "1min",
        "tools": [{"type": "placeholder", "permit": true}],
        "outcomes": [{"type": "order-placer", "quantity": "0.01", "side": "buy",
                      "price": "last"}]}}})");
    r = api.Call("POST", "/api/engine/configs", {{"name", "buyer"}, {"scheme", scheme}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(api.Call("PUT", "/api/engine/configs/active", {{"id", r.body["id"]}}).status, 204);
  }
  // The open intents by id, with their statuses, oldest first.
  std::vector<std::pair<std::string, std::string>> Entries(Api& api) {
    std::vector<std::pair<std::string, std::string>> out;
    Reply r = api.Call("GET", "/api/exchange/orders/unknown");
    EXPECT_EQ(r.status, 200) << r.raw;
    for (const json& i : r.body.value("intents", json::array())) {
      out.emplace_back(i.value("id", ""), i.value("status", ""));
    }
    return out;
  }
  // Every entry past its deadline.
  bool Settled(Api& api) {
    for (const auto& [id, status] : Entries(api)) {
      if (status != "outcome unknown") return false;
    }
    return true;
  }
  // Every recorded order once; gives the ids.
  std::set<std::string> RecordedOnce(Api& api) {
    Reply r = api.Call("GET", "/api/exchange/orders?limit=1000&page=1");
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> all;
    for (const json& o : r.body.value("orders", json::array())) {
      all.push_back(o.value("external_id", ""));
    }
    std::set<std::string> out(all.begin(), all.end());
    EXPECT_EQ(out.size(), all.size()) << "an order recorded twice";
    return out;
  }
  // `quorvane exchange orders unknown ...` on this engine's folder.
  ProcessResult Cli(std::vector<std::string> args) {
    std::vector<std::string> all = {"exchange", "orders", "unknown"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--db", dir_.path()});
    Child cli(kProgram, all, Opts());
    return cli.Wait();
  }
  // Trades until the stand-in has seen n more placements and settled
  // holds (when given), then stops.
  void TradeUntil(std::unique_ptr<Child>& engine, Api& api, int n,
                  const std::function<bool()>& settled = nullptr) {
    const int before = standin_.Posts();
    ASSERT_EQ(api.Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
    ASSERT_TRUE(Eventually([&] { return standin_.Posts() >= before + n; }));
    if (settled) {
      EXPECT_TRUE(Eventually(settled));
    }
    Stop(engine, SIGTERM);
  }

  StreamingStandIn standin_;
};

// (b) Executed, answered 500. With the order stream on, the fill that came
// before the reply settles each placement; without it each is listed as
// unknown until a person records it with the id found on the exchange.
// What the stand-in never executed is dismissed, here by the command line.
TEST_F(UnknownOutcomes, AnsweredWithAnErrorWithTheOrderStream) {
  std::unique_ptr<Child> engine;
  std::unique_ptr<Api> api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  ConfigureStreaming(*api, true);
  // The engine stops once it has had every fill: one still on its way when
  // the stream closes would be left unknown, which the other tests cover.
  standin_.LimitExecutions(3);
  TradeUntil(engine, *api, 3, [&] { return RecordedOnce(*api).size() == 3; });
  api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  const std::vector<std::string> executed = standin_.Executed();
  EXPECT_EQ(executed.size(), 3u);
  EXPECT_EQ(RecordedOnce(*api), std::set<std::string>(executed.begin(), executed.end()));
  EXPECT_TRUE(Entries(*api).empty());
  Stop(engine, SIGTERM);
}

TEST_F(UnknownOutcomes, AnsweredWithAnErrorWithoutTheOrderStream) {
  std::unique_ptr<Child> engine;
  std::unique_ptr<Api> api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  ConfigureStreaming(*api, false);
  TradeUntil(engine, *api, 3);
  api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  const std::vector<std::string> executed = standin_.Executed();
  ASSERT_EQ(static_cast<int>(executed.size()), standin_.Posts());
  EXPECT_TRUE(RecordedOnce(*api).empty());
  ASSERT_TRUE(Eventually([&] { return Settled(*api); }));
  auto entries = Entries(*api);
  ASSERT_EQ(entries.size(), executed.size());
  // A person records each with the id the exchange shows (oldest first on
  // both sides).
  for (size_t n = 0; n < entries.size(); ++n) {
    Reply r = api->Call("POST", "/api/exchange/orders/unknown/" + entries[n].first,
                        {{"exchange_order_id", executed[n]}});
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(r.body.value("external_id", ""), executed[n]);
  }
  EXPECT_TRUE(Entries(*api).empty());
  EXPECT_EQ(RecordedOnce(*api), std::set<std::string>(executed.begin(), executed.end()));

  // Answered 500 without executing: listed, and dismissed by a person.
  standin_.SetMode(StreamingStandIn::Mode::kNotExecuted);
  TradeUntil(engine, *api, 1);
  EXPECT_EQ(standin_.Executed().size(), executed.size());
  ProcessResult ls = Cli({"ls"});
  ASSERT_EQ(ls.status, 0) << ls.out << ls.err;
  // At least the one placement waited for; a loaded machine may let the
  // engine send another before it stops, and none of them was executed.
  const std::regex listed("- ([0-9a-v]{20}) \\(");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(ls.out.begin(), ls.out.end(), listed);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1].str());
  }
  ASSERT_FALSE(ids.empty()) << ls.out;
  EXPECT_EQ(static_cast<int>(ids.size()), standin_.Posts() - static_cast<int>(executed.size()))
      << ls.out;
  for (const std::string& id : ids) {
    // Dismissed once it is past its deadline.
    ASSERT_TRUE(Eventually([&] {
      ProcessResult rm = Cli({"rm", id});
      return rm.status == 0;
    }));
    ProcessResult again = Cli({"rm", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("No placement of unknown outcome has the ID"), std::string::npos)
        << again.out;
  }
  ls = Cli({"ls"});
  EXPECT_NE(ls.out.find("No placements of unknown outcome have been found."), std::string::npos)
      << ls.out;
}

// (d) Killed while the stand-in holds an executed order's request; the
// stand-in keeps it open. The next activation finds it among the open
// orders and records it: nothing is left unknown.
TEST_F(UnknownOutcomes, KilledMidRequestTheOpenOrderListSettlesIt) {
  const char* rounds_env = std::getenv("QV_KILL_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 2;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "order stream on" : "order stream off");
    std::unique_ptr<Child> engine;
    std::unique_ptr<Api> api = Start(engine);
    ASSERT_TRUE(api) << engine->Output();
    if (!stream) {
      ConfigureStreaming(*api, false);
    } else {
      // The second configuration of the folder, the stream's, with an
      // identity and an account of its own.
      standin_.NewAccount();
      json url = {{"http", standin_.URL()}, {"ws", standin_.WSURL()}};
      Reply r =
          api->Call("POST", "/api/exchange/configs",
                    {{"name", "streaming-ws"}, {"scheme", {{"type", "custom"}, {"url", url}}}});
      ASSERT_EQ(r.status, 201) << r.body;
      ASSERT_EQ(api->Call("PUT", "/api/exchange/configs/active", {{"id", r.body["id"]}}).status,
                204);
    }
    standin_.SetMode(StreamingStandIn::Mode::kStallOpen);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      const size_t before = standin_.Executed().size();
      ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
      ASSERT_TRUE(Eventually([&] { return standin_.Executed().size() > before; }));
      Stop(engine, SIGKILL);
      api = Start(engine);
      ASSERT_TRUE(api) << engine->Output();
      // The activation's catching up runs at the start of trading.
      ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
      const std::vector<std::string> executed = standin_.Executed();
      ASSERT_TRUE(Eventually([&] {
        const std::set<std::string> recorded = RecordedOnce(*api);
        return std::all_of(executed.begin(), executed.end(),
                           [&](const std::string& id) { return recorded.count(id) == 1; });
      }));
      ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "stop"}}).status, 202);
    }
    EXPECT_EQ(static_cast<int>(standin_.Executed().size()), standin_.Posts());
    Stop(engine, SIGTERM);
  }
}

// The stand-in executes orders and their connections die before the reply,
// some of them kept-alive ones that had carried reads. Every order went out
// once, on a connection of its own, and is recorded or listed as unknown.
class DroppedReplies : public OrderSafety, public ::testing::WithParamInterface<bool> {};

TEST_P(DroppedReplies, EveryOrderIsExecutedOnceAndAccountedFor) {
  const bool stream = GetParam();
  std::unique_ptr<Child> engine;
  std::unique_ptr<Api> api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  Configure(*api, /*relayed=*/true, stream);
  exchange_.SetMode(Mode::kDrop);
  ASSERT_EQ(api->Call("PUT", "/api/engine/state", {{"action", "start"}}).status, 202);
  ASSERT_TRUE(Eventually([&] { return exchange_.Executed().size() >= 6; }, 60s));
  Stop(engine, SIGTERM);

  size_t placements = 0, dropped = 0;
  for (const auto& s : exchange_.Relayed()) {
    if (s.method != "POST") continue;
    ++placements;
    dropped += s.dropped;
    EXPECT_EQ(s.on_connection, 0) << "a placement on a reused connection";
  }
  EXPECT_GT(dropped, 0u);
  api = Start(engine);
  ASSERT_TRUE(api) << engine->Output();
  const std::vector<std::string> executed = exchange_.Executed();
  EXPECT_EQ(executed.size(), placements);
  const std::set<std::string> recorded = Recorded(*api);
  size_t kept = 0;
  for (const std::string& id : executed) kept += recorded.count(id);
  // One intent per placement the engine made: an order executed twice
  // would outnumber them.
  EXPECT_EQ(kept + Unknown(*api), executed.size());
  // A dropped reply's order may have been settled since (by the stream's
  // events or the open-order list); the others were recorded at once.
  EXPECT_GE(kept, executed.size() - dropped);
  std::cout << "stream " << (stream ? "on" : "off") << ": executed " << executed.size()
            << ", recorded " << kept << ", reply dropped " << dropped << "\n";
  Stop(engine, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(OrderStream, DroppedReplies, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "StreamOn" : "StreamOff";
                         });

}  // namespace
}  // namespace qv
