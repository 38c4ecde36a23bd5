// The delivery workers of the event broker (broker.h): a fixed most of
// threads, started as they are needed, and the recipients' queues waiting
// for one of them. Apart from the broker only its tests use this.
#ifndef QV_06_RECORDS_EXCHUTIL_BROKER_DISPATCH_H_
#define QV_06_RECORDS_EXCHUTIL_BROKER_DISPATCH_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"

namespace qv::exchutil::broker_detail {

// A recipient's queue of deliveries, run by one worker at a time.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  virtual ~Mailbox() = default;
  // Runs the deliveries pending now; true when more came meanwhile.
  virtual bool Run(const Context& ctx) = 0;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // woken, when set, runs on a worker each time a schedule has woken it,
  // without the lock and before it takes a mailbox: tests hold a worker
  // there to meet the next schedule.
  Dispatcher(std::shared_ptr<supervisor::Supervisor> sup, std::size_t max_workers,
             std::function<void()> woken = {})
      : sup_(std::move(sup)), max_workers_(max_workers), woken_(std::move(woken)) {}

  // A mailbox that was idle has deliveries.
  void Schedule(std::shared_ptr<Mailbox> mb) {
    MutexLock lock(mu_);
    ready_.push_back(std::move(mb));
    ++busy_;
    if (idle_workers_ > 0) {
      // The worker woken here is busy from now on: until it runs, a second
      // schedule must not count on it too, or that mailbox would wait
      // behind whatever callback this one runs.
      --idle_workers_;
      ++wakeups_;
      work_cv_.NotifyOne();
    } else if (threads_.size() < max_workers_ && !stopping_) {
      threads_.emplace_back([self = shared_from_this()] { self->Work(); });
    }
  }

  // Waits until no mailbox has deliveries and none is running.
  void WaitIdle() {
    UniqueLock lock(mu_);
    idle_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return busy_ == 0; });
  }
  bool Idle() {
    MutexLock lock(mu_);
    return busy_ == 0;
  }
  // Workers waiting for work that no schedule has claimed yet.
  std::size_t IdleWorkers() {
    MutexLock lock(mu_);
    return idle_workers_;
  }

  // Ends the workers once they are idle. A worker that ends the broker
  // itself (its last reference went with a callback) is let go instead.
  void Stop() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      work_cv_.NotifyAll();
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  void Work() {
    UniqueLock lock(mu_);
    for (;;) {
      while (ready_.empty() && !stopping_) {
        ++idle_workers_;
        work_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return wakeups_ > 0 || stopping_; });
        if (wakeups_ == 0) {
          --idle_workers_;  // stopping, and nobody claimed this worker
          continue;
        }
        --wakeups_;  // the schedule that woke it has counted it busy
        if (woken_) {
          lock.Unlock();
          woken_();
          lock.Lock();
        }
      }
      if (ready_.empty()) return;  // stopping
      std::shared_ptr<Mailbox> mb = std::move(ready_.front());
      ready_.pop_front();
      lock.Unlock();
      bool more = mb->Run(sup_->ActiveContext());
      lock.Lock();
      if (more) {
        // Behind the others: a busy recipient does not starve them.
        ready_.push_back(std::move(mb));
        continue;
      }
      if (--busy_ == 0) idle_cv_.NotifyAll();
      // The mailbox may be the last owner of a callback whose captures
      // end the broker: released without the lock.
      lock.Unlock();
      mb.reset();
      lock.Lock();
    }
  }

  const std::shared_ptr<supervisor::Supervisor> sup_;
  const std::size_t max_workers_;
  const std::function<void()> woken_;

  // Guards everything below; work_cv_ wakes idle workers, idle_cv_ WaitIdle.
  Mutex mu_;
  CondVar work_cv_;
  CondVar idle_cv_;
  std::deque<std::shared_ptr<Mailbox>> ready_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;          // mailboxes ready or running
  std::size_t idle_workers_ GUARDED_BY(mu_) = 0;  // waiting and not claimed by a schedule
  std::size_t wakeups_ GUARDED_BY(mu_) = 0;       // claimed by a schedule, not yet awake
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace qv::exchutil::broker_detail

#endif  // QV_06_RECORDS_EXCHUTIL_BROKER_DISPATCH_H_
