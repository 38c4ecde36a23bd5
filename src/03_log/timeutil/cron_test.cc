#include "03_log/timeutil/cron.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "03_log/logutil/sinks.h"

namespace qv::timeutil {
namespace {

using namespace std::chrono_literals;

struct Signal {
  // Guards count.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard lock(mu);
    count++;
    cv.notify_all();
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
};

TEST(CronTest, ThrowingJobIsRecoveredAndTheScheduleGoesOn) {
  logutil::SetDevelopment(true);
  auto sink = std::make_shared<logutil::MemorySink>();
  auto cron = NewCron(logutil::Logger(sink), Location::UTC());
  Signal ran;
  int calls = 0;
  auto id = cron->AddFunc("* * * * * *", [&](const Context&) {
    if (++calls == 1) throw std::runtime_error("boom");
    ran.Add();
  });
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  cron->Start();
  ASSERT_TRUE(ran.AwaitAtLeast(1));
  cron->Stop().WaitDone();

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  auto rec = nlohmann::ordered_json::parse(records[0]);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "error", "time", "message"}));
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["error"], "boom");
  EXPECT_EQ(rec["message"], "cannot execute cron job");
}

TEST(CronTest, StopEndsRunningJobsAndTellsWhenTheyReturned) {
  auto cron = NewCron(logutil::Logger::Nop(), Location::UTC());
  Signal started;
  std::atomic<bool> saw_end{false}, returned{false};
  ASSERT_TRUE(cron->AddFunc("@every 1s",
                            [&](const Context& ctx) {
                              started.Add();
                              ctx.WaitDone();
                              saw_end = true;
                              returned = true;
                            })
                  .has_value());
  cron->Start();
  ASSERT_TRUE(started.AwaitAtLeast(1));
  Context done = cron->Stop();
  done.WaitDone();
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(returned);
  EXPECT_EQ(started.count, 1);
}

TEST(CronTest, StopWithoutStartAndRefusedExpressions) {
  auto cron = NewCron(logutil::Logger::Nop());
  EXPECT_TRUE(cron->Stop().Done());
  auto id = cron->AddFunc("*/5 * * * *", [](const Context&) {});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Is(ErrInvalidCronExpression));
}

TEST(CronTest, JobsAddedWhileRunningAreScheduled) {
  auto cron = NewCron(logutil::Logger::Nop(), Location::UTC());
  cron->Start();
  Signal ran;
  ASSERT_TRUE(cron->AddFunc("@every 1s", [&](const Context&) { ran.Add(); }).has_value());
  EXPECT_TRUE(ran.AwaitAtLeast(2));
  cron->Stop().WaitDone();
}

}  // namespace
}  // namespace qv::timeutil
