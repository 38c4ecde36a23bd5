// A lock whose wait can be abandoned.
//
// Lock waits until the lock is free or the cancel context ends, whichever
// comes first; it is not bound to the locking thread and is not re-entrant.
// Unlock of an unlocked Mutex is a programming error and raises a fault.
//
// Thread safety: all operations may be called from any thread.
#ifndef QV_02_UTIL_SYNCUTIL_MUTEX_H_
#define QV_02_UTIL_SYNCUTIL_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "01_vocab/base/context.h"

namespace qv::syncutil {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // false when the lock was taken; true when cancel ended first and the lock
  // was not taken. The root context never ends.
  bool Lock(const Context& cancel = Context());
  void Unlock();

 private:
  // Guards locked_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool locked_ = false;
};

}  // namespace qv::syncutil

#endif  // QV_02_UTIL_SYNCUTIL_MUTEX_H_
