// The event broker's first-subscriber and last-unsubscriber hooks of a
// stream whose topics a SoloSubKeeper keeps (Binance, the custom exchange):
// each wish of the broker becomes the keeper's Subscribe or Unsubscribe of
// the topic the connector names for it.
//
//   SoloTopics topics;
//   topics.ticker = [](const asset::Symbol& s) { return TickerTopic(s); };
//   topics.all_tickers = "!ticker@arr";
//   stream->hooks = HookSoloTopics(*events_, stream->keeper, std::move(topics));
//
// The hooks hold the keeper and the topic functions, never the connector:
// a hook task may outlive the connector's Close, which removes the hooks.
//
// Thread safety: the hooks may run on any task at once; the topic functions
// must allow that.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_HOOKS_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_HOOKS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "06_records/exchutil/events.h"
#include "10_exchange/live/internal/wsutil/solo_keeper.h"

namespace qv::live::wsutil {

// The topic of each kind of wish. A kind left empty gets no hooks; a
// function that gives no topic leaves that wish without a keeper change.
struct SoloTopics {
  using Topic = std::optional<std::string>;
  std::function<Topic(const asset::Symbol&, const chartutil::Interval&)> candle;
  std::function<Topic(const asset::Symbol&)> trade;
  std::function<Topic(const asset::Symbol&)> ticker;
  Topic all_tickers;
  Topic account;
  Topic positions;
  std::function<Topic(const exchutil::OrderStatus&, const asset::Symbol&)> order;
  Topic all_orders;
};

// The removers of the hooks registered on events, in registration order.
std::vector<exchutil::Unsubscribe> HookSoloTopics(exchutil::EventPublisher& events,
                                                  const std::shared_ptr<SoloSubKeeper>& keeper,
                                                  SoloTopics topics);

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_HOOKS_H_
