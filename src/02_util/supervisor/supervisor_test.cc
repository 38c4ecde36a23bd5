/*
 * Checks the cap, the waiting and the context rules of a Supervisor by running real tasks against
 * it. Latches tell the test thread that tasks have reached a known point, and gates hold tasks
 * there, so the expectations do not depend on timing. Task lambdas capture the test's locals by
 * reference, so a test calls Wait before those locals go out of scope.
 */
#include "02_util/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "01_vocab/base/gate.h"

namespace qv::supervisor {
namespace {

TEST(SupervisorTest, CapBoundsRunningTasks) {
  Supervisor sup({WithSupervisorMaxActive(2)});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  Gate gate;
  std::latch first_two(2);
  for (int i = 0; i < 5; i++) {
    sup.Go([&](const Context&) {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high; a failed exchange reloads p, so the loop
      // compares again with the newer value.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // A latch must not be counted below zero, so only the first two tasks may count. A later
      // task gets a unit only after an earlier one returned, and by then finished is at least 1.
      if (finished.load() == 0) first_two.count_down();
      gate.Pass();
      --running;
      ++finished;
    });
  }
  first_two.wait();
  EXPECT_EQ(running.load(), 2);
  gate.Open();
  sup.Wait();
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(peak.load(), 2);
}

// Whoever waits for a supervisor may free what the tasks' captures use when
// they are destroyed: Wait returns only after the captures are gone.
TEST(SupervisorTest, WaitReturnsAfterTheTaskCapturesAreDestroyed) {
  struct SlowToDestroy {
    std::atomic<bool>* destroyed;
    ~SlowToDestroy() {
      // The delay widens the gap between the end of the task function and the end of its captures;
      // a Wait that returned in that gap would read false.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      destroyed->store(true);
    }
  };
  for (int round = 0; round < 5; round++) {
    std::atomic<bool> destroyed{false};
    {
      Supervisor sup;
      auto held = std::make_shared<SlowToDestroy>(&destroyed);
      sup.Go([held](const Context&) {});
      held.reset();  // the task holds the last reference
      sup.Wait();
      EXPECT_TRUE(destroyed.load()) << "round " << round;
    }
  }
}

TEST(SupervisorTest, WaiterWithEndedContextRunsWithoutUnit) {
  auto [base, cancel_base] = WithCancel(Context());
  Supervisor sup({WithSupervisorBaseContext(base), WithSupervisorMaxActive(1)});
  Gate hold;
  std::latch holder_running(1);
  sup.Go([&](const Context&) {
    holder_running.count_down();
    hold.Pass();
  });
  holder_running.wait();
  std::latch second_ran(1);
  // A plain bool is enough: it is written before count_down, which happens before
  // second_ran.wait() returns.
  bool second_saw_end = false;
  sup.Go([&](const Context& ctx) {
    second_saw_end = ctx.Done();
    second_ran.count_down();
  });
  // The first task's context ends too, but that task watches only the gate and so keeps the single
  // unit.
  sup.Stop();         // ends the waiting task's context
  second_ran.wait();  // runs although the first task still holds the unit
  EXPECT_TRUE(second_saw_end);
  hold.Open();
  sup.Wait();
  cancel_base();
}

TEST(SupervisorTest, StopAndCloseSemantics) {
  Supervisor sup;
  std::latch started(1);
  Context before;
  sup.Go([&](const Context& ctx) {
    before = ctx;
    started.count_down();
    // Only Stop lets this task finish, so the Wait below would hang if Stop did not end its
    // context.
    ctx.WaitDone();
  });
  started.wait();
  sup.Stop();
  sup.Wait();
  EXPECT_TRUE(before.Done());

  Context after;
  sup.Go([&](const Context& ctx) { after = ctx; });
  sup.Wait();
  EXPECT_FALSE(after.Done());

  sup.Close();
  std::atomic<bool> ran{false};
  Context closed;
  sup.Go([&](const Context& ctx) {
    closed = ctx;
    ran = true;
  });
  sup.Wait();  // still waits for tasks started after Close
  EXPECT_TRUE(ran);
  EXPECT_TRUE(closed.Done());
  // This context was handed out before Close to a task that has long finished; Close ends it as
  // well.
  EXPECT_TRUE(after.Done());
  // Stop gives later tasks a fresh context only while the supervisor is open, so after Close the
  // active one must stay ended.
  sup.Stop();
  EXPECT_TRUE(sup.ActiveContext().Done());
}

TEST(SupervisorTest, BaseContextEndsEveryTask) {
  auto [base, cancel] = WithCancel(Context());
  Supervisor sup({WithSupervisorBaseContext(base)});
  std::latch started(3);
  for (int i = 0; i < 3; i++) {
    sup.Go([&](const Context& ctx) {
      started.count_down();
      ctx.WaitDone();
    });
  }
  started.wait();
  cancel();
  sup.Wait();
  EXPECT_TRUE(sup.BaseContext().Done());
}

}  // namespace
}  // namespace qv::supervisor
