/*
 * Arrivals and the opening share one condition variable, so each change notifies all waiters, and
 * each rechecks its own predicate; an early Open is not lost, because open_ stays set.
 */
#include "01_vocab/base/gate.h"

namespace qv {

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void Gate::Pass() {
  std::unique_lock lock(mu_);
  ++entered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

bool Gate::PassWithin(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  ++entered_;
  cv_.notify_all();
  return cv_.wait_for(lock, bound, [&] { return open_; });
}

void Gate::WaitEntered(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return entered_ >= n; });
}

}  // namespace qv
