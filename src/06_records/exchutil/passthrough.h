// Passthrough: an Adapter that passes every operation to an inner one, the
// base of the exchange layer's wrappers, which override only the operations
// they change. Deriving from it keeps a wrapper from hiding an operation
// added to Adapter later (such as the order lookups) behind Adapter's
// default answer.
//
// Thread safety: as safe for concurrent use as the inner exchange.
#ifndef QV_06_RECORDS_EXCHUTIL_PASSTHROUGH_H_
#define QV_06_RECORDS_EXCHUTIL_PASSTHROUGH_H_

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "06_records/exchutil/adapter.h"

namespace qv::exchutil {

// Passes every operation to the inner exchange.
class Passthrough : public exchutil::Adapter {
 public:
  explicit Passthrough(std::shared_ptr<exchutil::Adapter> inner) : inner_(std::move(inner)) {}

  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override {
    return inner_->AccountInfo(ctx);
  }
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override {
    return inner_->CancelOrder(ctx, opts);
  }
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override {
    return inner_->Candles(ctx, opts);
  }
  Error Close() override { return inner_->Close(); }
  Error Init(const Context& ctx) override { return inner_->Init(ctx); }
  exchutil::IntervalList Intervals() override { return inner_->Intervals(); }
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override {
    return inner_->Orders(ctx, opts);
  }
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override {
    return inner_->PlaceOrder(ctx, opts);
  }
  Result<exchutil::Positions> Positions(const Context& ctx) override {
    return inner_->Positions(ctx);
  }
  exchutil::SymbolList Symbols() override { return inner_->Symbols(); }
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override {
    return inner_->Tickers(ctx, symbols);
  }
  exchutil::Traits Traits() override { return inner_->Traits(); }
  Result<exchutil::OrderLookup> OrderByClientID(const Context& ctx, const asset::Symbol& symbol,
                                                std::string_view client_order_id,
                                                Time placed_at) override {
    return inner_->OrderByClientID(ctx, symbol, client_order_id, placed_at);
  }
  Result<exchutil::OrderLookup> OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                          std::string_view id) override {
    return inner_->OrderByID(ctx, symbol, id);
  }

 protected:
  const std::shared_ptr<exchutil::Adapter> inner_;
};

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_PASSTHROUGH_H_
