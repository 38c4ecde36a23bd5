#include "01_vocab/base/task.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool();  // lives for the whole process
    return *pool;
  }

  void Submit(std::function<void()> fn) {
    bool start_thread = false;
    bool wake_guard = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(fn), Clock::now()});
      // Every queued task needs a thread that is not yet claimed: one woken
      // or starting for it, else the idle one that went idle last.
      bool unclaimed = queue_.size() > waking_ + starting_;
      if (!unclaimed) {
        // A thread is already on its way for it.
      } else if (!idle_.empty()) {
        Idle* w = idle_.back();
        idle_.pop_back();
        w->woken = true;
        waking_++;
        w->cv.notify_one();
      } else if (threads_ < kCore) {
        threads_++;
        starting_++;
        start_thread = true;
      } else {
        wake_guard = true;
        if (!guard_started_) {
          guard_started_ = true;
          std::thread([this] { Guard(); }).detach();
        }
      }
    }
    if (start_thread) std::thread([this] { Work(); }).detach();
    if (wake_guard) guard_cv_.notify_one();
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_.size()};
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::function<void()> fn;
    Clock::time_point at;
  };

  // An idle thread waits on a condition of its own; the pool wakes the one
  // that went idle last, so that after a burst the same few threads serve
  // the steady load and the others reach kIdleRetire (with a shared
  // condition the wake-ups went round every thread and none retired).
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  static constexpr auto kIdleRetire = std::chrono::seconds(10);
  // Up to kCore threads start as soon as a task finds none free. Beyond
  // that, queued tasks wait for the threads to free up, as long as the pool
  // makes progress: once no thread has taken a task for kStallGrace while
  // one waits, another thread starts (and so on, one per kStallGrace).
  // Tasks may block, on each other too, so the pool never stays stuck; but
  // a burst of requests that wait on a lock or the processor queues instead
  // of leaving a thread (and its malloc arena's memory) per request.
  static constexpr std::size_t kCore = 64;
  static constexpr auto kStallGrace = std::chrono::milliseconds(20);
  static constexpr std::size_t kTrimBurst = 16;
  static constexpr auto kTrimEvery = std::chrono::seconds(5);
  // Threads retire only after a burst, some at a time.
  static constexpr auto kRetireTrimEvery = std::chrono::seconds(1);

  void Work() {
    std::unique_lock lock(mu_);
    starting_--;
    for (;;) {
      while (queue_.empty()) {
        Idle self;
        idle_.push_back(&self);
        if (!self.cv.wait_for(lock, kIdleRetire, [&] { return self.woken; })) {
          std::erase(idle_, &self);
          threads_--;
          // What the retired threads' tasks freed stays in their arenas.
          if (Clock::now() - last_trim_ >= kRetireTrimEvery) {
            last_trim_ = Clock::now();
            lock.unlock();
            malloc_trim(0);
          }
          return;
        }
        waking_--;
      }
      std::function<void()> fn = std::move(queue_.front().fn);
      queue_.pop_front();
      last_take_ = Clock::now();
      if (idle_.empty()) burst_ = true;
      lock.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lock.lock();
      if (TrimDueLocked()) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  // Once a burst that kept every thread busy is over (kTrimBurst threads
  // are free again and nothing waits), the memory it freed goes back to the
  // system, at most once per kTrimEvery: glibc keeps it in the arenas of
  // the threads that used it, and the process would stay at its peak.
  bool TrimDueLocked() {
    if (!burst_ || !queue_.empty() || idle_.size() + 1 < kTrimBurst) return false;
    Clock::time_point now = Clock::now();
    if (now - last_trim_ < kTrimEvery) return false;
    burst_ = false;
    last_trim_ = now;
    return true;
  }

  // Starts a thread for the oldest unclaimed task once it has waited
  // kStallGrace and no thread has taken a task for as long.
  void Guard() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::size_t claimed = waking_ + starting_;
      if (queue_.size() <= claimed) {
        guard_cv_.wait(lock);
        continue;
      }
      Clock::time_point due = std::max(queue_[claimed].at, last_take_) + kStallGrace;
      if (Clock::now() < due) {
        guard_cv_.wait_until(lock, due);
        continue;
      }
      threads_++;
      starting_++;
      lock.unlock();
      std::thread([this] { Work(); }).detach();
      lock.lock();
    }
  }

  // Guards everything below; guard_cv_ wakes the guard.
  std::mutex mu_;
  std::condition_variable guard_cv_;
  std::deque<Queued> queue_;
  std::size_t threads_ = 0;   // workers, starting ones included
  std::vector<Idle*> idle_;   // workers waiting for a task, the last to wait last
  std::size_t waking_ = 0;    // workers woken for a task that have not yet taken the lock
  std::size_t starting_ = 0;  // workers started that have not yet taken the lock
  bool guard_started_ = false;
  Clock::time_point last_take_{};  // when a worker last took a task
  bool burst_ = false;             // every thread was busy since the last trim
  Clock::time_point last_trim_{};
};

}  // namespace

void Spawn(std::function<void()> fn) { WorkerPool::Get().Submit(std::move(fn)); }

PoolStats GetPoolStats() { return WorkerPool::Get().Stats(); }

}  // namespace qv
