// What the stream tests of every live connector collect from the event
// broker: texts of the events handed out, in the order the relays saw
// them, and the relays' hooks, removed when the log goes.
//
//   live::testing::EventLog log;
//   log.Keep(broker.RelayTrade([l = log.Sink()](...) { l->Add("trade ..."); }));
//   EXPECT_EQ(log.WaitFor(1).size(), 1u);
//
// The relays add to a sink they share with the log: unsubscribing does not
// wait for a relay that is running, so one may still add after the log (and
// whatever holds it) is gone.
//
// Thread safety: Add may be called from any thread; Keep, WaitFor and All
// too. The hooks are removed without the lock.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "06_records/exchutil/adapter.h"

namespace qv::live::testing {

class EventLog {
 public:
  // The texts the relays add to.
  class Texts {
   public:
    void Add(std::string text) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(text));
      cv_.notify_all();
    }

   private:
    friend class EventLog;
    mutable std::mutex mu_;  // guards got_
    std::condition_variable cv_;
    std::vector<std::string> got_;
  };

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

  // What a relay captures to add its texts.
  std::shared_ptr<Texts> Sink() const { return texts_; }
  // A hook removed when the log goes.
  void Keep(exchutil::Unsubscribe remove) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(remove));
  }
  void Add(std::string text) { texts_->Add(std::move(text)); }

  // Waits (10 s at most) until n events arrived; gives all so far.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(texts_->mu_);
    texts_->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_->got_.size() >= n; });
    return texts_->got_;
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(texts_->mu_);
    return texts_->got_;
  }

 private:
  mutable std::mutex mu_;  // guards hooks_
  std::vector<exchutil::Unsubscribe> hooks_;
  const std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
};

}  // namespace qv::live::testing

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_EVENT_LOG_H_
