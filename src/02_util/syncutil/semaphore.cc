#include "02_util/syncutil/semaphore.h"

namespace qv::syncutil {

Error WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  std::unique_lock lock(mu_);
  if (size_ - used_ >= n && waiters_.empty()) {
    used_ += n;
    return Error();
  }
  if (n > size_) {
    // Can never be granted: wait only for the context.
    lock.unlock();
    ctx.WaitDone();
    return ctx.Err();
  }
  auto it = waiters_.emplace(waiters_.end(), n);
  ctx.Wait(lock, it->cv, [&] { return it->granted; });
  if (it->granted) {
    waiters_.erase(it);
    return Error();
  }
  bool front = it == waiters_.begin();
  waiters_.erase(it);
  // Leaving the head of the queue may let those behind go.
  if (front) GrantWaiters();
  return ctx.Err();
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (size_ - used_ >= n && waiters_.empty()) {
    used_ += n;
    return true;
  }
  return false;
}

void WeightedSemaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
  if (used_ < 0) used_ = 0;
  GrantWaiters();
}

size_t WeightedSemaphore::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void WeightedSemaphore::GrantWaiters() {
  for (Waiter& w : waiters_) {
    if (w.granted) continue;
    if (size_ - used_ < w.n) break;  // strict arrival order
    used_ += w.n;
    w.granted = true;
    w.cv.notify_one();
  }
}

}  // namespace qv::syncutil
