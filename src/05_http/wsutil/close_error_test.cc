/*
 * Checks how errors are told apart and what LogError makes of each kind. The first test feeds
 * plain, wrapped and empty errors to IsStatus and IsClosure. The second collects log records in a
 * memory sink and crash reports in a fake transport, so that it can count both outputs of the same
 * calls.
 */
#include "05_http/wsutil/close_error.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "01_vocab/base/context.h"
#include "03_log/crash/client.h"
#include "03_log/logutil/sinks.h"

namespace qv::wsutil {
namespace {

TEST(CloseErrorTest, Classification) {
  // Wrapped on purpose: the checks below pass only if the close error is found inside another
  // error.
  Error normal = WrapError(NewCloseError(kStatusNormalClosure, ""), "failed to read");
  Error too_big = NewCloseError(kStatusMessageTooBig, "message too big");
  Error eof = NewError("failed to get reader: unexpected EOF");
  Error other = NewError("connection reset by peer");

  EXPECT_TRUE(IsStatus(normal, {kStatusNormalClosure}));
  EXPECT_FALSE(IsStatus(normal, {kStatusMessageTooBig}));
  EXPECT_TRUE(IsStatus(too_big, {kStatusNormalClosure, kStatusMessageTooBig}));
  EXPECT_FALSE(IsStatus(other, {kStatusNormalClosure}));
  EXPECT_FALSE(IsStatus(Error(), {kStatusNormalClosure}));

  EXPECT_TRUE(IsClosure(normal));
  EXPECT_TRUE(IsClosure(too_big));
  // The same error counts as a closure or not depending on the exceptions passed.
  EXPECT_FALSE(IsClosure(too_big, {kStatusMessageTooBig}));
  EXPECT_TRUE(IsClosure(eof, {kStatusMessageTooBig}));
  EXPECT_TRUE(IsClosure(WrapError(ErrClosedConn, "write")));
  EXPECT_TRUE(IsClosure(WrapError(ErrCanceled, "read")));
  EXPECT_TRUE(IsClosure(ErrDeadlineExceeded));
  EXPECT_FALSE(IsClosure(NewError("use of closed network connection")));  // identity, not text
  EXPECT_FALSE(IsClosure(other));
  EXPECT_FALSE(IsClosure(Error()));
  EXPECT_EQ(too_big.Text(), "status = 1009 and reason = \"message too big\"");
}

// Keeps the crash reports in memory instead of sending them. The lock lets Send and Count run on
// different threads.
class FakeTransport final : public crash::CrashTransport {
 public:
  Error Send(const Context&, std::string body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(std::move(body));
    return Error();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  // Guards bodies_.
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(CloseErrorTest, LogError) {
  auto transport = std::make_shared<FakeTransport>();
  crash::ClientOptions o;
  o.address = "http://127.0.0.1:1/store";
  o.transport = transport;
  // Installing replaces the process-wide crash client, so what was there before is kept and put
  // back at the end of the test.
  auto saved = crash::Install(*crash::Client::New(o));
  auto sink = std::make_shared<logutil::MemorySink>();
  logutil::Logger log(sink);
  Error too_big = NewCloseError(kStatusMessageTooBig, "");

  LogError(NewCloseError(kStatusNormalClosure, ""), true, log);
  LogError(WrapError(ErrCanceled, "read"), true, log);
  LogError(NewError("unexpected EOF"), true, log);
  // Closures leave no record even though critical was set on all three calls.
  EXPECT_TRUE(sink->Records().empty());

  LogError(too_big, true, log);   // crash report and error record
  LogError(too_big, false, log);  // error record only
  LogError(NewError("broken pipe"), true, log);
  auto records = sink->Records();
  // Stops the test on a wrong count, because the loop below indexes three records.
  ASSERT_EQ(records.size(), 3u);
  const char* want[] = {"websocket payload too big", "websocket error", "websocket error"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto rec = nlohmann::json::parse(records[i]);
    EXPECT_EQ(rec["level"], "error");
    EXPECT_EQ(rec["message"], want[i]);
  }
  // Flushed before counting, since a report may still be on its way to the transport. Of the three
  // logged errors, only the critical 1009 makes one.
  EXPECT_TRUE(crash::Flush(30 * kSecond));
  EXPECT_EQ(transport->Count(), 1u);
  crash::Install(saved);
}

}  // namespace
}  // namespace qv::wsutil
