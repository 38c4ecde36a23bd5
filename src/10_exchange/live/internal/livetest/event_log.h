// What the stream tests of every live connector collect from the event
// broker: texts of the events handed out, in the order the relays saw
// them, and the relays' hooks, removed when the log goes.
//
//   live::testing::EventLog log;
//   log.Keep(broker.RelayTrade([l = &log](...) { l->Add("trade ..."); }));
//   EXPECT_EQ(log.WaitFor(1).size(), 1u);
//
// Thread safety: Add may be called from any thread; Keep, WaitFor and All
// too. The hooks are removed without the lock, so a relay that is running
// can still finish its Add.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "06_records/exchutil/adapter.h"

namespace qv::live::testing {

class EventLog {
 public:
  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog() {
    std::vector<exchutil::Unsubscribe> hooks;
    {
      std::lock_guard lock(mu_);
      hooks.swap(hooks_);
    }
    for (exchutil::Unsubscribe& remove : hooks) remove();
  }

  // A hook removed when the log goes.
  void Keep(exchutil::Unsubscribe remove) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(remove));
  }
  void Add(std::string text) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(text));
    cv_.notify_all();
  }

  // Waits (10 s at most) until n events arrived; gives all so far.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;  // guards got_ and hooks_
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::vector<exchutil::Unsubscribe> hooks_;
};

}  // namespace qv::live::testing

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_
