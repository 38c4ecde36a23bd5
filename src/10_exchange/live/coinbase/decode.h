// The readers of Coinbase's replies and stream messages, each from the JSON
// the connector parsed: the connector's own decoders, named here so that
// they can be driven without a connection (the fuzz targets do).
//
// Errors are 400 "invalid <key>" for a member of the wrong type or form; a
// missing or null member leaves its field at the zero value, and a missing
// list is empty, as chartutil/json_fields.h says.
//
// Thread safety: pure functions.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_DECODE_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_DECODE_H_

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/records.h"

namespace qv::coinbase {

// REST (market.cc, orders.cc).

// What the connector reads of one entry of "products".
struct RawProduct {
  std::string id, base, quote;
  Decimal base_increment, base_min, base_max, price_increment;
  Decimal price, percent_change, volume;
  bool is_disabled = false, cancel_only = false, post_only = false, trading_disabled = false,
       view_only = false;
  std::string status;
  std::vector<std::string> alias_to;

  bool Tradable() const {
    return !is_disabled && status == "online" && !cancel_only && !post_only && !trading_disabled &&
           !view_only && alias_to.empty();
  }
};

// The products of a reply (only the tradable ones with tradable_only). An
// entry that cannot be read is left out and named in bad (its id when it
// has one, and why), so that one odd product never costs all the others;
// only a reply that is no product list at all fails. Numbers Coinbase
// writes as "" (untraded and delisted products) read as zero.
struct ParsedProducts {
  std::vector<RawProduct> products;
  std::vector<std::pair<std::string, Error>> bad;
};

Result<ParsedProducts> ParseProducts(const nlohmann::json& j, bool tradable_only);

// The "candles" of a reply, newest first as Coinbase lists them; "start" is
// Unix seconds as text, a record time.
Result<std::vector<chartutil::Candle>> ParseCandles(const nlohmann::json& j);

// One entry of "pricebooks": the first price of each side, when it has one.
struct PriceBook {
  std::string id;
  std::optional<Decimal> ask, bid;
};

Result<std::vector<PriceBook>> ParsePriceBooks(const nlohmann::json& j);

// One page of a paged reply: its list member (never null), and the cursor
// of the next page (empty when there is none).
struct Page {
  const nlohmann::json* list = nullptr;
  std::string next;
};

Result<Page> ReadPage(const nlohmann::json& j, std::string_view list_key);

// One entry of the open orders list of product_id: nullopt for one the
// list leaves out (not good until cancelled, being cancelled, another
// product's). A side other than "BUY" or "SELL" fails with exactly
// exchutil::ErrInvalidSide.
Result<std::optional<exchutil::Order>> ReadOpenOrder(const nlohmann::json& o,
                                                     std::string_view product_id);

// The order of a create-order reply (its id from "success_response", or at
// the top level in older replies), placed on side. A refusal fails with
// 400 "order placement failed: <reason>", a reply without an id with 400
// "order id was not returned"; a reply that cannot be read sets
// *undecodable as well.
Result<exchutil::Order> ReadCreatedOrder(const nlohmann::json& j, const exchutil::Side& side,
                                         bool* undecodable);

// Stream messages (stream.cc).

// The envelope every message has.
struct StreamMessage {
  std::string type, message, channel;
  uint64_t seq = 0;
};

Result<StreamMessage> ReadStreamMessage(const nlohmann::json& msg);

// The one element of "events", or nothing after a critical report to log:
// "invalid WebSocket <kind> payload" for a list that cannot be read, "...
// events array" for one that does not hold exactly one element.
Result<const nlohmann::json*> OneEvent(const nlohmann::json& msg, std::string_view kind,
                                       const logutil::Logger& log);

// What a "subscriptions" event lists for the channels heartbeats, user,
// market_trades and ticker, in that order.
Result<std::array<std::vector<std::string>, 4>> ReadSubscriptions(const nlohmann::json& event);

// A "market_trades" event. Only an "update" holds new trades (a snapshot's
// were published already), so a snapshot's are not read.
struct StreamTrade {
  std::string product, side;
  exchutil::Trade trade;
};

struct TradesEvent {
  bool update = false;
  std::vector<StreamTrade> trades;
};

Result<TradesEvent> ReadTradesEvent(const nlohmann::json& event);

// A "ticker" event's entries.
struct StreamTicker {
  std::string product;
  chartutil::Ticker ticker;
};

Result<std::vector<StreamTicker>> ReadTickerEvent(const nlohmann::json& event);

// A "user" event's orders.
struct StreamOrder {
  std::string id, status, product, side, type;
  Decimal filled, average;
};

Result<std::vector<StreamOrder>> ReadOrderEvent(const nlohmann::json& event);

}  // namespace qv::coinbase

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_DECODE_H_
