// Periodic execution with triggers and a cool-down.
//
// A PeriodicExec runs its function every repeat period and, on Trigger, at
// once. The period counts from the last run, whichever caused it; after a
// triggered run the loop rests for the cool-down (never longer than the
// period) and triggers given meanwhile wait for its end, at most one of them
// being served. Runs are tasks of the executor's own supervisor with its
// active context; the loop does not wait for them, so runs overlap when the
// function takes longer than a period. Faults inside the function are not
// caught here.
//
//   auto poll = timeutil::NewPeriodicExec(1500ms, 500ms, [&](const Context& ctx) { Poll(ctx); });
//   supv.Go([poll](const Context&) { poll->Start(); });
//   poll->Trigger();
//   poll->Stop();
//
// Thread safety: Trigger and Stop may be called from any task while Start
// runs on another.
#ifndef QV_03_LOG_TIMEUTIL_PERIODIC_EXEC_H_
#define QV_03_LOG_TIMEUTIL_PERIODIC_EXEC_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "02_util/supervisor/supervisor.h"

namespace qv::timeutil {

class PeriodicExec {
 public:
  using Func = std::function<void(const Context&)>;

  // The cool-down is the smaller of cooldown and period. The timers run on
  // clock's steady time (the real clock when null).
  PeriodicExec(Duration period, Duration cooldown, Func fn, Clock* clock = nullptr);
  // Stops the loop and the runs.
  ~PeriodicExec();
  PeriodicExec(const PeriodicExec&) = delete;
  PeriodicExec& operator=(const PeriodicExec&) = delete;

  Duration period() const { return period_; }
  Duration cooldown() const { return cooldown_; }

  // Runs the loop on the calling task until stopped. A stop given while no
  // loop ran is taken here: Start then returns at once without a run.
  void Start();
  // Asks for a run now; never waits. A trigger given while one is pending
  // is dropped.
  void Trigger();
  // With a loop running: hands it the stop and waits until it has taken
  // it, then ends the runs' contexts and waits for them. Otherwise the stop
  // stays pending (at most one) for the next Start.
  void Stop();

 private:
  const Duration period_;
  const Duration cooldown_;
  const Func fn_;
  Clock* const clock_;

  // Guards trigger_pending_, stop_pending_ and running_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool trigger_pending_ = false;
  bool stop_pending_ = false;
  bool running_ = false;

  supervisor::Supervisor supv_;
};

inline std::shared_ptr<PeriodicExec> NewPeriodicExec(Duration period, Duration cooldown,
                                                     PeriodicExec::Func fn) {
  return std::make_shared<PeriodicExec>(period, cooldown, std::move(fn));
}

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_PERIODIC_EXEC_H_
