// The stream side of the Binance connector (internal to the package;
// exchange.h describes the whole).
//
// One WebSocket connection on the account's user-data stream, at the
// stream base, "/" and the listen key. The account's events arrive without
// subscription: "outboundAccountPosition" (published as positions of the
// assets it lists) and "executionReport" (published as an order, see
// ExecutionStatus). Market topics are subscribed while the event broker
// has subscribers: "<symbol>@kline_<code>" (candles; every kline is
// published, closed or not), "<symbol>@ticker" and "!ticker@arr" (tickers),
// the symbol in lower case ("btcusdt"). {"method": "SUBSCRIBE" or
// "UNSUBSCRIBE", "params": [topic], "id": n} is confirmed by a reply that
// holds "result":null. Events of symbols or interval codes the connector
// does not know are dropped silently; events that cannot be read are
// reported as internal errors and dropped; the connection stays.
#ifndef QV_INTERNAL_EXCHANGE_LIVE_BINANCE_STREAM_H_
#define QV_INTERNAL_EXCHANGE_LIVE_BINANCE_STREAM_H_

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exchange/exchutil/events.h"
#include "internal/exchange/live/binance/exchange.h"
#include "internal/exchange/live/internal/wsutil/solo_keeper.h"
#include "internal/exchange/live/internal/wsutil/sub_client.h"
#include "util/logutil/logger.h"
#include "util/timeutil/cron.h"

namespace qv::binance {

// "!ticker@arr".
inline constexpr std::string_view kAllTickersTopic = "!ticker@arr";

// The stream's parts, set up together by Init and taken down by Close.
// Lock order: client_mu before the client's own locks; key_mu is taken
// alone (the client reads the key while it dials, under its own lock).
struct Exchange::Stream {
  std::mutex key_mu;     // guards key
  std::string key;       // the listen key the next dial uses
  std::mutex client_mu;  // guards client
  std::unique_ptr<live::wsutil::SubClient> client;
  std::shared_ptr<timeutil::Cron> cron;  // the key's refresh, while connected
  std::shared_ptr<live::wsutil::SoloSubKeeper> keeper;
  std::vector<exchutil::Unsubscribe> hooks;  // in registration order

  std::string Key() {
    std::lock_guard lock(key_mu);
    return key;
  }
  // Replaces the key; false when it is the one held.
  bool SetKey(std::string fresh) {
    std::lock_guard lock(key_mu);
    if (key == fresh) return false;
    key = std::move(fresh);
    return true;
  }
};

// {"method": "SUBSCRIBE", "params": [topic]} and the same with
// "UNSUBSCRIBE"; a reply confirms when its text holds "result":null, else
// it is logged as a warning with the topic.
class WsFormatter final : public live::wsutil::SoloSubFormatter {
 public:
  explicit WsFormatter(logutil::Logger log) : log_(std::move(log)) {}

  bool ConfirmSub(std::string_view topic, std::string_view reply) override;
  bool ConfirmUnsub(std::string_view topic, std::string_view reply) override;
  std::optional<nlohmann::ordered_json> SubMessage(std::string_view topic) override;
  std::optional<nlohmann::ordered_json> UnsubMessage(std::string_view topic) override;

 private:
  logutil::Logger log_;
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

#endif  // QV_INTERNAL_EXCHANGE_LIVE_BINANCE_STREAM_H_
