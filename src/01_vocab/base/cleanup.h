// Scope guards.
//
// A Cleanup runs its function when it goes out of scope, however the scope
// is left: a return, a fault unwinding it. Dismiss keeps it from running
// (a step that succeeded and needs no undoing).
//
//   Cleanup rollback([&] { (void)tx.Rollback(); });
//   ...
//   if (Error err = tx.Commit()) return err;
//   rollback.Dismiss();
//
// Thread safety: a guard belongs to its scope's thread.
#ifndef QV_01_VOCAB_BASE_CLEANUP_H_
#define QV_01_VOCAB_BASE_CLEANUP_H_

#include <utility>

namespace qv {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (armed_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_CLEANUP_H_
