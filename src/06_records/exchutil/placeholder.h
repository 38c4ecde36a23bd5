// The placeholder exchange: a configuration of type "__placeholder__" whose
// exchange offers nothing. Producing it fails unless "success" is set; the
// exchange it produces fails initialisation, closing and every request with
// ErrPlaceholderNotUsable, lists no symbols or intervals and has zero traits.
//
// Thread safety: stateless.
#ifndef QV_06_RECORDS_EXCHUTIL_PLACEHOLDER_H_
#define QV_06_RECORDS_EXCHUTIL_PLACEHOLDER_H_

#include <nlohmann/json_fwd.hpp>

#include "06_records/exchutil/adapter.h"

namespace qv::exchutil {

// The plain error "placeholder is not usable".
extern const Error ErrPlaceholderNotUsable;

inline constexpr std::string_view kPlaceholderType = "__placeholder__";

class Placeholder final : public Adapter {
 public:
  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Error CancelOrder(const Context& ctx, const CancelOptions& opts) override;
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const CandleOptions& opts) override;
  Error Close() override;
  Error Init(const Context& ctx) override;
  IntervalList Intervals() override;
  Result<std::vector<Order>> Orders(const Context& ctx, const OrderOptions& opts) override;
  Result<Order> PlaceOrder(const Context& ctx, const PlaceOrderOptions& opts) override;
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  SymbolList Symbols() override;
  Result<TickerMap> Tickers(const Context& ctx, std::span<const asset::Symbol> symbols) override;
  exchutil::Traits Traits() override;
};

class PlaceholderConfig final : public Producer {
 public:
  bool Success = false;

  // {"success":false,"type":"__placeholder__"}
  Result<std::string> MarshalJSON() const override;
  // A Placeholder when Success is set, else ErrPlaceholderNotUsable.
  Result<std::shared_ptr<Adapter>> Produce(const ProduceDeps& deps) override;
  std::string Type() const override { return std::string(kPlaceholderType); }
  Error Validate() const override { return Error(); }
};

// Reads {"success": bool}; another type of "success" fails with 400
// "invalid success".
Result<PlaceholderConfig> PlaceholderConfigFromJSON(const nlohmann::json& j);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_PLACEHOLDER_H_
