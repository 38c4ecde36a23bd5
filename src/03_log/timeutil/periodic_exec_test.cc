#include "03_log/timeutil/periodic_exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "01_vocab/base/manual_clock.h"

namespace qv::timeutil {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets a test wait for a count.
struct Runs {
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
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int Get() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(PeriodicExecTest, CooldownIsCappedByThePeriod) {
  EXPECT_EQ(NewPeriodicExec(1s, 5s, [](const Context&) {})->cooldown(), 1s);
  EXPECT_EQ(NewPeriodicExec(5s, 1s, [](const Context&) {})->cooldown(), 1s);
}

TEST(PeriodicExecTest, RunsEveryPeriodCountedFromTheLastRun) {
  ManualClock clock;
  Runs runs;
  PeriodicExec exec(
      1h, 10s, [&](const Context&) { runs.Add(); }, &clock);
  std::thread loop([&] { exec.Start(); });

  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 1h));
  clock.Advance(1h);
  ASSERT_TRUE(runs.AwaitAtLeast(1));
  // No cool-down after a timed run: the next period starts at once.
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 2h));

  // A trigger half-way resets the period.
  clock.Advance(30min);
  exec.Trigger();
  ASSERT_TRUE(runs.AwaitAtLeast(2));
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 1h + 30min + 10s));  // cool-down
  clock.Advance(10s);
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 2h + 30min));

  exec.Stop();
  loop.join();
  EXPECT_EQ(runs.Get(), 2);
}

TEST(PeriodicExecTest, TriggersDuringCooldownGiveOneMoreRunAfterIt) {
  ManualClock clock;
  Runs runs;
  PeriodicExec exec(
      1h, 10s, [&](const Context&) { runs.Add(); }, &clock);
  std::thread loop([&] { exec.Start(); });
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 1h));

  exec.Trigger();
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 10s));  // resting after the triggered run
  ASSERT_TRUE(runs.AwaitAtLeast(1));
  exec.Trigger();
  exec.Trigger();
  EXPECT_EQ(runs.Get(), 1);

  clock.Advance(10s);  // the cool-down ends: the pending trigger is served
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 20s));
  ASSERT_TRUE(runs.AwaitAtLeast(2));
  clock.Advance(10s);  // nothing pending: back to the period
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 10s + 1h));

  exec.Stop();
  loop.join();
  EXPECT_EQ(runs.Get(), 2);
}

TEST(PeriodicExecTest, StopDuringCooldownReturns) {
  ManualClock clock;
  Runs runs;
  PeriodicExec exec(
      1h, 10s, [&](const Context&) { runs.Add(); }, &clock);
  std::thread loop([&] { exec.Start(); });
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 1h));
  exec.Trigger();
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 10s));
  exec.Stop();
  loop.join();
  EXPECT_EQ(runs.Get(), 1);
}

TEST(PeriodicExecTest, StopEndsTheRunningRunAndWaitsForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> saw_end{false}, returned{false};
  PeriodicExec exec(1h, 0s, [&](const Context& ctx) {
    {
      std::lock_guard lock(mu);
      started = true;
      cv.notify_all();
    }
    ctx.WaitDone();
    saw_end = ctx.Done();
    returned = true;
  });
  std::thread loop([&] { exec.Start(); });
  exec.Trigger();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  exec.Stop();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(saw_end);
  loop.join();
}

TEST(PeriodicExecTest, StopBeforeStartMakesStartReturnAtOnce) {
  Runs runs;
  PeriodicExec exec(1ms, 0s, [&](const Context&) { runs.Add(); });
  exec.Stop();   // no loop: returns without waiting, the stop stays pending
  exec.Stop();   // at most one is kept
  exec.Start();  // takes it and returns without running
  EXPECT_EQ(runs.Get(), 0);

  // The second stop was not kept: this loop runs until stopped.
  std::thread loop([&] { exec.Start(); });
  ASSERT_TRUE(runs.AwaitAtLeast(1));
  exec.Stop();
  loop.join();
}

}  // namespace
}  // namespace qv::timeutil
