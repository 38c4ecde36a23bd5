#include "01_vocab/base/clock.h"

#include <stop_token>

namespace qv {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override { return qv::Now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, const std::function<bool()>& pred) const override {
    cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

bool SleepFor(const Context& ctx, Clock* clock, Duration d) {
  clock = ClockOr(clock);
  if (d <= Duration::zero()) return !ctx.Done();
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  // Registered before the lock is taken: a context that has already ended
  // runs the callback here, at once.
  std::stop_callback on_end(ctx.Token(), [&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    clock->WaitUntil(lock, cv, clock->SteadyNow() + d, [&] { return ended; });
  }
  return !ctx.Done();
}

Clock* RealClock() {
  static SystemClock clock;
  return &clock;
}

}  // namespace qv
