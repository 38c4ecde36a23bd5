#include "02_util/supervisor/supervisor.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "01_vocab/base/task.h"
#include "02_util/syncutil/semaphore.h"

namespace qv::supervisor {

SupervisorOption WithSupervisorBaseContext(Context base) {
  return [base = std::move(base)](SupervisorConfig& c) { c.base = base; };
}

SupervisorOption WithSupervisorMaxActive(int64_t n) {
  return [n](SupervisorConfig& c) { c.max_active = n; };
}

struct Supervisor::State {
  // Guards count; count_cv wakes its waiters.
  std::mutex count_mu;
  std::condition_variable count_cv;
  int64_t count = 0;

  std::optional<syncutil::WeightedSemaphore> semaphore;

  Context base;
  CancelFunc base_cancel;

  // Guards active and active_cancel.
  mutable std::shared_mutex active_mu;
  Context active;
  CancelFunc active_cancel;

  void Finish() {
    std::lock_guard lock(count_mu);
    if (--count == 0) count_cv.notify_all();
  }
};

Supervisor::Supervisor(std::initializer_list<SupervisorOption> options)
    : state_(std::make_shared<State>()) {
  SupervisorConfig config;
  for (const auto& opt : options) opt(config);
  if (config.max_active > 0) state_->semaphore.emplace(config.max_active);
  std::tie(state_->base, state_->base_cancel) = WithCancel(config.base).Release();
  std::tie(state_->active, state_->active_cancel) = WithCancel(state_->base).Release();
}

// Tasks keep the shared state alive; owners close and wait before they go.
Supervisor::~Supervisor() = default;

void Supervisor::Go(std::function<void(const Context&)> task) {
  Context ctx = ActiveContext();
  {
    std::lock_guard lock(state_->count_mu);
    state_->count++;
  }
  Spawn([state = state_, ctx = std::move(ctx), task = std::move(task)]() mutable {
    bool holds_unit = false;
    {
      // The task and its context are destroyed here, before the task counts
      // as finished: whoever waits for the supervisor may free what the
      // task's captures still use in their destructors.
      auto run = std::move(task);
      Context run_ctx = std::move(ctx);
      if (state->semaphore) holds_unit = !state->semaphore->Acquire(run_ctx, 1);
      run(run_ctx);
    }
    if (holds_unit) state->semaphore->Release(1);
    state->Finish();
  });
}

Context Supervisor::BaseContext() const { return state_->base; }

Context Supervisor::ActiveContext() const {
  std::shared_lock lock(state_->active_mu);
  return state_->active;
}

void Supervisor::Wait() const {
  std::unique_lock lock(state_->count_mu);
  state_->count_cv.wait(lock, [this] { return state_->count == 0; });
}

void Supervisor::Stop() {
  CancelFunc old_cancel;
  {
    std::unique_lock lock(state_->active_mu);
    old_cancel = std::move(state_->active_cancel);
    std::tie(state_->active, state_->active_cancel) = WithCancel(state_->base).Release();
  }
  // Ended outside the lock: ending runs the done callbacks of the tasks'
  // contexts, which may start new tasks.
  old_cancel();
}

void Supervisor::StopAndWait() {
  Stop();
  Wait();
}

void Supervisor::Close() { state_->base_cancel(); }

void Supervisor::CloseAndWait() {
  Close();
  Wait();
}

}  // namespace qv::supervisor
