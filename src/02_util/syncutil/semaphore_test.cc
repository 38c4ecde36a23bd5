#include "02_util/syncutil/semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qv::syncutil {
namespace {

void WaitForWaiters(WeightedSemaphore& sem, size_t n) {
  while (sem.Waiters() < n) std::this_thread::yield();
}

TEST(WeightedSemaphoreTest, GrantsInArrivalOrder) {
  WeightedSemaphore sem(2);
  ASSERT_FALSE(sem.Acquire(Context(), 2));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // A big request first: the small ones behind it must not overtake it.
  int64_t sizes[] = {2, 1, 1};
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      ASSERT_FALSE(sem.Acquire(Context(), sizes[i]));
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    WaitForWaiters(sem, static_cast<size_t>(i + 1));
  }
  sem.Release(1);  // one unit free: the head needs two, so nobody moves
  EXPECT_EQ(sem.Waiters(), 3u);
  sem.Release(1);
  threads[0].join();
  sem.Release(1);  // one unit: only the next in line gets it
  threads[1].join();
  EXPECT_EQ(sem.Waiters(), 1u);
  sem.Release(1);
  threads[2].join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(WeightedSemaphoreTest, ContextEndsWaitAndLetsOthersGo) {
  WeightedSemaphore sem(1);
  ASSERT_FALSE(sem.Acquire(Context(), 1));
  auto [ctx, cancel] = WithCancel(Context());
  Error got;
  std::thread waiter([&, ctx = ctx] { got = sem.Acquire(ctx, 1); });
  WaitForWaiters(sem, 1);
  cancel();
  waiter.join();
  EXPECT_EQ(got, ErrCanceled);
  EXPECT_EQ(sem.Waiters(), 0u);
  // An ended context still gets a free unit at once when nobody waits.
  sem.Release(1);
  EXPECT_FALSE(sem.Acquire(ctx, 1));
  EXPECT_FALSE(sem.TryAcquire(1));
  // More than the size can never be granted.
  auto [short_ctx, c2] = WithTimeout(Context(), std::chrono::milliseconds(5));
  EXPECT_EQ(sem.Acquire(short_ctx, 5), ErrDeadlineExceeded);
  c2();
}

}  // namespace
}  // namespace qv::syncutil
