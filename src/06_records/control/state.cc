/*
 * Runs the engine's commands one at a time and keeps its running flag in step with the main loop.
 * A command takes the controller with Acquire, offers its signal, records and announces the change
 * if the signal was taken, and ends with Release. A Reset that arrives meanwhile is left as a
 * request, which the waiting command carries out in Signal or at the latest in Release. The hub's
 * mutex guards the state but is not held while subscribers' tasks are started.
 */
#include "06_records/control/state.h"

#include <mutex>

namespace qv::control {

std::string_view String(Action action) {
  switch (action) {
    case Action::kStart:
      return "start";
    case Action::kStop:
      return "stop";
    case Action::kShutdown:
      return "shutdown";
  }
  return "";
}

State::State(logutil::Logger log)
    : init_at_(Now()), hub_(std::make_shared<SignalHub>(3)), log_(std::move(log)) {
  changed_at_ = Now();
}

State::~State() { Close(); }

Duration State::Uptime() const { return Now().Sub(init_at_); }

// Waits for a command in progress, so a caller sees its outcome; Snapshot does not wait.
bool State::IsRunning() const {
  std::unique_lock lock(hub_->mutex());
  hub_->cv().wait(lock, [&] { return !busy_; });
  return running_;
}

Time State::ChangedAt() const {
  std::unique_lock lock(hub_->mutex());
  hub_->cv().wait(lock, [&] { return !busy_; });
  return changed_at_;
}

StateSnapshot State::Snapshot() const {
  std::lock_guard lock(hub_->mutex());
  return StateSnapshot{running_, changed_at_, Now().Sub(init_at_), stop_reason_};
}

void State::SetStartCheck(StartCheck check) {
  std::unique_lock lock(check_mu_);
  start_check_ = std::move(check);
}

Error State::CheckStart(const Context& ctx) const {
  // Works on a copy, so a slow check does not block SetStartCheck.
  StartCheck check;
  {
    std::shared_lock lock(check_mu_);
    check = start_check_;
  }
  if (!check || Snapshot().running) return Error();
  return check(ctx);
}

void State::OnChange(ChangeFunc fn) {
  std::unique_lock lock(fns_mu_);
  fns_.push_back(std::move(fn));
}

void State::Acquire() {
  std::unique_lock lock(hub_->mutex());
  hub_->cv().wait(lock, [&] { return !busy_; });
  busy_ = true;
}

void State::Release() {
  std::unique_lock lock(hub_->mutex());
  // Catches a reset requested after the signal was settled, or by a command that sent none. It is
  // done before busy_ is cleared, so no new command can start ahead of it.
  if (reset_requested_) {
    lock.unlock();
    DoReset();
    lock.lock();
  }
  busy_ = false;
  hub_->cv().notify_all();
}

// The controller must be held. A withdrawn start or shutdown is offered again, which ends because
// DoReset clears the request that withdrew it.
SendResult State::Signal(int queue) {
  for (;;) {
    std::unique_lock lock(hub_->mutex());
    SendResult r = hub_->SendLocked(lock, queue, [&] { return reset_requested_; });
    if (r == SendResult::kTaken && queue == kShutDownQueue) {
      // The loop ends on a shutdown: nothing will ever take a signal again.
      hub_->EndLocked();
    }
    if (r != SendResult::kWithdrawn) return r;
    lock.unlock();
    DoReset();
    // The loop no longer waits for a stop after its reset; it takes a start
    // or a shutdown once its Reset has returned.
    if (queue == kStopQueue) return r;
  }
}

void State::DoReset() {
  bool was_running;
  {
    std::lock_guard lock(hub_->mutex());
    was_running = running_;
  }
  if (was_running) {
    // Announced only if the engine was running, so a reset of a stopped engine is silent, though
    // it still updates the change time.
    ExecFns(Action::kStop);
    log_.Info("stopped");
  }
  std::lock_guard lock(hub_->mutex());
  changed_at_ = Now();
  running_ = false;
  // A reset without a reason keeps the earlier one, unlike Stop, which clears it.
  if (!reset_reason_.empty()) stop_reason_ = std::move(reset_reason_);
  reset_reason_.clear();
  if (reset_requested_) {
    reset_requested_ = false;
    // Tells the caller waiting in Reset that its request was done by another thread.
    ++resets_done_;
  }
  hub_->cv().notify_all();
}

void State::ExecFns(Action action) {
  std::shared_lock lock(fns_mu_);
  for (const ChangeFunc& fn : fns_) {
    // Each task owns a copy of the function, so it does not depend on the list after the lock is
    // gone.
    supv_.Go([fn, action](const Context& ctx) { fn(ctx, action); });
  }
}

void State::ExecHardStop() {
  std::shared_lock lock(hard_stop_mu_);
  if (!hard_stop_) return;
  hard_stop_();
  log_.Info("hard stop initiated");
}

void State::Start() {
  Acquire();
  bool running;
  {
    std::lock_guard lock(hub_->mutex());
    running = running_;
  }
  // A start of a running engine sends nothing. After a shutdown the signal ends at once and the
  // state stays as it is.
  if (!running && Signal(kStartQueue) == SendResult::kTaken) {
    {
      std::lock_guard lock(hub_->mutex());
      changed_at_ = Now();
      running_ = true;
    }
    ExecFns(Action::kStart);
    log_.Info("started");
  }
  Release();
}

void State::Stop(bool hard) { StopFor(hard, {}); }

void State::Halt(std::string reason) { StopFor(true, std::move(reason)); }

void State::StopFor(bool hard, std::string reason) {
  Acquire();
  bool running;
  {
    std::lock_guard lock(hub_->mutex());
    running = running_;
  }
  if (running) {
    // Cancels the running cycle before the signal is offered, as the loop may not take the signal
    // until that cycle ends.
    if (hard) ExecHardStop();
    // If a reset overtook the stop, DoReset has already recorded and announced it, and the reason
    // given here is dropped.
    if (Signal(kStopQueue) == SendResult::kTaken) {
      {
        std::lock_guard lock(hub_->mutex());
        changed_at_ = Now();
        running_ = false;
        stop_reason_ = std::move(reason);
      }
      ExecFns(Action::kStop);
      log_.Info("stopped");
    }
  }
  Release();
}

// Does not test the running flag, since a stopped engine can be shut down too.
void State::ShutDown(bool hard) {
  Acquire();
  if (hard) ExecHardStop();
  // Taken or not (the loop may have ended already), the engine is to shut
  // down and whoever waits for the announcement must get it.
  Signal(kShutDownQueue);
  {
    std::lock_guard lock(hub_->mutex());
    changed_at_ = Now();
    running_ = false;
  }
  ExecFns(Action::kShutdown);
  log_.Info("shut down");
  Release();
}

// Two separate commands: the controller is released in between, so another command may run before
// the start.
void State::Restart(bool hard) {
  Stop(hard);
  Start();
  log_.Info("restarted");
}

void State::Reset(std::string reason) {
  std::unique_lock lock(hub_->mutex());
  reset_reason_ = std::move(reason);
  if (busy_) {
    // The command holding the controller may be waiting for this very loop
    // to take its signal: ask it to carry out the reset.
    const uint64_t done = resets_done_;
    reset_requested_ = true;
    hub_->cv().notify_all();
    hub_->cv().wait(lock, [&] { return resets_done_ != done || !busy_; });
    if (resets_done_ != done) return;
  }
  // The controller is free, so this thread does the reset itself; clearing the request keeps
  // Release from doing it a second time.
  busy_ = true;
  reset_requested_ = false;
  lock.unlock();
  DoReset();
  Release();
}

void State::EnableHardStop(std::function<void()> fn) {
  std::unique_lock lock(hard_stop_mu_);
  hard_stop_ = std::move(fn);
}

void State::DisableHardStop() {
  std::unique_lock lock(hard_stop_mu_);
  hard_stop_ = nullptr;
}

void State::Close() { supv_.CloseAndWait(); }

}  // namespace qv::control
