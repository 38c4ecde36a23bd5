// Waiting in tests for a condition that another thread or task brings about.
//
// Eventually polls its predicate until it holds or the bound passes, and
// gives whether it held. The bound is no timing that a test asserts: it only
// keeps a test whose condition never comes from hanging the suite, and it is
// wide enough for a loaded 2-core machine running the sanitizer builds.
//
// Thread safety: the predicate runs on the calling thread only.
#ifndef QV_01_VOCAB_BASE_EVENTUALLY_H_
#define QV_01_VOCAB_BASE_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace qv {

template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_EVENTUALLY_H_
