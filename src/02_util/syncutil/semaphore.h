// A weighted semaphore whose waiters are served in arrival order.
//
// Acquire grants units at once when enough are free and nobody waits (even
// when the context has already ended); otherwise the caller queues until its
// turn comes and enough units are free, or its context ends.
//
// Thread safety: all operations may be called from any thread.
#ifndef QV_02_UTIL_SYNCUTIL_SEMAPHORE_H_
#define QV_02_UTIL_SYNCUTIL_SEMAPHORE_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "01_vocab/base/context.h"

namespace qv::syncutil {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n units; the context's error when it ended before they were granted.
  Error Acquire(const Context& ctx, int64_t n);
  bool TryAcquire(int64_t n);
  void Release(int64_t n);
  // Number of callers waiting in Acquire.
  size_t Waiters();

 private:
  // Each waiter sleeps on its own condition: a grant wakes only the
  // callers it serves, not every task in the queue.
  struct Waiter {
    explicit Waiter(int64_t units) : n(units) {}
    int64_t n;
    bool granted = false;
    std::condition_variable_any cv;
  };
  void GrantWaiters();  // mu_ held

  // Guards used_ and waiters_ (with each waiter's granted flag).
  std::mutex mu_;
  const int64_t size_;
  int64_t used_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace qv::syncutil

#endif  // QV_02_UTIL_SYNCUTIL_SEMAPHORE_H_
