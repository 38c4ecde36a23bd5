// Records that cross the exchange boundary: sides, order statuses, orders,
// trades, positions, cash and account data, and an exchange's traits.
//
// JSON forms write members in a fixed order, decimals as strings and times
// as RFC 3339. Decoders never throw: a missing or null member leaves the
// field zero (an absent order quantity stays absent), a malformed one fails
// with 400 "invalid <key>" (or the shared side error).
//
// Thread safety: values; the shared error values are immutable.
#ifndef QV_06_RECORDS_EXCHUTIL_RECORDS_H_
#define QV_06_RECORDS_EXCHUTIL_RECORDS_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/ticker.h"

namespace qv::exchutil {

// 400 "invalid side".
extern const Error ErrInvalidSide;
// 400 "invalid order status".
extern const Error ErrInvalidOrderStatus;
// 429 "exchange needs to cool down": a connector waiting out a rate limit.
extern const Error ErrCooldown;

// A side. kNone stands for any side where a filter allows it, and for a
// record that does not say.
enum class Side : uint8_t { kNone, kBuy, kSell };

// The side's word, as JSON, the database and the connectors carry it: "",
// "buy" or "sell" (empty for a value outside the three).
std::string_view SideWord(Side s);

// Trims and lower-cases: "" gives kNone, "buy" and "sell" their sides,
// anything else ErrInvalidSide. (UnmarshalText of a side.)
Result<Side> ParseSide(std::string_view text);

enum class OrderStatus : uint8_t { kOpen, kFilled, kCancelled, kPartiallyFilled };

// "open", "filled", "cancelled" or "partially_filled" (empty for a value
// outside the four).
std::string_view OrderStatusWord(OrderStatus s);

// Exactly one of the four words, else ErrInvalidOrderStatus.
Result<OrderStatus> ParseOrderStatus(std::string_view word);
// Nothing when status is exactly one of the four words, else
// ErrInvalidOrderStatus.
Error ValidateOrderStatus(std::string_view status);

// Both go out as their words only (SideWord, OrderStatusWord): a JSON
// conversion of their own would write the number.
template <class Json>
void to_json(Json& j, Side s) = delete;
template <class Json>
void to_json(Json& j, OrderStatus s) = delete;

// For test failure messages: the word.
std::ostream& operator<<(std::ostream& os, Side s);
std::ostream& operator<<(std::ostream& os, OrderStatus s);

// An order as the exchange reports it.
struct Order {
  std::string ID{};
  exchutil::Side Side{};
  std::optional<Decimal> TotalQuantity{};
  std::optional<Decimal> FilledQuantity{};
  std::optional<Decimal> UnfilledQuantity{};
  std::optional<Decimal> TradeQuantity{};
  Decimal Price{};
  Decimal AveragePrice{};

  friend bool operator==(const Order&, const Order&) = default;
};

// One public trade.
struct Trade {
  Decimal Price{};
  Decimal Quantity{};
  exchutil::Side Side{};
  Time Timestamp{};

  friend bool operator==(const Trade&, const Trade&) = default;
};

// The holding of one asset.
struct Position {
  Decimal Quantity{};

  friend bool operator==(const Position&, const Position&) = default;
};

// Positions travel as a map from asset to position (in asset order).
using Positions = std::map<asset::Asset, Position>;

struct CashAccount {
  asset::Asset Asset{};
  Decimal Quantity{};

  friend bool operator==(const CashAccount&, const CashAccount&) = default;
};

struct AccountInfo {
  CashAccount Cash{};

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// Tickers by symbol, as Tickers of an exchange answers.
using TickerMap = std::unordered_map<asset::Symbol, chartutil::Ticker>;

// What an exchange supports; never serialised.
struct Traits {
  uint64_t MaxCandles = 0;  // most candles one request may ask for
  bool TradesInsteadOfCandles = false;
  Duration CandleTTL{0};
  Duration TickerTTL{0};
  Duration PositionTTL{0};
  Duration AccountInfoTTL{0};

  friend bool operator==(const Traits&, const Traits&) = default;
};

// {"id","side","total_quantity","filled_quantity","unfilled_quantity",
// "trade_quantity","price","average_price"}: all eight always, an absent
// quantity as null.
void to_json(nlohmann::ordered_json& j, const Order& o);
Result<Order> OrderFromJSON(const nlohmann::ordered_json& j);
Result<Order> OrderFromJSON(const nlohmann::json& j);

// {"price","quantity","side","timestamp"}
void to_json(nlohmann::ordered_json& j, const Trade& t);
Result<Trade> TradeFromJSON(const nlohmann::ordered_json& j);
Result<Trade> TradeFromJSON(const nlohmann::json& j);

// {"quantity"}; positions as an object keyed by asset.
void to_json(nlohmann::ordered_json& j, const Position& p);
void to_json(nlohmann::ordered_json& j, const Positions& p);
Result<Positions> PositionsFromJSON(const nlohmann::ordered_json& j);
Result<Positions> PositionsFromJSON(const nlohmann::json& j);

// Tickers as an object keyed by the symbols' "_" codes, in ascending key
// order; reading parses every key with ParseSymbol. (Named functions: the
// map's argument-dependent lookup would not find a to_json here.)
void TickerMapToJSON(nlohmann::ordered_json& j, const TickerMap& tickers);
Result<TickerMap> TickerMapFromJSON(const nlohmann::ordered_json& j);
Result<TickerMap> TickerMapFromJSON(const nlohmann::json& j);

// {"cash":{"asset","quantity"}}
void to_json(nlohmann::ordered_json& j, const AccountInfo& a);
Result<AccountInfo> AccountInfoFromJSON(const nlohmann::ordered_json& j);
Result<AccountInfo> AccountInfoFromJSON(const nlohmann::json& j);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_RECORDS_H_
