#include "02_util/syncutil/mutex.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

namespace qv::syncutil {
namespace {

TEST(MutexTest, LockCancelAndUnlock) {
  Mutex mu;
  EXPECT_FALSE(mu.Lock());
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(mu.Lock(ended));  // gave up at once; still held by the first holder

  auto [ctx, cancel2] = WithCancel(Context());
  std::latch waiting(1);
  bool abandoned = false;
  std::thread t([&, ctx = ctx] {
    waiting.count_down();
    abandoned = mu.Lock(ctx);
  });
  waiting.wait();
  cancel2();
  t.join();
  EXPECT_TRUE(abandoned);

  // Another thread may unlock; a waiter then takes the lock.
  std::thread waiter([&] { EXPECT_FALSE(mu.Lock()); });
  std::thread([&] { mu.Unlock(); }).join();
  waiter.join();
  mu.Unlock();
  EXPECT_THROW(mu.Unlock(), std::logic_error);
}

}  // namespace
}  // namespace qv::syncutil
