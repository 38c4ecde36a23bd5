/*
 * Runs one loop that sleeps until the deadline, a trigger or a stop and hands each run to the
 * supervisor. Trigger and Stop set flags under the mutex and notify; the loop in Start clears
 * them. Stop waits for the loop to end before it waits for the runs, so that loop adds no run
 * behind it.
 */
#include "03_log/timeutil/periodic_exec.h"

#include <algorithm>

namespace qv::timeutil {

PeriodicExec::PeriodicExec(Duration period, Duration cooldown, Func fn, Clock* clock)
    : period_(period),
      cooldown_(std::min(cooldown, period)),
      fn_(std::move(fn)),
      clock_(ClockOr(clock)) {}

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
  SteadyTime deadline = clock_->SteadyNow() + period_;
  const std::function<bool()> woken = [this] { return trigger_pending_ || stop_pending_; };
  const std::function<bool()> stopped = [this] { return stop_pending_; };
  while (true) {
    clock_->WaitUntil(lock, cv_, deadline, woken);
    if (stop_pending_) return finish();
    bool triggered = trigger_pending_;
    if (!triggered && clock_->SteadyNow() < deadline) continue;
    trigger_pending_ = false;

    supv_.Go(fn_);
    // Set before the cool-down, so the rest counts towards the period: with 1h and 10s the next
    // timed run comes 1h after this one, not 1h 10s.
    deadline = clock_->SteadyNow() + period_;

    if (triggered) {
      // Waits on stopped, not woken: a trigger stays pending through the rest and the next pass
      // serves it at once.
      clock_->WaitUntil(lock, cv_, clock_->SteadyNow() + cooldown_, stopped);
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
    if (!running_) return;
    cv_.wait(lock, [this] { return !running_; });
  }
  supv_.StopAndWait();
}

}  // namespace qv::timeutil
