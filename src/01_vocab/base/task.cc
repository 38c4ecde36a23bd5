#include "01_vocab/base/task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      // Every queued task needs a thread of its own that is not yet claimed.
      if (idle_ >= queue_.size()) {
        cv_.notify_one();
      } else {
        threads_++;
        start_thread = true;
      }
    }
    if (start_thread) std::thread([this] { Work(); }).detach();
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_};
  }

 private:
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lock, kIdleRetire, [this] { return !queue_.empty(); });
        idle_--;
        if (!got) {
          threads_--;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  // Guards queue_, threads_ and idle_; cv_ wakes idle workers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

void Spawn(std::function<void()> fn) { WorkerPool::Get().Submit(std::move(fn)); }

PoolStats GetPoolStats() { return WorkerPool::Get().Stats(); }

}  // namespace qv
