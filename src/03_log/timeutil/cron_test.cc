/*
 * Tests the scheduler that runs jobs from cron expressions. Where jobs have to fire, a ManualClock
 * stands in for real time: the test waits until the scheduler sleeps, moves the clock, and then
 * waits on a Signal that the job raises. The cases cover a throwing job, stopping with and without
 * a running job, adding jobs after the start, and a wall clock set forward.
 */
#include "03_log/timeutil/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "01_vocab/base/manual_clock.h"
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
    // The predicate is checked before sleeping, so an Add that came earlier is not missed. The 60
    // seconds are real time and only limit how long a failing test hangs.
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
};

// Moves clock a second on, once the scheduler sleeps until then.
void NextSecond(ManualClock& clock) {
  // Waiting first makes sure the scheduler has set its deadline from the old time before the clock
  // moves.
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyNow() + std::chrono::seconds(1)));
  clock.Advance(kSecond);
}

TEST(CronTest, ThrowingJobIsRecoveredAndTheScheduleGoesOn) {
  logutil::SetDevelopment(true);
  auto sink = std::make_shared<logutil::MemorySink>();
  ManualClock clock;
  auto cron = NewCron(logutil::Logger(sink), Location::UTC(), &clock);
  Signal ran;
  std::atomic<int> calls{0};
  auto id = cron->AddFunc("* * * * * *", [&](const Context&) {
    // The first run throws before it reaches Add, so ran counts only the runs after the failure.
    if (++calls == 1) throw std::runtime_error("boom");
    ran.Add();
  });
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  cron->Start();
  NextSecond(clock);
  NextSecond(clock);
  ASSERT_TRUE(ran.AwaitAtLeast(1));
  // Waits for running jobs to return before the log records are read.
  cron->Stop().WaitDone();

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  auto rec = nlohmann::ordered_json::parse(records[0]);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the keys as they were written, so this checks their order as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "error", "time", "message"}));
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["error"], "boom");
  EXPECT_EQ(rec["message"], "cannot execute cron job");
}

TEST(CronTest, StopEndsRunningJobsAndTellsWhenTheyReturned) {
  ManualClock clock;
  auto cron = NewCron(logutil::Logger::Nop(), Location::UTC(), &clock);
  Signal started;
  std::atomic<bool> saw_end{false}, returned{false};
  ASSERT_TRUE(cron->AddFunc("@every 1s",
                            [&](const Context& ctx) {
                              started.Add();
                              // Holds the job until its context ends, so it is still running when
                              // Stop is called. The flags are set afterwards and show that Stop's
                              // context finishes only once the job has returned.
                              ctx.WaitDone();
                              saw_end = true;
                              returned = true;
                            })
                  .has_value());
  cron->Start();
  NextSecond(clock);
  ASSERT_TRUE(started.AwaitAtLeast(1));
  Context done = cron->Stop();
  done.WaitDone();
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(returned);
  EXPECT_EQ(started.count, 1);
}

TEST(CronTest, StopWithoutStartAndRefusedExpressions) {
  auto cron = NewCron(logutil::Logger::Nop());
  // With nothing started there is nothing to wait for, so the context is already done.
  EXPECT_TRUE(cron->Stop().Done());
  auto id = cron->AddFunc("*/5 * * * *", [](const Context&) {});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Is(ErrInvalidCronExpression));
}

TEST(CronTest, JobsAddedWhileRunningAreScheduled) {
  ManualClock clock;
  auto cron = NewCron(logutil::Logger::Nop(), Location::UTC(), &clock);
  cron->Start();
  Signal ran;
  // Added after Start, so the running loop has to take up the new job; two one-second steps must
  // then give two runs.
  ASSERT_TRUE(cron->AddFunc("@every 1s", [&](const Context&) { ran.Add(); }).has_value());
  NextSecond(clock);
  NextSecond(clock);
  EXPECT_TRUE(ran.AwaitAtLeast(2));
  cron->Stop().WaitDone();
}

// The loop never sleeps longer than a minute, so a wall clock set forward
// past a job's time is noticed within one.
TEST(CronTest, AWallClockSetForwardIsNoticedWithinAMinute) {
  ManualClock clock(Time::FromUnix(1'700'000'000));  // 22:13:20 UTC
  auto cron = NewCron(logutil::Logger::Nop(), Location::UTC(), &clock);
  Signal ran;
  ASSERT_TRUE(cron->AddFunc("0 0 * * * *", [&](const Context&) { ran.Add(); }).has_value());
  cron->Start();
  // The next firing, 23:00:00, is 2800 seconds away, yet the sleep is expected to end after 60.
  ASSERT_TRUE(clock.AwaitSleeper(clock.SteadyNow() + std::chrono::minutes(1)));
  // The wall clock jumps to 23:13:20, past the firing time; the minute added next wakes the
  // sleeper, which must then notice.
  clock.Set(Time::FromUnix(1'700'000'000 + 3600));
  clock.Advance(kMinute);
  EXPECT_TRUE(ran.AwaitAtLeast(1));
  cron->Stop().WaitDone();
}

}  // namespace
}  // namespace qv::timeutil
