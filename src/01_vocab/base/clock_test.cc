#include "01_vocab/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "01_vocab/base/manual_clock.h"

namespace qv {
namespace {

TEST(ClockTest, RealClockReadsTheSystemClocks) {
  Clock* clock = ClockOr(nullptr);
  ASSERT_EQ(clock, RealClock());
  Time before = Now();
  SteadyTime steady_before = std::chrono::steady_clock::now();
  Time t = clock->Now();
  SteadyTime s = clock->SteadyNow();
  EXPECT_LE(before, t);
  EXPECT_LE(t, Now());
  EXPECT_TRUE(t.IsUTCZone());
  EXPECT_LE(steady_before, s);

  // A satisfied predicate or a deadline already past returns at once.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  clock->WaitUntil(lock, cv, s + std::chrono::hours(1), [] { return true; });
  clock->WaitUntil(lock, cv, s, [] { return false; });
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock(Time::FromUnix(100));
  EXPECT_EQ(clock.Now(), Time::FromUnix(100));
  EXPECT_EQ(clock.SteadyNow(), clock.start);
  clock.Set(Time::FromUnix(50));  // the wall clock may go back; the steady one stays
  EXPECT_EQ(clock.Now(), Time::FromUnix(50));
  EXPECT_EQ(clock.SteadyNow(), clock.start);

  std::mutex mu;
  std::condition_variable_any cv;
  bool woke = false;
  std::thread sleeper([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(lock, cv, clock.start + std::chrono::hours(1), [] { return false; });
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + std::chrono::hours(1)));
  clock.Advance(30 * kMinute);
  // Still asleep half-way: it is still registered towards its deadline.
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + std::chrono::hours(1)));
  clock.Advance(30 * kMinute);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now(), Time::FromUnix(50).Add(kHour));
  EXPECT_EQ(clock.SteadyNow(), clock.start + std::chrono::hours(1));
}

TEST(SleepForTest, EndsWhenTheClockPassesOrTheContextEnds) {
  ManualClock clock;
  std::atomic<int> slept{-1};
  std::thread sleeper([&] { slept = SleepFor(Context(), &clock, kMinute) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + std::chrono::minutes(1)));
  clock.Advance(kMinute - kNanosecond);
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + std::chrono::minutes(1)));
  EXPECT_EQ(slept, -1);
  clock.Advance(kNanosecond);
  sleeper.join();
  EXPECT_EQ(slept, 1);

  // Cancelled while asleep: false, though the clock never moved.
  auto [ctx, cancel] = WithCancel(Context());
  const SteadyTime far = clock.SteadyNow() + std::chrono::hours(1);
  std::thread cancelled([&, ctx = ctx] { slept = SleepFor(ctx, &clock, kHour) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitSleeper(far));
  cancel();
  cancelled.join();
  EXPECT_EQ(slept, 0);

  // An ended context, or nothing to wait for, returns at once.
  EXPECT_FALSE(SleepFor(ctx, &clock, kHour));
  EXPECT_FALSE(SleepFor(ctx, &clock, Duration::zero()));
  EXPECT_TRUE(SleepFor(Context(), &clock, Duration::zero()));
  EXPECT_TRUE(SleepFor(Context(), nullptr, kNanosecond));
}

// Sleepers that end while the clock advances: an Advance still notifying
// one must not touch what the sleeper kept on its stack (a sanitizer
// build sees it).
TEST(SleepForTest, SleepersMayEndWhileTheClockAdvances) {
  ManualClock clock;
  std::atomic<bool> stop{false};
  std::thread advancer([&] {
    while (!stop) clock.Advance(kNanosecond);
  });
  std::vector<std::thread> sleepers;
  for (int t = 0; t < 4; ++t) {
    sleepers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto [ctx, cancel] = WithCancel(Context());
        std::thread canceller([&cancel] { cancel(); });
        (void)SleepFor(ctx, &clock, kHour);
        canceller.join();
      }
    });
  }
  for (std::thread& t : sleepers) t.join();
  stop = true;
  advancer.join();
}

}  // namespace
}  // namespace qv
