/*
 * Checks the lock wrappers by observing them from a second thread: while a guard is in scope the
 * other thread must fail to take the lock, and afterwards it must succeed. The condition variable
 * tests add that a wait returns with the caller still holding its mutex, whether it ends by a
 * notification, a timeout or an exception.
 */
#include "01_vocab/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

// Whether another thread can take the lock right now.
bool FreeElsewhere(Mutex& mu) {
  bool took = false;
  // The probe needs its own thread, because try_lock on a std::mutex the caller already owns is
  // undefined behaviour. Joining at once makes took safe to read and ensures the probe has let go
  // of the lock.
  std::thread([&] {
    if (mu.TryLock()) {
      took = true;
      mu.Unlock();
    }
  }).join();
  return took;
}

TEST(MutexTest, LocksHoldForTheirScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));

  {
    UniqueLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));

  // Left unlocked at the end of the scope: the destructor must not unlock
  // a second time (which would free a lock another thread holds next).
  {
    UniqueLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(MutexTest, SharedMutexLetsReadersShareAndWritersExclude) {
  SharedMutex mu;
  // Tries either mode from another thread, so a hold can be tested against both readers and
  // writers.
  auto elsewhere = [&](bool shared) {
    bool took = false;
    std::thread([&] {
      if (shared) {
        if (mu.TryLockShared()) {
          took = true;
          mu.UnlockShared();
        }
      } else if (mu.TryLock()) {
        took = true;
        mu.Unlock();
      }
    }).join();
    return took;
  };
  {
    ReaderLock lock(mu);
    EXPECT_TRUE(elsewhere(/*shared=*/true));
    EXPECT_FALSE(elsewhere(/*shared=*/false));
  }
  {
    WriterLock lock(mu);
    EXPECT_FALSE(elsewhere(/*shared=*/true));
    EXPECT_FALSE(elsewhere(/*shared=*/false));
  }
  EXPECT_TRUE(elsewhere(/*shared=*/false));
}

class CondVarTest : public ::testing::Test {
 protected:
  Mutex mu_;
  CondVar cv_;
  int value_ GUARDED_BY(mu_) = 0;
};

TEST_F(CondVarTest, WaitReturnsHoldingTheLockOnceThePredicateHolds) {
  std::thread setter([this] {
    for (int i = 1; i <= 3; ++i) {
      MutexLock lock(mu_);
      value_ = i;
      cv_.NotifyAll();
    }
  });
  {
    MutexLock lock(mu_);
    // The setter may run before, during or after this call. No wake-up can be missed, as the
    // predicate is checked under the lock first and value_ stays at 3 once it gets there.
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return value_ == 3; });
    EXPECT_EQ(value_, 3);
    EXPECT_FALSE(FreeElsewhere(mu_));
  }
  setter.join();
  EXPECT_TRUE(FreeElsewhere(mu_));
}

TEST_F(CondVarTest, TimedWaitsReportThePredicate) {
  UniqueLock lock(mu_);
  // No setter exists yet and value_ is 0, so both timed waits can only run out.
  EXPECT_FALSE(cv_.WaitFor(mu_, std::chrono::milliseconds(1),
                           [this]() REQUIRES(mu_) { return value_ > 0; }));
  EXPECT_FALSE(cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(1),
                             [this]() REQUIRES(mu_) { return value_ > 0; }));
  EXPECT_FALSE(FreeElsewhere(mu_));

  std::thread setter([this] {
    MutexLock lock(mu_);
    value_ = 1;
    cv_.NotifyOne();
  });
  // The bound only keeps a broken wake-up from hanging the test.
  EXPECT_TRUE(
      cv_.WaitFor(mu_, std::chrono::minutes(2), [this]() REQUIRES(mu_) { return value_ > 0; }));
  // Given back before the join: had the wait timed out, the setter could still be blocked on this
  // lock, and joining it while holding the lock would deadlock.
  lock.Unlock();
  setter.join();
}

TEST_F(CondVarTest, ThrowingPredicateLeavesTheCallerHoldingTheLock) {
  {
    MutexLock lock(mu_);
    // The predicate runs before any sleep, so it throws at once with no notifier needed. The hold
    // lent to the standard lock must return to the caller during unwinding; otherwise the mutex
    // would be unlocked here and again by MutexLock.
    EXPECT_THROW(cv_.Wait(mu_, []() -> bool { throw std::runtime_error("predicate"); }),
                 std::runtime_error);
    EXPECT_FALSE(FreeElsewhere(mu_));
  }
  EXPECT_TRUE(FreeElsewhere(mu_));
}

}  // namespace
}  // namespace qv
