// Rendezvous signal queues between the state controller and the main loop.
//
// A queue carries empty messages and holds none: a send completes only when
// a receiver takes the signal. The queues of one owner share a hub, so the
// main loop can wait on several of them at once (Select). The owner keeps
// state of its own under the hub's mutex, so that a pending send can also
// give up on the owner's events; ending the hub marks the receiving side
// gone for good, so no send waits for ever.
//
// Thread safety: every operation may be called from any thread.
#ifndef QV_06_RECORDS_CONTROL_SIGNAL_QUEUE_H_
#define QV_06_RECORDS_CONTROL_SIGNAL_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "01_vocab/base/context.h"

namespace qv::control {

class SignalHub;
class SignalReceiver;

namespace internal {
// Select and Peek: waits for an offer; take: and takes it.
int Await(const Context& ctx, std::initializer_list<SignalReceiver> receivers, bool take);
}  // namespace internal

// How a send ended.
enum class SendResult {
  kTaken,      // a receiver took the signal
  kWithdrawn,  // the sender gave up
  kEnded,      // the receiving side is gone
};

// The receiving side of one queue; a cheap value.
class SignalReceiver {
 public:
  SignalReceiver() = default;
  SignalReceiver(std::shared_ptr<SignalHub> hub, int index) : hub_(std::move(hub)), index_(index) {}

  // Waits until a signal is offered and takes it; false when ctx ends first
  // or the receiver is empty.
  bool Receive(const Context& ctx) const;
  // Takes a signal that a sender offers now, without waiting.
  bool TryReceive() const;

 private:
  friend int internal::Await(const Context& ctx, std::initializer_list<SignalReceiver> receivers,
                             bool take);

  std::shared_ptr<SignalHub> hub_;
  int index_ = -1;
};

// Waits until one of the receivers (all of one hub) can take a signal,
// takes it and returns its position in the list; -1 when ctx ends first or
// the receivers do not share one hub.
int Select(const Context& ctx, std::initializer_list<SignalReceiver> receivers);
// As Select, but leaves the signal offered: the sender goes on waiting until
// a receiver takes it (the receiver can finish its work first).
int Peek(const Context& ctx, std::initializer_list<SignalReceiver> receivers);

class SignalHub {
 public:
  static constexpr int kMaxQueues = 4;

  explicit SignalHub(int queues) : count_(queues < kMaxQueues ? queues : kMaxQueues) {}

  std::mutex& mutex() { return mu_; }
  std::condition_variable_any& cv() { return cv_; }

  // With lock held on mutex(): offers a signal on queue i and waits until it
  // is taken, the hub has ended, or give_up() (evaluated under the lock)
  // holds, which withdraws the offer.
  template <class GiveUp>
  SendResult SendLocked(std::unique_lock<std::mutex>& lock, int i, GiveUp give_up) {
    if (ended_) return SendResult::kEnded;
    if (give_up()) return SendResult::kWithdrawn;
    Queue& q = queues_[i];
    const uint64_t ticket = ++q.offered;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_ || q.settled >= ticket || give_up(); });
    if (q.settled >= ticket) return SendResult::kTaken;
    q.settled = ticket;  // the offer is void
    return ended_ ? SendResult::kEnded : SendResult::kWithdrawn;
  }
  // With lock held: ends the receiving side.
  void EndLocked() {
    ended_ = true;
    cv_.notify_all();
  }
  bool EndedLocked() const { return ended_; }

 private:
  friend class SignalReceiver;
  friend int internal::Await(const Context& ctx, std::initializer_list<SignalReceiver> receivers,
                             bool take);

  struct Queue {
    uint64_t offered = 0;  // sends started
    uint64_t settled = 0;  // sends taken or given up
  };
  bool Offered(int i) const { return queues_[i].offered > queues_[i].settled; }
  void Take(int i) {
    ++queues_[i].settled;
    cv_.notify_all();
  }

  const int count_;
  // Guards queues_ and ended_; cv_ wakes the readers.
  std::mutex mu_;
  std::condition_variable_any cv_;
  Queue queues_[kMaxQueues];
  bool ended_ = false;
};

}  // namespace qv::control

#endif  // QV_06_RECORDS_CONTROL_SIGNAL_QUEUE_H_
