/*
 * Keeps one upstream subscription per stream key and a count of the callers that need it. The Hold
 * methods differ only in the key they build and the subscribe call they wrap in a lambda; both go
 * to Take, which looks the key up in the shared map and hands back a release closure. Takes and
 * releases meet only in State, under its one mutex.
 */
#include "06_records/exchutil/holds.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace qv::exchutil {

// The kind leads the key tuple, so account info and positions, whose other fields are all empty,
// still get separate map entries.
enum class StreamHolds::HeldKind : uint8_t { kAccountInfo, kCandle, kOrder, kPositions, kTicker };

namespace {

// An entry exists only while holders is at least 1, so the map's size is the number of subscribed
// keys.
struct HeldStream {
  std::size_t holders = 0;
  Unsubscribe unsubscribe;
};

}  // namespace

struct StreamHolds::State {
  explicit State(std::shared_ptr<EventSubscriber> e) : events(std::move(e)) {}

  const std::shared_ptr<EventSubscriber> events;
  // Guards held; held across the subscriber's calls (see the header).
  mutable std::mutex mu;
  std::map<HeldKey, HeldStream> held;
};

// Counts one more holder of key, subscribing it when it has none; the
// release drops that holder and unsubscribes after the last.
Unsubscribe StreamHolds::Take(const std::shared_ptr<State>& state, HeldKey key,
                              const std::function<Unsubscribe(EventSubscriber&)>& subscribe) {
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->held.find(key); it != state->held.end()) {
      ++it->second.holders;
    } else {
      // Subscribed before it is counted: a subscriber that throws leaves
      // nothing behind.
      Unsubscribe unsubscribe = subscribe(*state->events);
      state->held.emplace(key, HeldStream{1, std::move(unsubscribe)});
    }
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [state, key = std::move(key), released] {
    // The atomic exchange lets one call through even when two threads run the same release at
    // once.
    if (released->exchange(true)) return;
    std::lock_guard lock(state->mu);
    auto it = state->held.find(key);
    // With three holders the count goes 3, 2, 1 and returns early; the third release reaches 0 and
    // goes on to unsubscribe.
    if (it == state->held.end() || --it->second.holders != 0) return;
    // Moved out first, because erase destroys the entry that owns it.
    Unsubscribe unsubscribe = std::move(it->second.unsubscribe);
    state->held.erase(it);
    if (unsubscribe) unsubscribe();
  };
}

StreamHolds::StreamHolds(std::shared_ptr<EventSubscriber> events)
    : state_(std::make_shared<State>(std::move(events))) {}

Unsubscribe StreamHolds::HoldAccountInfo() {
  return Take(state_, HeldKey{HeldKind::kAccountInfo, {}, {}, {}}, [](EventSubscriber& e) {
    return e.SubscribeAccountInfo([](const Context&, const AccountInfo&) {});
  });
}

Unsubscribe StreamHolds::HoldCandle(const asset::Symbol& symbol,
                                    const chartutil::Interval& interval) {
  // Capturing the arguments by reference works because Take runs this lambda before it returns and
  // does not store it.
  return Take(state_, HeldKey{HeldKind::kCandle, symbol, interval, {}}, [&](EventSubscriber& e) {
    return e.SubscribeCandle(symbol, interval, [](const Context&, const chartutil::Candle&) {});
  });
}

Unsubscribe StreamHolds::HoldOrder(const OrderStatus& status, const asset::Symbol& symbol) {
  return Take(state_, HeldKey{HeldKind::kOrder, symbol, {}, status}, [&](EventSubscriber& e) {
    return e.SubscribeOrder(status, symbol, [](const Context&, const Order&) {});
  });
}

Unsubscribe StreamHolds::HoldPositions() {
  return Take(state_, HeldKey{HeldKind::kPositions, {}, {}, {}}, [](EventSubscriber& e) {
    return e.SubscribePositions([](const Context&, Positions) {});
  });
}

Unsubscribe StreamHolds::HoldTicker(const asset::Symbol& symbol) {
  return Take(state_, HeldKey{HeldKind::kTicker, symbol, {}, {}}, [&](EventSubscriber& e) {
    return e.SubscribeTicker(symbol, [](const Context&, const chartutil::Ticker&) {});
  });
}

std::size_t StreamHolds::Subscribed() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

}  // namespace qv::exchutil
