// SoloSubKeeper: the subscription keeper of streams whose every topic text
// is its own subscription (the custom exchange and Binance); a message
// names one topic, or with a batch size several of one direction.
//
// Each topic text wanted by the connector is one entry in one of three
// states: pending subscription (a subscribe message is owed), subscribed
// (the server confirmed it) and pending unsubscription (an unsubscribe
// message is owed). Subscribe and Unsubscribe follow the event broker's
// first-subscriber and last-unsubscriber hooks:
//
//   entry                   Subscribe              Unsubscribe
//   absent                  pending sub, signal    nothing
//   pending subscription    nothing                removed; or pending unsub,
//                                                  signal, when the subscribe
//                                                  may have gone out already
//   subscribed              nothing                pending unsub, signal
//   pending unsubscription  pending sub, signal    nothing
//
// A change signal starts every OnChange callback on a task of the keeper,
// which is how the subscription client learns that something is owed.
// Confirmations come from the payloads' callbacks (the formatter reads the
// reply) or, with manual confirmation, from the connector calling
// ConfirmSub and ConfirmUnsub. A reply that refuses a subscribe payload
// of several topics has each of them asked again at once in a payload of
// its own (for the entry's life), so that one name the server refuses does
// not keep the others out; a topic refused on its own stays owed, like any
// unconfirmed one. A confirmation only ever touches the entry
// its message was made for: a late reply never changes a newer entry of the
// same topic.
//
//   auto keeper = std::make_shared<SoloSubKeeper>(formatter, kPayloadPause, false);
//   keeper->Subscribe("update@tickers.BTC_USDT");   // from a first-subscriber hook
//   auto client = NewSubClient(ctx, keeper, log, opts);
//
// Thread safety: every operation may be called from any task; one
// reader/writer lock guards the entries. The formatter is called without
// that lock held (so it may not rely on the keeper's state staying put) and
// must be callable from many tasks at once.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_KEEPER_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_KEEPER_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "10_exchange/live/internal/wsutil/keeper.h"

namespace qv::live::wsutil {

// The connector's message shapes and reply reading for solo topics.
class SoloSubFormatter {
 public:
  virtual ~SoloSubFormatter() = default;
  // Whether a raw JSON reply confirms the subscription (unsubscription).
  virtual bool ConfirmSub(std::string_view topic, std::string_view reply) = 0;
  virtual bool ConfirmUnsub(std::string_view topic, std::string_view reply) = 0;
  // The message asking for it; absent sends nothing (it stays owed).
  virtual std::optional<nlohmann::ordered_json> SubMessage(std::string_view topic) = 0;
  virtual std::optional<nlohmann::ordered_json> UnsubMessage(std::string_view topic) = 0;

  // The forms the keeper uses, naming one topic or (with a batch size
  // above one) several. By default one topic goes to the forms above and
  // more make no message.
  virtual bool ConfirmSubs(std::span<const std::string> topics, std::string_view reply) {
    return topics.size() == 1 && ConfirmSub(topics.front(), reply);
  }
  virtual bool ConfirmUnsubs(std::span<const std::string> topics, std::string_view reply) {
    return topics.size() == 1 && ConfirmUnsub(topics.front(), reply);
  }
  virtual std::optional<nlohmann::ordered_json> SubMessages(std::span<const std::string> topics) {
    if (topics.size() != 1) return std::nullopt;
    return SubMessage(topics.front());
  }
  virtual std::optional<nlohmann::ordered_json> UnsubMessages(std::span<const std::string> topics) {
    if (topics.size() != 1) return std::nullopt;
    return UnsubMessage(topics.front());
  }
};

class SoloSubKeeper final : public SubKeeper {
 public:
  // pause: returned by Payloads (connectors use kPayloadPause).
  // manual_confirm: payloads carry no callback; the connector confirms.
  // max_batch: the most topics one payload names (for servers that take a
  // list per message and limit the messages); zero counts as one.
  SoloSubKeeper(std::shared_ptr<SoloSubFormatter> fmt, Duration pause, bool manual_confirm,
                std::size_t max_batch = 1);
  ~SoloSubKeeper() override;  // Close()
  SoloSubKeeper(const SoloSubKeeper&) = delete;
  SoloSubKeeper& operator=(const SoloSubKeeper&) = delete;

  void Subscribe(std::string_view topic);
  void Unsubscribe(std::string_view topic);
  // Unsubscribe of every entry, with one change signal at most.
  void UnsubscribeAll();
  // Manual confirmation: a pending subscription becomes subscribed; a
  // pending unsubscription is removed. Other states do not change.
  void ConfirmSub(std::string_view topic);
  void ConfirmUnsub(std::string_view topic);

  SubState State(std::string_view topic) const;

  // Called with the topic each time the server confirms a subscription,
  // the first time and after every reconnection (keeper lock not held):
  // events sent while it was not subscribed are lost, and a connector may
  // have to catch up on them.
  using SubscribedFunc = std::function<void(std::string_view topic)>;
  void OnSubscribed(SubscribedFunc fn);

  void OnChange(ChangeFunc fn) override;
  // Pending entries in payloads of at most max_batch topics of one
  // direction, in no fixed order. A payload names only the entries still
  // owed when it is sent, in the direction of the first of them; one that
  // was turned around meanwhile waits for the next run (its change
  // signal asks for one).
  wsutil::Payloads Payloads() override;
  void ResetAll() override;

  // Ends the context of running change callbacks and waits for them; later
  // callbacks get an ended context. The entries stay as they are.
  void Close();

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SOLO_KEEPER_H_
