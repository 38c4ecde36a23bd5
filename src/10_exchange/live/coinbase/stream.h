// The stream side of the Coinbase connector (internal to the package).
//
// Two connections, each with its own subscription keeper, client (redial
// and back-off), sequence memory and confirmations: the market data host
// (StreamURL) carries "ticker" and "market_trades" per symbol while the
// event broker has subscribers; the account's host (UserStreamURL) carries
// "user" (the account's orders, no product ids), which the market host no
// longer serves. Each subscribes "heartbeats" (one product, for its
// sequence numbers alone) for the whole life of its connection, so that
// either one stays open and has its silence noticed. A drop of one leaves
// the other as it is. A grouped keeper with manual confirmation holds each
// connection's channels; the subscription client writes
//   {"type": "subscribe"|"unsubscribe", "jwt": <token, no "uri">,
//    "timestamp": "<unix seconds>", "channel": ..., "product_ids": [...]}
// (no "product_ids" when there are none) and Coinbase answers each change
// with a "subscriptions" message listing what it holds per channel on that
// connection, which confirms what it lists and completes the
// unsubscriptions of what it no longer lists.
//
// Every inbound message carries "sequence_num", counting up per
// connection. The reader checks it in arrival order, before any handler
// task starts: a message whose number is not above the highest one
// accepted on this connection (a repeat, or one that came late) is dropped;
// the first message of a connection is accepted whatever its number. The
// memory is emptied when the connection is reopened. Accepted messages are
// handled on tasks of their own: trades (of "update" events only: the
// snapshot after a subscription repeats trades already published) and
// tickers of the market connection go to the broker, limit order updates
// of the user connection too (EXPIRED and FAILED as cancelled; each message
// triggers the position poll).
//
// A connection that brings no message for 30 s (heartbeats come every
// second) is taken as lost and reopened (the subscription client's
// watchdog). A refused "user" channel (an "error" message on the user
// connection while the channel is unconfirmed) is logged at error level and
// asked again as soon as its own back-off has passed (UserChannelGate);
// market data goes on meanwhile.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_STREAM_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/events.h"
#include "10_exchange/live/coinbase/exchange.h"
#include "10_exchange/live/internal/wsutil/grouped_keeper.h"
#include "10_exchange/live/internal/wsutil/sub_client.h"

namespace qv::coinbase {

inline constexpr std::string_view kHeartbeatsChannel = "heartbeats";
inline constexpr std::string_view kUserChannel = "user";
inline constexpr std::string_view kTickerChannel = "ticker";
inline constexpr std::string_view kMarketTradesChannel = "market_trades";
inline constexpr std::string_view kSubscriptionsChannel = "subscriptions";

// Stands for a channel subscribed without product ids ("user").
const asset::Symbol& AllSymbols();

// The highest sequence number accepted on the current connection.
class SeqMemory {
 public:
  // Whether a message numbered n, read on the connection whose context is
  // conn, is accepted (and n remembered). A message of a connection that
  // has ended is refused: the memory may already serve the next one.
  bool TryUpdate(uint64_t n, const Context& conn);
  // Forgets the number: the connection is being reopened or closed.
  void Reset();

 private:
  Mutex mu_;  // the test and the update are one step
  std::optional<uint64_t> last_ GUARDED_BY(mu_);
};

// The "user" channel's own back-off. The account's orders are what order
// tracking needs, market data does not: a refused "user" subscription must
// neither stop the market channels nor be asked again on every run, so
// after a refusal its subscribe message is held back (the keeper keeps it
// owed) until the back-off has passed: first wait, doubled per refusal up to
// kUserRetryMax, back to the first wait once Coinbase confirms the channel.
// The back-off runs on the given clock (the real one when none).
inline constexpr Duration kUserRetryFirst = 30 * kSecond;
inline constexpr Duration kUserRetryMax = 10 * kMinute;

class UserChannelGate {
 public:
  explicit UserChannelGate(Duration first, Clock* clock = nullptr)
      : first_(first), clock_(ClockOr(clock)), next_(first) {}
  // Whether the subscribe message may go out now.
  bool Open() const;
  // Coinbase refused the channel: holds it back; gives the wait.
  Duration Refused();
  void Confirmed();

 private:
  const Duration first_;
  Clock* const clock_;
  mutable Mutex mu_;
  Duration next_ GUARDED_BY(mu_);
  SteadyTime not_before_ GUARDED_BY(mu_){};
};

// The keeper as the subscription client sees it: a reset (the connection
// is reopened) also empties the sequence memory.
class ResettingKeeper final : public live::wsutil::SubKeeper {
 public:
  ResettingKeeper(std::shared_ptr<live::wsutil::GroupedSubKeeper> inner,
                  std::shared_ptr<SeqMemory> seq)
      : inner_(std::move(inner)), seq_(std::move(seq)) {}

  void OnChange(live::wsutil::ChangeFunc fn) override {
    {
      MutexLock lock(mu_);
      changed_ = fn;
    }
    inner_->OnChange(std::move(fn));
  }
  live::wsutil::Payloads Payloads() override { return inner_->Payloads(); }
  void ResetAll() override {
    seq_->Reset();
    inner_->ResetAll();
  }
  // Has the client look at what is owed, as after a change: a message held
  // back (the refused "user" channel) goes once its back-off has passed,
  // not only at the client's next periodic run.
  void Poke(const Context& ctx) {
    live::wsutil::ChangeFunc fn;
    {
      MutexLock lock(mu_);
      fn = changed_;
    }
    if (fn) fn(ctx);
  }

 private:
  std::shared_ptr<live::wsutil::GroupedSubKeeper> inner_;
  std::shared_ptr<SeqMemory> seq_;
  Mutex mu_;
  live::wsutil::ChangeFunc changed_ GUARDED_BY(mu_);
};

// The subscribe and unsubscribe messages; confirmation is manual (the
// "subscriptions" messages), so ConfirmSub and ConfirmUnsub never confirm.
class WsFormatter final : public live::wsutil::GroupedSubFormatter {
 public:
  // Without a gate the "user" channel is asked like any other.
  WsFormatter(logutil::Logger log, std::shared_ptr<const Credentials> credentials,
              std::shared_ptr<const Products> products,
              std::shared_ptr<const UserChannelGate> user_gate = nullptr)
      : log_(std::move(log)),
        credentials_(std::move(credentials)),
        products_(std::move(products)),
        user_gate_(std::move(user_gate)) {}

  bool ConfirmSub(std::string_view, std::span<const asset::Symbol>, std::string_view) override {
    return false;
  }
  bool ConfirmUnsub(std::string_view, std::span<const asset::Symbol>, std::string_view) override {
    return false;
  }
  std::optional<nlohmann::ordered_json> SubMessage(
      std::string_view topic, std::span<const asset::Symbol> symbols) override {
    return Message("subscribe", topic, symbols);
  }
  std::optional<nlohmann::ordered_json> UnsubMessage(
      std::string_view topic, std::span<const asset::Symbol> symbols) override {
    return Message("unsubscribe", topic, symbols);
  }

 private:
  std::optional<nlohmann::ordered_json> Message(std::string_view type, std::string_view channel,
                                                std::span<const asset::Symbol> symbols) const;

  logutil::Logger log_;
  std::shared_ptr<const Credentials> credentials_;
  std::shared_ptr<const Products> products_;
  std::shared_ptr<const UserChannelGate> user_gate_;
};

// One connection's parts, set up together by Init and taken down by Close.
struct Exchange::Stream {
  bool user = false;  // the account's connection; otherwise market data's
  std::shared_ptr<live::wsutil::GroupedSubKeeper> keeper;
  std::shared_ptr<SeqMemory> seq;
  std::shared_ptr<ResettingKeeper> client_keeper;  // the keeper as the client sees it
  std::shared_ptr<UserChannelGate> user_gate;      // of the user connection only
  std::unique_ptr<live::wsutil::SubClient> client;
  // One task per accepted message; closed after the client.
  supervisor::Supervisor handlers;
  asset::Symbol heartbeat;                   // the product of "heartbeats"
  std::vector<exchutil::Unsubscribe> hooks;  // in registration order; market only
};

// The product a market channel's id stands for. Coinbase answers a
// subscription to a product of a book it shares between USD and USDC
// ("BTC-USDC") with the USD id ("BTC-USD"), yet a product listed only
// against USD ("SOL-USD") carries its own id. So an id is its own product
// when the product sync knows it; a "-USD" id that is not is read as its
// "-USDC" product only while that product is subscribed on the channel
// (subscribed(symbol) tells). The "user" channel writes the order's own
// product id: it is looked up as it is.
std::optional<asset::Symbol> MarketProductSymbol(
    const Products& products, std::string_view id,
    const std::function<bool(const asset::Symbol&)>& subscribed);

}  // namespace qv::coinbase

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_STREAM_H_
