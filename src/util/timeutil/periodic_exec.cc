/*
 * Runs a function each period, or sooner on a trigger, in a loop that keeps the thread calling
 * Start until a stop. Trigger and Stop only set flags under mu_ and notify cv_; the loop reads
 * them when it wakes.
 */
#include "util/timeutil/periodic_exec.h"

#include <algorithm>

namespace qv::timeutil {

namespace {

class SteadyClock final : public TimerClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, const std::function<bool()>& pred) override {
    cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

TimerClock* SteadyTimerClock() {
  static SteadyClock clock;
  return &clock;
}

PeriodicExec::PeriodicExec(Duration period, Duration cooldown, Func fn, TimerClock* clock)
    : period_(period),
      cooldown_(std::min(cooldown, period)),
      fn_(std::move(fn)),
      clock_(clock ? clock : SteadyTimerClock()) {}

PeriodicExec::~PeriodicExec() {
  {
    std::unique_lock lock(mu_);
    if (running_) {
      stop_pending_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !running_; });
    }
  }
  supv_.CloseAndWait();
}

void PeriodicExec::Start() {
  std::unique_lock lock(mu_);
  // A stop that came before the loop began is used up here, so this call returns without running
  // anything.
  if (stop_pending_) {
    stop_pending_ = false;
    return;
  }
  running_ = true;
  auto finish = [&] {
    stop_pending_ = false;
    running_ = false;
    cv_.notify_all();
  };
  SteadyTime deadline = clock_->Now() + period_;
  const std::function<bool()> woken = [this] { return trigger_pending_ || stop_pending_; };
  const std::function<bool()> stopped = [this] { return stop_pending_; };
  while (true) {
    clock_->WaitUntil(lock, cv_, deadline, woken);
    if (stop_pending_) return finish();
    bool triggered = trigger_pending_;
    // Woken early with neither flag set, the loop waits again for the same deadline.
    if (!triggered && clock_->Now() < deadline) continue;
    trigger_pending_ = false;

    supv_.Go(fn_);
    deadline = clock_->Now() + period_;

    if (triggered) {
      // Only a stop ends the cooldown early. Triggers arriving meanwhile share one flag and give a
      // single run afterwards.
      clock_->WaitUntil(lock, cv_, clock_->Now() + cooldown_, stopped);
      if (stop_pending_) return finish();
    }
  }
}

void PeriodicExec::Trigger() {
  std::lock_guard lock(mu_);
  trigger_pending_ = true;
  cv_.notify_all();
}

void PeriodicExec::Stop() {
  {
    std::unique_lock lock(mu_);
    stop_pending_ = true;
    cv_.notify_all();
    // The flag stays set here, which makes the next Start return at once.
    if (!running_) return;
    cv_.wait(lock, [this] { return !running_; });
  }
  supv_.StopAndWait();
}

}  // namespace qv::timeutil
