// A gate that threads in tests block on until the test opens it.
//
// Pass blocks until Open; PassWithin gives up after a bound, so that a test
// whose gate never opens fails instead of hanging. Every caller of Pass or
// PassWithin counts as entered, and WaitEntered lets a test hold on until
// the code under test has reached the gate. A gate opens once and stays
// open.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_01_VOCAB_BASE_GATE_H_
#define QV_01_VOCAB_BASE_GATE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class Gate {
 public:
  void Open();
  void Pass();
  // false when the gate stayed shut for bound.
  bool PassWithin(std::chrono::milliseconds bound);
  // Blocks until n callers have entered.
  void WaitEntered(int n);

 private:
  // Guards entered_ and open_.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_GATE_H_
