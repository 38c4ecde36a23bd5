#include "01_vocab/base/manual_clock.h"

#include <algorithm>

namespace qv {

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            SteadyTime deadline, const std::function<bool()>& pred) const {
  Sleeper self{lock.mutex(), &cv, deadline};
  {
    std::lock_guard l(mu_);
    sleepers_.push_back(&self);
    sleepers_cv_.notify_all();
  }
  cv.wait(lock, [&] { return pred() || SteadyNow() >= deadline; });
  // An Advance may still be about to notify this sleeper under its lock:
  // leave only once none is, with the lock given up meanwhile. The caller
  // checks its state after the wait, as after any wake-up.
  lock.unlock();
  {
    std::unique_lock l(mu_);
    std::erase(sleepers_, &self);
    sleepers_cv_.wait(l, [&] { return self.pins == 0; });
  }
  lock.lock();
}

void ManualClock::Set(Time wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

void ManualClock::Advance(Duration d) {
  std::vector<Sleeper*> woken;
  {
    std::lock_guard lock(mu_);
    wall_ = wall_.Add(d);
    steady_ += d;
    for (Sleeper* s : sleepers_) {
      ++s->pins;
      woken.push_back(s);
    }
  }
  // Under each sleeper's own lock, so that a sleeper between its check and
  // its wait cannot miss the wake-up; the clock's lock is not held here, as
  // a sleeper takes it under its own.
  for (Sleeper* s : woken) {
    std::lock_guard lock(*s->mu);
    s->cv->notify_all();
  }
  {
    std::lock_guard lock(mu_);
    for (Sleeper* s : woken) --s->pins;
  }
  sleepers_cv_.notify_all();
}

bool ManualClock::AwaitSleeper(SteadyTime deadline) const {
  std::unique_lock lock(mu_);
  return sleepers_cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->deadline == deadline; });
  });
}

}  // namespace qv
