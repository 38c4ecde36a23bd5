/*
 * Checks that a critical error or a caught fault produces a log record and a crash event, with the
 * right text, fields and stack in each. The fixture leads events through a crash client into an
 * in-memory transport, and records through a logger into a memory sink, so one call can be checked
 * on both sides. Records are read straight from the sink, while Events flushes the client before
 * it reads the transport. The development flag and the installed client outlive a test, so the
 * fixture puts both back.
 */
#include "03_log/logutil/recover.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "03_log/crash/client.h"
#include "03_log/logutil/sinks.h"

namespace qv::logutil {
namespace {

using namespace std::chrono_literals;

// The mutex lets the client send from another thread while the test reads. Parsing into
// ordered_json keeps the fields in the order they were sent.
class FakeTransport final : public crash::CrashTransport {
 public:
  qv::Error Send(const Context&, std::string body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(nlohmann::ordered_json::parse(body));
    return qv::Error();
  }
  std::vector<nlohmann::ordered_json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Guards bodies_.
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> bodies_;
};

// Lists the keys in document order, since ordered_json iterates by insertion and not by name; the
// tests depend on this to check field order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Installs a crash client with a fake transport and restores the previous
// one and the development flag afterwards.
class RecoverTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_dev_ = IsDevelopment();
    crash::ClientOptions o;
    o.address = "http://127.0.0.1:1/store";
    o.transport = transport_;
    saved_client_ = crash::Install(*crash::Client::New(o));
  }
  void TearDown() override {
    crash::Install(saved_client_);
    SetDevelopment(saved_dev_);
  }

  // The crash events sent so far.
  std::vector<nlohmann::ordered_json> Events() {
    // A flush that times out fails the test but does not end it, so the events that did arrive are
    // still returned.
    EXPECT_TRUE(crash::Flush(30s));
    return transport_->Bodies();
  }
  // The const operator[] of nlohmann needs every key on this path to exist. An empty array and a
  // null both count as 0 frames.
  static size_t Frames(const nlohmann::ordered_json& event) {
    return event["exception"]["values"][0]["stacktrace"]["frames"].size();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Must stay declared after sink_, since members are initialised in declaration order.
  Logger log_{sink_};

 private:
  bool saved_dev_ = false;
  std::shared_ptr<crash::Client> saved_client_;
};

TEST_F(RecoverTest, CriticalHidesTheTextOutsideDevelopment) {
  for (bool dev : {false, true}) {
    SetDevelopment(dev);
    // Only the sink is cleared: at(0) is then this round's record, while the transport gathers
    // both events for the check after the loop.
    sink_->Clear();
    Critical(NewError("db locked"), log_).With("url", "/api/x").Msg("internal server error");
    auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
    EXPECT_EQ(Keys(rec), (std::vector<std::string>{"level", "error", "url", "time", "message"}));
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["error"], dev ? "db locked" : "internal error");
    EXPECT_EQ(rec["message"], "internal server error");
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["exception"]["values"][0]["type"], "db locked");  // the text always
  }
}

// Where crash reporting sends nothing (no address, as in a build without
// one), the log is the only place left: the record keeps the cause.
TEST_F(RecoverTest, WithoutCrashReportingTheRecordKeepsTheCause) {
  SetDevelopment(false);
  crash::Install(nullptr);
  // Starts as true, so the false expected below can only come from the call.
  bool reported = true;
  CriticalSkipFrames(NewError("db locked"), 1, log_, &reported).Msg("cannot save");
  EXPECT_FALSE(reported);
  Recover(NewRecoveryPlan("cannot run the job"), log_,
          [] { throw std::runtime_error("disk I/O error"); });
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < records.size(); ++i) {
    auto rec = nlohmann::ordered_json::parse(records[i]);
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["error"], i == 0 ? "db locked" : "disk I/O error");
    EXPECT_EQ(rec["message"], i == 0 ? "cannot save" : "cannot run the job");
  }
  EXPECT_TRUE(transport_->Bodies().empty());

  // The logger for errors without one of their own: discarding until one is
  // installed, and given back by the next install.
  Logger before = InstallInternalErrorLog(log_);
  // The count goes from 2 to 3 through the installed logger and stays at 3 once the earlier one is
  // back.
  InternalErrorLog().Error(NewError("x"), "to the installed one");
  EXPECT_EQ(sink_->Records().size(), 3u);
  InstallInternalErrorLog(before);
  InternalErrorLog().Error(NewError("x"), "discarded");
  EXPECT_EQ(sink_->Records().size(), 3u);
}

TEST_F(RecoverTest, StacksEndInTheCaller) {
  // The stack depth in this test body. The calls below are made from the same body, so the same
  // depth is expected, even for Recover, whose fault is thrown deeper down in the lambda.
  size_t here = crash::CaptureStack(0).size();
  Critical(NewError("a"), log_).Send();
  CriticalSkipFrames(NewError("b"), 1, log_).Send();
  Recover(NewRecoveryPlan("c"), log_, [] { throw std::runtime_error("c"); });
  CriticalSkipFrames(NewError("d"), 100000, log_).Send();
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(Frames(events[0]), here);
  EXPECT_EQ(Frames(events[1]), here);
  EXPECT_EQ(Frames(events[2]), here);
  EXPECT_EQ(Frames(events[3]), 0u);  // more frames to skip than the stack holds
}

TEST_F(RecoverTest, FaultValuesBecomeErrors) {
  SetDevelopment(true);
  // Static, so the lambda in the table can throw it without a capture.
  static const qv::Error kSentinel = NewError("sentinel fault");
  struct Case {
    std::function<void()> fault;
    const char* logged;
  } cases[] = {
      {[] { throw std::runtime_error("out of range"); }, "out of range"},
      {[] { throw std::string("text fault"); }, "text fault"},
      {[] { throw "literal fault"; }, "literal fault"},
      {[] { throw kSentinel; }, "sentinel fault"},
      {[] { throw 42; }, "panic of unknown type"},
      {[] { throw std::vector<int>{}; }, "panic of unknown type"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    EXPECT_FALSE(Recover(NewRecoveryPlan("cannot execute cron job"), log_, c.fault));
    auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
    EXPECT_EQ(rec["error"], c.logged);
    EXPECT_EQ(rec["message"], "cannot execute cron job");
  }
  // The events of all cases add up here, so events[4] belongs to the fifth case, the thrown 42.
  auto events = Events();
  ASSERT_EQ(events.size(), std::size(cases));
  EXPECT_EQ(events[4]["exception"]["values"][0]["type"], "panic of unknown type");

  try {
    throw kSentinel;
  } catch (...) {
    // Must run inside the handler, while the exception is still current. Is compares with the
    // thrown error itself, not just its text.
    EXPECT_TRUE(CurrentFaultError().Is(kSentinel));
  }
  EXPECT_FALSE(CurrentFaultError());  // no fault in progress
}

TEST_F(RecoverTest, PlanOrderAndFields) {
  SetDevelopment(false);
  std::vector<std::string> steps;
  auto plan = NewRecoveryPlan("cannot continue symbol execution")
                  .LocalFields({{"symbol", "BTC_USDT"}, {"attempt", 2}})
                  .BeforeSendFunc(
                      [&] { steps.push_back("before:" + std::to_string(sink_->Records().size())); })
                  .AfterSendFunc(
                      [&] { steps.push_back("after:" + std::to_string(sink_->Records().size())); });
  bool finished = Recover(plan, log_, [] { throw std::runtime_error("nil map"); });
  EXPECT_FALSE(finished);
  // Each step notes how many records existed when it ran: 0 before the write, 1 after it.
  EXPECT_EQ(steps, (std::vector<std::string>{"before:0", "after:1"}));
  auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
  // The plan was given symbol before attempt, but the record has them by name.
  EXPECT_EQ(Keys(rec),
            (std::vector<std::string>{"level", "error", "attempt", "symbol", "time", "message"}));
  EXPECT_EQ(rec["error"], "internal error");
  EXPECT_EQ(rec["symbol"], "BTC_USDT");
  EXPECT_EQ(rec["attempt"], 2);
  EXPECT_EQ(Events().at(0)["exception"]["values"][0]["type"], "nil map");
}

TEST_F(RecoverTest, NoFaultDoesNothing) {
  int before = 0, after = 0;
  bool ran = false;
  auto plan =
      NewRecoveryPlan("x").BeforeSendFunc([&] { before++; }).AfterSendFunc([&] { after++; });
  EXPECT_TRUE(Recover(plan, log_, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(before + after, 0);
  EXPECT_TRUE(sink_->Records().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(RecoverTest, WithoutAPlanTheRecordHasNoMessage) {
  SetDevelopment(true);
  EXPECT_FALSE(Recover(log_, [] { throw std::logic_error("signal watcher"); }));
  auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"level", "error", "time"}));
  EXPECT_EQ(rec["error"], "signal watcher");
  // A throwing plan function does not undo the recovery.
  auto plan = NewRecoveryPlan("x").BeforeSendFunc([] { throw 1; });
  EXPECT_FALSE(Recover(plan, log_, [] { throw 2; }));
  // One record comes from the first call and one from this plan, so the record is written even
  // though the function before it threw.
  EXPECT_EQ(sink_->Records().size(), 2u);
}

}  // namespace
}  // namespace qv::logutil
