// Stream holds: keeping exchange streams subscribed on behalf of many
// holders with one subscription per stream.
//
// A holder that only needs a stream to stay live (its data reaches the
// exchange cache through the cache's relays) takes a hold instead of a
// subscription of its own: the first hold of a stream key subscribes a
// handler that does nothing, every further hold of the key only counts, and
// the release of the last hold unsubscribes. So the subscriber sees one
// subscriber per held key however many holders there are, and each event
// of the key is delivered once instead of once per holder. Keys are those
// of events.h.
//
// Each Hold* returns the release of that one hold; calling it again does
// nothing. A release may outlive the StreamHolds: it keeps what it needs.
//
// Thread safety: every operation may be called from any thread. One lock
// guards the counts and is held across the subscriber's subscribe and
// unsubscribe calls, so a holder asking while the first hold of its key is
// being taken finds the key subscribed and does not subscribe again, and a
// key released to no holder is unsubscribed before a new first hold
// subscribes it again. The lock is never held while a holder's code runs;
// the subscriber must not call back into the holds from its subscribe or
// unsubscribe calls.
#ifndef QV_06_RECORDS_EXCHUTIL_HOLDS_H_
#define QV_06_RECORDS_EXCHUTIL_HOLDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

#include "06_records/asset/asset.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/events.h"
#include "06_records/exchutil/records.h"

namespace qv::exchutil {

class StreamHolds {
 public:
  // events must not be null.
  explicit StreamHolds(std::shared_ptr<EventSubscriber> events);
  StreamHolds(const StreamHolds&) = delete;
  StreamHolds& operator=(const StreamHolds&) = delete;

  Unsubscribe HoldAccountInfo();
  Unsubscribe HoldCandle(const asset::Symbol& symbol, const chartutil::Interval& interval);
  Unsubscribe HoldOrder(const OrderStatus& status, const asset::Symbol& symbol);
  Unsubscribe HoldPositions();
  Unsubscribe HoldTicker(const asset::Symbol& symbol);

  // The number of keys subscribed now.
  std::size_t Subscribed() const;

 private:
  enum class HeldKind : uint8_t;
  // A stream key: the fields its kind does not use stay empty.
  using HeldKey = std::tuple<HeldKind, asset::Symbol, chartutil::Interval, OrderStatus>;
  struct State;

  static Unsubscribe Take(const std::shared_ptr<State>& state, HeldKey key,
                          const std::function<Unsubscribe(EventSubscriber&)>& subscribe);

  const std::shared_ptr<State> state_;
};

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_HOLDS_H_
