#include "01_vocab/base/clock.h"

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

Clock* RealClock() {
  static SystemClock clock;
  return &clock;
}

}  // namespace qv
