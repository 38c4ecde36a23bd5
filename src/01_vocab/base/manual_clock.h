// A clock that tests move by hand.
//
// Wall and steady time stand still until Advance moves both (Set moves the
// wall time alone). WaitUntil sleeps until its predicate holds or Advance
// carries the steady time to its deadline; AwaitSleeper lets a test wait
// until the code under test sleeps towards a given deadline before it moves
// the clock, so every step is deterministic.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_01_VOCAB_BASE_MANUAL_CLOCK_H_
#define QV_01_VOCAB_BASE_MANUAL_CLOCK_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/time.h"

namespace qv {

class ManualClock : public Clock {
 public:
  explicit ManualClock(Time wall = Time::FromUnix(1'700'000'000)) : wall_(wall) {}

  Time Now() const override;
  SteadyTime SteadyNow() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, const std::function<bool()>& pred) const override;

  // Sets the wall time; the steady time stays.
  void Set(Time wall);
  // Moves both clocks forward by d and wakes the sleepers.
  void Advance(Duration d);
  // Waits (up to 30 seconds of real time) until some WaitUntil sleeps
  // towards deadline.
  bool AwaitSleeper(SteadyTime deadline) const;

  // The steady time the clock starts at.
  const SteadyTime start{};

 private:
  struct Sleeper {
    std::mutex* mu;
    std::condition_variable_any* cv;
    SteadyTime deadline;
    // Advances notifying this sleeper, which must not leave (its mutex and
    // condition variable may end with it) until they are done.
    int pins = 0;
  };

  // Guards wall_, steady_ and sleepers_.
  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_cv_;
  Time wall_;
  SteadyTime steady_{};
  mutable std::vector<Sleeper*> sleepers_;
};

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_MANUAL_CLOCK_H_
