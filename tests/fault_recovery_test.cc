// Faults recovered inside supervised tasks and scheduled jobs reach the
// crash-report service over HTTP on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "02_util/buildinfo/buildinfo.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/crash/client.h"
#include "03_log/logutil/recover.h"
#include "03_log/logutil/sinks.h"
#include "03_log/timeutil/cron.h"
#include "loopback_http.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Sets up a crash client that posts to a loopback server and installs it process-wide for the
// length of one test. Recovered faults then leave two traces to compare: a log record in the
// memory sink and an event at the server.
class FaultRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crash::ClientOptions o = crash::BuildOptions();
    o.address = server_.URL("/api/1/store/");
    o.transport = std::make_shared<testing::LoopbackTransport>(o.address);
    auto client = crash::Client::New(o);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    // Install returns the client that was active before. It is kept so that TearDown can put it
    // back before the fixture's server is destroyed.
    saved_ = crash::Install(*client);
  }
  void TearDown() override { crash::Install(saved_); }

  // Returns the body of the request at index i as JSON, after checking how it was posted. It first
  // flushes the crash client, then waits for i + 1 requests, since index 0 needs one of them. The
  // wait matters even after a flush: when not held, the server records a request only after
  // answering it.
  nlohmann::ordered_json Event(size_t i) {
    EXPECT_TRUE(crash::Flush(30s));
    EXPECT_TRUE(server_.AwaitRequests(i + 1));
    auto reqs = server_.Requests();
    const auto& req = reqs.at(i);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/1/store/");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    return nlohmann::ordered_json::parse(req.body);
  }

  testing::LoopbackServer server_;
  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
  logutil::Logger log_{sink_};

 private:
  std::shared_ptr<crash::Client> saved_;
};

TEST_F(FaultRecoveryTest, FaultInASupervisedTask) {
  supervisor::Supervisor supv;
  supv.Go([this](const Context&) {
    auto plan = logutil::NewRecoveryPlan("cannot continue symbol execution")
                    .LocalFields({{"symbol", "BTC_USDT"}});
    logutil::Recover(plan, log_, [] { throw std::runtime_error("division by zero"); });
  });
  supv.Wait();
  // The process goes on: the supervisor runs the next task as usual.
  bool ran = false;
  supv.Go([&ran](const Context&) { ran = true; });
  supv.Wait();
  EXPECT_TRUE(ran);

  auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["message"], "cannot continue symbol execution");
  EXPECT_EQ(rec["symbol"], "BTC_USDT");
  // The log record shows the exception text only in a development build, whereas the crash event
  // checked below carries "division by zero" in either case.
  EXPECT_EQ(rec["error"], logutil::IsDevelopment() ? "division by zero" : "internal error");

  auto event = Event(0);
  const auto& info = buildinfo::Info();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], info.PlainVersion());
  EXPECT_EQ(event["environment"], info.Env);
  EXPECT_EQ(event["tags"]["release.name"], info.VersionName());
  EXPECT_EQ(event["tags"]["release.commit"], info.Commit);
  EXPECT_EQ(event["tags"]["release.timestamp"], info.FormattedTimestamp());
  EXPECT_EQ(event["exception"]["values"][0]["type"], "division by zero");
  EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(FaultRecoveryTest, FaultInACronJob) {
  auto cron = timeutil::NewCron(log_, Location::UTC());
  // An int has no message to read, unlike a std::exception, so the event's type falls back to a
  // fixed text. The job fires again each second, but only the first event and record are examined.
  ASSERT_TRUE(cron->AddFunc("@every 1s", [](const Context&) { throw 7; }).has_value());
  cron->Start();
  auto event = Event(0);
  cron->Stop().WaitDone();
  EXPECT_EQ(event["exception"]["values"][0]["type"], "panic of unknown type");
  auto rec = nlohmann::ordered_json::parse(sink_->Records().at(0));
  EXPECT_EQ(rec["message"], "cannot execute cron job");
}

// The server answers 503, which the transport turns into an error because the status does not
// begin with 2. Flush still succeeds: it tells that the report was dealt with, not that it was
// accepted. This client is used directly and never installed, so its failure count covers just
// this one event.
TEST_F(FaultRecoveryTest, RefusedReportsCountAsFailed) {
  testing::LoopbackServer refusing(503);
  crash::ClientOptions o;
  o.address = refusing.URL("/store");
  o.transport = std::make_shared<testing::LoopbackTransport>(o.address);
  auto client = *crash::Client::New(o);
  client->Capture(crash::Event{});
  ASSERT_TRUE(client->Flush(30s));
  EXPECT_TRUE(refusing.AwaitRequests(1));
  EXPECT_EQ(client->Failed(), 1u);
}

}  // namespace
}  // namespace qv
