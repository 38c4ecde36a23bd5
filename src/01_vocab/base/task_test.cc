#include "01_vocab/base/task.h"

#include <gtest/gtest.h>

#include <latch>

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

}  // namespace
}  // namespace qv
