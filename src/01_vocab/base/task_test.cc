#include "01_vocab/base/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

namespace qv {
namespace {

TEST(WorkerPoolTest, BlockedTasksDoNotStarveNewOnes) {
  constexpr int kBlocked = 16;
  std::latch all_started(kBlocked);
  std::latch release(1);
  std::latch done(kBlocked);
  for (int i = 0; i < kBlocked; i++) {
    Spawn([&] {
      all_started.count_down();
      release.wait();
      done.count_down();
    });
  }
  // Every task runs at once even though all earlier ones block.
  all_started.wait();
  EXPECT_GE(GetPoolStats().threads, static_cast<size_t>(kBlocked));
  release.count_down();
  done.wait();
}

// Beyond the threads it starts at once, the pool still never stays stuck:
// tasks that each wait until all of them run (more of them than it starts
// at once) all get a thread of their own in the end.
TEST(WorkerPoolTest, TasksWaitingForEachOtherBeyondTheFirstThreadsAllRun) {
  constexpr int kTasks = 150;
  std::latch all_started(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; i++) {
    Spawn([&] {
      all_started.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(GetPoolStats().threads, static_cast<size_t>(kTasks));
}

// After a burst, a trickle of tasks (one at a time, as a server's steady
// load) is served by the same few threads, and the others retire: the pool
// does not stay at its peak for as long as any task keeps arriving.
TEST(WorkerPoolTest, ThreadsBeyondASteadyLoadRetire) {
  constexpr int kBurst = 32;
  std::latch all_started(kBurst);
  std::latch burst_done(kBurst);
  for (int i = 0; i < kBurst; i++) {
    Spawn([&] {
      all_started.arrive_and_wait();
      burst_done.count_down();
    });
  }
  burst_done.wait();
  ASSERT_GE(GetPoolStats().threads, static_cast<size_t>(kBurst));
  // Bounded: the threads retire 10 s after their last task.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (GetPoolStats().threads > 4 && std::chrono::steady_clock::now() < until) {
    std::latch ran(1);
    Spawn([&] { ran.count_down(); });
    ran.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(GetPoolStats().threads, 4u);
}

}  // namespace
}  // namespace qv
