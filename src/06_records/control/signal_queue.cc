/*
 * Implements the receiving side of the hub: the blocking calls all go through Await, which finds
 * an offered signal and may settle it, while TryReceive does the same without waiting.
 */
#include "06_records/control/signal_queue.h"

namespace qv::control {

bool SignalReceiver::Receive(const Context& ctx) const { return Select(ctx, {*this}) == 0; }

bool SignalReceiver::TryReceive() const {
  if (!hub_) return false;
  std::lock_guard lock(hub_->mu_);
  if (!hub_->Offered(index_)) return false;
  hub_->Take(index_);
  return true;
}

int internal::Await(const Context& ctx, std::initializer_list<SignalReceiver> receivers,
                    bool take) {
  if (receivers.size() == 0) return -1;
  SignalHub* hub = receivers.begin()->hub_.get();
  if (hub == nullptr) return -1;
  // The wait below uses one mutex and one condition variable, so a receiver of another hub could
  // not wake it.
  for (const SignalReceiver& r : receivers) {
    if (r.hub_.get() != hub || r.index_ < 0 || r.index_ >= hub->count_) return -1;
  }
  std::unique_lock lock(hub->mu_);
  int found = -1;
  ctx.Wait(lock, hub->cv_, [&] {
    int n = 0;
    // With several offers pending, the earliest in the list wins.
    for (const SignalReceiver& r : receivers) {
      if (hub->Offered(r.index_)) {
        found = n;
        return true;
      }
      ++n;
    }
    return false;
  });
  if (found < 0) return -1;
  // Still under the lock, so no other receiver can have taken the offer since it was found.
  if (take) hub->Take((receivers.begin() + found)->index_);
  return found;
}

int Select(const Context& ctx, std::initializer_list<SignalReceiver> receivers) {
  return internal::Await(ctx, receivers, true);
}

int Peek(const Context& ctx, std::initializer_list<SignalReceiver> receivers) {
  return internal::Await(ctx, receivers, false);
}

}  // namespace qv::control
