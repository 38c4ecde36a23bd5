// The readers of Binance's replies and stream events, each from the JSON
// that ParseReply gave: the connector's own decoders, named here so that
// they can be driven without a connection (the fuzz targets do). The
// exchange information's entries are read by ReadListedSymbol
// (trading_rules.h), the stream's subscription replies by the formatters'
// Confirm methods (stream.h).
//
// Errors are 400 "invalid <key>" for a member of the wrong type or form; a
// missing or null member leaves its field at the zero value, as
// chartutil/json_fields.h says.
//
// Thread safety: pure functions.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_DECODE_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_DECODE_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/records.h"

namespace qv::binance {

// REST (market.cc).

// A 24-hour ticker ("/ticker/24hr"); its "symbol" goes to symbol.
Result<chartutil::Ticker> ReadTicker(const nlohmann::json& j, std::string* symbol);

// An order row: "orderId", "origQty", "executedQty", "price" and, when side
// is null, "side" too (an order list, a lookup); a placement's reply takes
// the side of the request.
Result<exchutil::Order> ReadOrder(const nlohmann::json& j, const exchutil::Side* side);

// Stream events (stream.cc), each an object with "e" (its type) and "E".

Error ReadEnvelope(const nlohmann::json& event, std::string* type);

// The members of an "executionReport" the connector reads.
struct Execution {
  std::string symbol, x, X;
  exchutil::Side side{};
  Decimal q, Q, p, P, z, Z;
  int64_t i = 0, I = 0;
};

Error ReadExecution(const nlohmann::json& j, Execution* out);

// A "kline" event: its symbol, interval code and candle. An open time
// outside the record times is "invalid t".
struct KlineEvent {
  std::string symbol, interval;
  chartutil::Candle candle;
};

Result<KlineEvent> ReadKline(const nlohmann::json& event);

// A "24hrTicker" event.
struct TickerEvent {
  std::string symbol;
  chartutil::Ticker ticker;
};

Result<TickerEvent> ReadStreamTicker(const nlohmann::json& event);

// An "outboundAccountPosition" event: the free quantity of each asset in
// "B".
Result<exchutil::Positions> ReadAccountPosition(const nlohmann::json& event);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_DECODE_H_
