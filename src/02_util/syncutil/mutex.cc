/*
 * Keeps a held flag under a briefly held inner mutex, so waiting for the lock happens on a
 * condition variable that a context can interrupt.
 */
#include "02_util/syncutil/mutex.h"

#include <stdexcept>

namespace qv::syncutil {

bool Mutex::Lock(const Context& cancel) {
  std::unique_lock lock(mu_);
  // Wait gives false when the context ended with the flag still set.
  if (!cancel.Wait(lock, cv_, [this] { return !locked_; })) return true;
  locked_ = true;
  return false;
}

void Mutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    if (!locked_) throw std::logic_error("syncutil: Unlock of unlocked Mutex");
    locked_ = false;
  }
  cv_.notify_one();
}

}  // namespace qv::syncutil
