// Compiled by CTest only (never linked), once per value of QV_CASE: case 0
// is correct locking and must compile cleanly under -Wthread-safety
// -Werror; every other case is one locking mistake that the analysis must
// reject. This keeps the annotations of mutex.h honest: a lock that stopped
// telling the analysis what it holds would make every case compile.
#include "01_vocab/base/mutex.h"

namespace qv {
namespace {

class Account {
 public:
  int Read() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return balance_;
  }
  void Add(int n) EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    AddLocked(n);
    lock.Unlock();
    Notify();
    lock.Lock();
    balance_ += 0;
  }
  void WaitPositive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return balance_ > 0; });
  }
  int Peek() EXCLUDES(rw_) {
    ReaderLock lock(rw_);
    return limit_;
  }
  void SetLimit(int n) EXCLUDES(rw_) {
    WriterLock lock(rw_);
    limit_ = n;
  }
  bool TryAdd(int n) EXCLUDES(mu_) {
    if (!mu_.TryLock()) return false;
    AddLocked(n);
    mu_.Unlock();
    return true;
  }

  void Wrong();

 private:
  void AddLocked(int n) REQUIRES(mu_) {
    balance_ += n;
    changed_.NotifyAll();
  }
  void Notify() EXCLUDES(mu_) {}

  Mutex mu_;
  CondVar changed_;
  int balance_ GUARDED_BY(mu_) = 0;
  SharedMutex rw_;
  int limit_ GUARDED_BY(rw_) = 0;
  int* cursor_ PT_GUARDED_BY(mu_) = nullptr;
};

void Account::Wrong() {
#if QV_CASE == 1
  balance_ = 1;  // written without the lock
#elif QV_CASE == 2
  ReaderLock lock(rw_);
  limit_ = 1;  // written under a shared hold
#elif QV_CASE == 3
  AddLocked(1);  // needs the lock
#elif QV_CASE == 4
  UniqueLock lock(mu_);
  lock.Unlock();
  balance_ = 1;  // after giving the lock back
#elif QV_CASE == 5
  MutexLock lock(mu_);
  Notify();  // must not be called under the lock
#elif QV_CASE == 6
  changed_.Wait(mu_);  // waits without holding the lock
#elif QV_CASE == 7
  MutexLock lock(mu_);
  changed_.Wait(mu_, [this]() { return balance_ > 0; });  // predicate not marked as holding it
#elif QV_CASE == 8
  *cursor_ = 1;  // what the pointer points to, without the lock
#elif QV_CASE == 9
  mu_.Lock();  // left held at the end of the function
#elif QV_CASE == 10
  if (mu_.TryLock()) {
  }
  balance_ = 1;  // held only when TryLock succeeded
#elif QV_CASE == 11
  WriterLock lock(rw_);
  lock.Unlock();
  limit_ = 1;  // after giving the exclusive hold back
#endif
}

}  // namespace
}  // namespace qv
