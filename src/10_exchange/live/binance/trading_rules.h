// Binance's trading rules of one symbol, read from its exchange
// information, and the preparation of a limit order by them.
//
// An entry of the exchange information is kept only when spot trading is
// allowed, its order types include "LIMIT" and "LIMIT_MAKER" and "SPOT" is
// in its "permissions" or in every list of its "permissionSets" (today's
// shape, with "permissions" empty: an account needs one permission of
// each set). Its rules come from the filters "PRICE_FILTER" (minPrice,
// maxPrice, tickSize), "LOT_SIZE" (minQty, maxQty, stepSize) and
// "NOTIONAL" (today's name: minNotional, maxNotional) or "MIN_NOTIONAL"
// (minNotional); what no filter gives stays zero.
//
// PrepareOrder rounds and checks, in this order: the quantity down to its
// step; the price to its step (to the nearest for a buy, down for a sell);
// the price to quotePrecision and the quantity to basePrecision places,
// halves away from zero; then each bound that is not zero (400 "price is
// too low", "price is too high", "quantity is too low", "quantity is too
// high"), and last the notional value, price times quantity, against the
// minimum notional even when that is zero (400 "notional value is too
// low") and against the maximum notional unless that is zero (400
// "notional value is too high"). A zero step rounds nothing.
//
// Thread safety: values and pure functions.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_TRADING_RULES_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_TRADING_RULES_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/options.h"

namespace qv::binance {

// 400 errors of PrepareOrder.
extern const Error ErrPriceTooLow;
extern const Error ErrPriceTooHigh;
extern const Error ErrQuantityTooLow;
extern const Error ErrQuantityTooHigh;
extern const Error ErrNotionalTooLow;
extern const Error ErrNotionalTooHigh;

struct Bounds {
  Decimal min{};
  Decimal max{};
  Decimal step{};

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct TradingRules {
  int32_t base_precision = 0;   // decimal places of quantities
  int32_t quote_precision = 0;  // decimal places of prices
  Bounds price{};
  Bounds quantity{};
  Decimal min_notional{};
  Decimal max_notional{};

  friend bool operator==(const TradingRules&, const TradingRules&) = default;
};

// One entry of the exchange information that the connector trades.
struct ListedSymbol {
  std::string raw;  // Binance's text, "BTCUSDT"
  asset::Symbol symbol;
  TradingRules rules;
};

// The entry's symbol and rules; nullopt for an entry the connector does not
// trade; an error (400 "invalid <key>") when a member it reads is not of
// its kind.
Result<std::optional<ListedSymbol>> ReadListedSymbol(const nlohmann::json& entry);

// The options with the price and quantity rounded by the rules, or the
// first check that fails; symbol, side and manual flag are kept.
Result<exchutil::PlaceOrderOptions> PrepareOrder(const TradingRules& rules,
                                                 exchutil::PlaceOrderOptions opts);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_TRADING_RULES_H_
