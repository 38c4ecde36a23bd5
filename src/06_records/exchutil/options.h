// The request option records every exchange request passes, with the
// validation against the exchange's own symbols, intervals and limits that
// the input validator of the exchange layer runs before a connector sees a
// request.
//
// Each Validate runs its checks in order and returns the first failure:
// the shared "invalid symbol", "invalid interval", "invalid side" and
// "invalid order status" values, or a 400 error made per call ("invalid
// limit", "invalid quantity", "invalid price", "invalid id").
//
// Thread safety: values; Validate is pure.
#ifndef QV_06_RECORDS_EXCHUTIL_OPTIONS_H_
#define QV_06_RECORDS_EXCHUTIL_OPTIONS_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/records.h"

namespace qv::exchutil {

// Limit candles of one interval ending at EndTime (zero: up to now).
struct CandleOptions {
  asset::Symbol Symbol{};
  chartutil::Interval Interval{};
  Time EndTime{};
  int64_t Limit = 0;
  // The caller needs exactly Limit candles (not serialised).
  bool EnsureLimit = false;

  // Symbol listed, interval listed, 0 < Limit <= max_candles.
  Error Validate(std::span<const chartutil::Interval> intervals,
                 std::span<const asset::Symbol> symbols, uint64_t max_candles) const;

  friend bool operator==(const CandleOptions&, const CandleOptions&) = default;
};

struct PlaceOrderOptions {
  asset::Symbol Symbol{};
  exchutil::Side Side{};
  Decimal Quantity{};
  Decimal Price{};
  // Placed by a person through the API (not serialised).
  bool Manual = false;
  // Our own id of the order, for exchanges that take one and can find the
  // order by it later (not serialised; empty: the connector makes none).
  std::string client_order_id{};

  // Symbol listed, side kBuy or kSell, quantity and price above zero.
  Error Validate(std::span<const asset::Symbol> symbols) const;

  friend bool operator==(const PlaceOrderOptions&, const PlaceOrderOptions&) = default;
};

struct OrderOptions {
  asset::Symbol Symbol{};
  Time StartTime{};       // zero: unbounded
  Time EndTime{};         // zero: unbounded
  uint64_t Limit = 0;     // 0: none given
  exchutil::Side Side{};  // kNone: both sides
  std::optional<OrderStatus> Status{};

  // Symbol listed, a status given.
  Error Validate(std::span<const asset::Symbol> symbols) const;

  friend bool operator==(const OrderOptions&, const OrderOptions&) = default;
};

struct CancelOptions {
  asset::Symbol Symbol{};
  std::string ID{};  // the exchange's order id, passed on unchanged

  // Symbol listed, ID not blank.
  Error Validate(std::span<const asset::Symbol> symbols) const;

  friend bool operator==(const CancelOptions&, const CancelOptions&) = default;
};

// JSON forms without the unserialised flags: {"symbol","interval",
// "end_time","limit"}, {"symbol","side","quantity","price"},
// {"symbol","start_time","end_time","limit","side","status"},
// {"symbol","id"}. Reading follows the records' rules; the symbol, interval,
// side and status are parsed with their parsers and fail with their errors
// (the empty status word is no status given, as no status is written).
void to_json(nlohmann::ordered_json& j, const CandleOptions& o);
void to_json(nlohmann::ordered_json& j, const PlaceOrderOptions& o);
void to_json(nlohmann::ordered_json& j, const OrderOptions& o);
void to_json(nlohmann::ordered_json& j, const CancelOptions& o);
Result<CandleOptions> CandleOptionsFromJSON(const nlohmann::json& j);
Result<PlaceOrderOptions> PlaceOrderOptionsFromJSON(const nlohmann::json& j);
Result<OrderOptions> OrderOptionsFromJSON(const nlohmann::json& j);
Result<CancelOptions> CancelOptionsFromJSON(const nlohmann::json& j);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_OPTIONS_H_
