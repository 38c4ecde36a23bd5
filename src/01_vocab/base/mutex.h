// Locks that Clang's thread-safety analysis can follow.
//
// Thin wrappers over std::mutex, std::shared_mutex and
// std::condition_variable whose operations carry the annotations of
// base/thread_annotations.h, so that members declared GUARDED_BY one of
// these locks are checked at compile time. They cost nothing over the
// standard types: every call is inline and forwards.
//
//   Mutex        exclusive lock; MutexLock holds it for a scope, UniqueLock
//                holds it for a scope and may give it back and retake it
//                (also in std::condition_variable_any and Context::Wait).
//   SharedMutex  reader/writer lock; WriterLock holds it exclusively (and
//                may give it back early), ReaderLock shared.
//   CondVar      condition variable over a held Mutex.
//
// Thread safety: all operations may be called from any thread, with the
// contracts of the standard types they wrap (not re-entrant; unlock only
// what the calling thread holds).
#ifndef QV_01_VOCAB_BASE_MUTEX_H_
#define QV_01_VOCAB_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "01_vocab/base/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds the lock where it cannot
  // see that itself (a callback run under the lock, a condition predicate).
  // Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool TryLockShared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

  // As Mutex::AssertHeld, for the exclusive and the shared hold.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex (UniqueLock) or a SharedMutex exclusively (WriterLock) like
// MutexLock, and may give it back before the end of the scope (Unlock) and
// take it again (Lock); the destructor unlocks only when it is held. lock()
// and unlock() make a UniqueLock a lock std::condition_variable_any and
// Context::Wait can wait with.
template <typename M>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ExclusiveLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

  M& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  M& mu_;
  bool held_ = true;
};

using UniqueLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable whose waits take the Mutex the caller holds (through a
// MutexLock or a UniqueLock): each wait gives the lock back while it sleeps
// and holds it again when it returns. Predicates run with the lock held; a
// lambda says so to the analysis with REQUIRES(mu) after its parameters.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // The waits hand the standard condition variable the mutex the caller
  // already holds, which the analysis cannot follow inside; their callers are
  // checked by REQUIRES. The timed ones return std::cv_status::timeout, or
  // with a predicate false, when the time ran out (with it still false).
  void Wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    cv_.wait(held.lock);
  }

  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    cv_.wait(held.lock, std::move(pred));
  }

  template <typename Rep, typename Period>
  std::cv_status WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_for(held.lock, d);
  }

  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_for(held.lock, d, std::move(pred));
  }

  template <typename Clock, typename Dur>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& t)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_until(held.lock, t);
  }

  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& t, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_until(held.lock, t, std::move(pred));
  }

 private:
  // The caller's hold, lent to the standard lock for one wait and kept by the
  // caller afterwards, also when a predicate throws.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_MUTEX_H_
