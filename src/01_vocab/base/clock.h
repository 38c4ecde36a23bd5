// The clock seam: the one way code reads the time, so that tests can move
// it by hand.
//
// A Clock gives the wall-clock time that records are stamped with (Now), the
// steady time that periods and deadlines count on (SteadyNow), and waits on
// the steady clock. Components take a Clock* and use RealClock() when given
// none; the real clock's Now is qv::Now(), the one source of every stamp.
// Tests pass a ManualClock (01_vocab/base/manual_clock.h).
//
// Thread safety: every method may be called from any thread.
#ifndef QV_01_VOCAB_BASE_CLOCK_H_
#define QV_01_VOCAB_BASE_CLOCK_H_

#include <condition_variable>
#include <functional>
#include <mutex>

#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time in UTC.
  virtual Time Now() const = 0;
  // The current time of the steady clock.
  virtual SteadyTime SteadyNow() const = 0;
  // Waits on cv (lock held on entry and on return) until pred() holds or
  // the steady clock reaches deadline.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         SteadyTime deadline, const std::function<bool()>& pred) const = 0;
};

// The system's clocks; lives for the whole process.
Clock* RealClock();

// clock, or the real clock when it is null.
inline Clock* ClockOr(Clock* clock) { return clock ? clock : RealClock(); }

// As ctx.SleepFor(d), with d measured on clock (the real one when null):
// blocks until ctx ends or d has passed; true when d passed first.
bool SleepFor(const Context& ctx, Clock* clock, Duration d);

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_CLOCK_H_
