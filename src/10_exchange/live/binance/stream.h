// The stream side of the Binance connector (internal to the package;
// exchange.h describes the whole).
//
// Two WebSocket connections, each kept by a subscription client
// (wsutil/sub_client.h), which reopens a lost one and subscribes again
// what it carried:
//
// The market stream, at the stream base: topics are subscribed while the
// event broker has subscribers, "<symbol>@kline_<code>" (candles; every
// kline is published, closed or not), "<symbol>@ticker" and "!ticker@arr"
// (tickers), the symbol in lower case ("btcusdt"). {"method": "SUBSCRIBE"
// or "UNSUBSCRIBE", "params": [topic, ...], "id": n} names up to
// kTopicsPerMessage topics and is confirmed by a reply that holds
// "result":null. Binance cuts a connection that is sent more than 5
// messages a second, so payloads go out at least kSendGap apart (3 a
// second, 4 in any second at most), also across reconnections.
//
// The account stream, at the WebSocket API: on every (re)connection
// {"method": "userDataStream.subscribe.signature", "params": {"apiKey",
// "recvWindow", "timestamp", "signature"}, "id": n}, signed as
// signature.h says with the timestamp on Binance's clock; {"status": 200,
// "result": {"subscriptionId": N}} confirms it, and events then come as
// {"subscriptionId": N, "event": {...}}: "outboundAccountPosition"
// (published as positions of the assets it lists) and "executionReport"
// (published as an order, see ExecutionStatus). A refusal ({"status": 4xx,
// "error": {"code", "msg"}}) is logged at error level with Binance's code
// and message, and the client asks again every AccountRetry; a refused
// timestamp (-1021) first reads Binance's clock again.
//
// Binance's notice that it will close a connection soon ({"e":
// "serverShutdown", "E": ms}, on the market stream as it is, on the account
// stream as it is or wrapped like the events) makes that stream's client
// move to a new connection first (SubClient::Handover); a close itself is
// dialled again at once (SubClient).
//
// Events of symbols or interval codes the connector does not know are
// dropped silently; events that cannot be read are reported as internal
// errors and dropped; the connection stays.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_STREAM_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_STREAM_H_

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/events.h"
#include "10_exchange/live/binance/exchange.h"
#include "10_exchange/live/internal/wsutil/solo_keeper.h"
#include "10_exchange/live/internal/wsutil/sub_client.h"

namespace qv::binance {

// "!ticker@arr".
inline constexpr std::string_view kAllTickersTopic = "!ticker@arr";
// The account stream's one entry in its keeper.
inline constexpr std::string_view kAccountTopic = "userDataStream";
inline constexpr std::size_t kTopicsPerMessage = 50;
inline constexpr Duration kSendGap = 300 * kMillisecond;

// The stream's parts, set up together by Init and taken down by Close.
// Lock order: account_mu before the client's own locks.
struct Exchange::Stream {
  std::unique_ptr<live::wsutil::SubClient> client;  // the market stream
  std::shared_ptr<live::wsutil::SoloSubKeeper> keeper;
  std::vector<exchutil::Unsubscribe> hooks;  // in registration order

  std::shared_ptr<live::wsutil::SoloSubKeeper> account_keeper;
  supervisor::Supervisor account_retry;  // tries again while the account stream is not set up
  Mutex account_mu;
  std::unique_ptr<live::wsutil::SubClient> account GUARDED_BY(account_mu);
};

// {"method": "SUBSCRIBE", "params": [topic, ...]} and the same with
// "UNSUBSCRIBE"; a reply confirms when its text holds "result":null, else
// it is logged as a warning with the topics.
class WsFormatter final : public live::wsutil::SoloSubFormatter {
 public:
  explicit WsFormatter(logutil::Logger log) : log_(std::move(log)) {}

  bool ConfirmSub(std::string_view topic, std::string_view reply) override;
  bool ConfirmUnsub(std::string_view topic, std::string_view reply) override;
  std::optional<nlohmann::ordered_json> SubMessage(std::string_view topic) override;
  std::optional<nlohmann::ordered_json> UnsubMessage(std::string_view topic) override;
  bool ConfirmSubs(std::span<const std::string> topics, std::string_view reply) override;
  bool ConfirmUnsubs(std::span<const std::string> topics, std::string_view reply) override;
  std::optional<nlohmann::ordered_json> SubMessages(std::span<const std::string> topics) override;
  std::optional<nlohmann::ordered_json> UnsubMessages(std::span<const std::string> topics) override;

 private:
  logutil::Logger log_;
};

// The account stream's subscription: the signed request, made afresh for
// every send, and the reading of its reply. It never unsubscribes: the
// subscription ends with its connection.
class AccountFormatter final : public live::wsutil::SoloSubFormatter {
 public:
  // stamp: now on Binance's clock in Unix milliseconds; stale_clock: called
  // when Binance refuses the timestamp (-1021), to read its clock again
  // before the next try.
  AccountFormatter(logutil::Logger log, std::string key, std::string secret,
                   std::function<int64_t()> stamp, std::function<void()> stale_clock)
      : log_(std::move(log)),
        key_(std::move(key)),
        secret_(std::move(secret)),
        stamp_(std::move(stamp)),
        stale_clock_(std::move(stale_clock)) {}

  bool ConfirmSub(std::string_view topic, std::string_view reply) override;
  bool ConfirmUnsub(std::string_view, std::string_view) override { return true; }
  std::optional<nlohmann::ordered_json> SubMessage(std::string_view topic) override;
  std::optional<nlohmann::ordered_json> UnsubMessage(std::string_view) override {
    return std::nullopt;
  }

 private:
  logutil::Logger log_;
  const std::string key_;
  const std::string secret_;
  const std::function<int64_t()> stamp_;
  const std::function<void()> stale_clock_;
};

// The topics of a symbol ("btcusdt@kline_1h", "btcusdt@ticker"); nullopt
// for a symbol without base or an interval without code.
std::optional<std::string> CandleTopic(const asset::Symbol& symbol,
                                       const chartutil::Interval& interval);
std::optional<std::string> TickerTopic(const asset::Symbol& symbol);

// The status an execution report publishes its order under, or nullopt for
// none: by the execution type x, "NEW" open, "TRADE" filled when the
// filled quantity z equals the order's quantity q and partially filled
// otherwise, "CANCELED", "EXPIRED" and "REJECTED" cancelled; any other type
// by the order's status X when that is final ("FILLED" filled; "CANCELED",
// "REJECTED", "EXPIRED", "EXPIRED_IN_MATCH" cancelled), so that no order
// that ended stays open.
std::optional<exchutil::OrderStatus> ExecutionStatus(std::string_view x, std::string_view X,
                                                     const Decimal& z, const Decimal& q);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_STREAM_H_
