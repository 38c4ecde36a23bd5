// The two validating wrappers of the exchange chain.
//
// InputValidator refuses requests the exchange cannot serve (unknown symbol
// or interval, a candle limit below 1 or above both the exchange's maximum
// and kMaxPagedCandles, bad side, status, quantity, price or id) with 400
// errors before they reach the layers inside; it checks against the inner
// exchange's Symbols, Intervals and Traits as they are at the time of the
// request. OutputValidator checks what the connector answers, so that the
// layers above can rely on complete and contiguous data: exact candle counts
// (cut to the newest when asked for), candles one interval apart, every
// requested ticker present (extra ones dropped), orders of the side asked
// for; a bad answer is a 500 error. Operations not named pass straight
// through; a refused request never reaches the inner exchange.
//
// Thread safety: stateless; as safe for concurrent use as the inner
// exchange.
#ifndef QV_07_STRATEGY_EXCHPROXY_VALIDATORS_H_
#define QV_07_STRATEGY_EXCHPROXY_VALIDATORS_H_

#include <cstdint>
#include <memory>

#include "06_records/exchutil/adapter.h"

namespace qv::exchproxy {

// 400 "no symbols are provided".
extern const Error ErrNoSymbols;
// 500 "not enough candles".
extern const Error ErrNotEnoughCandles;
// 500 "invalid candle open times".
extern const Error ErrInvalidCandleOpenTimes;
// 500 "invalid fetched tickers".
extern const Error ErrInvalidFetchedTickers;
// 500 "invalid fetched order side".
extern const Error ErrInvalidFetchedOrderSide;

// The most candles one request may ask for when the exchange's own maximum
// per request is lower: the exchange cache below pages such a request.
// Enough for the longest back-test (10,000 frames) with windows of up to
// 40,000 candles, while keeping one request's memory and calls bounded.
inline constexpr uint64_t kMaxPagedCandles = 50'000;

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

class InputValidator final : public Passthrough {
 public:
  using Passthrough::Passthrough;

  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
};

class OutputValidator final : public Passthrough {
 public:
  using Passthrough::Passthrough;

  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
};

}  // namespace qv::exchproxy

#endif  // QV_07_STRATEGY_EXCHPROXY_VALIDATORS_H_
