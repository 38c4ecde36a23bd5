// The outermost link of the active exchange: after a successful Close, its
// data requests fail with 403 "exchange is closed" instead of reaching a
// closed connector. A caller that took the exchange before an activation
// replaced it holds a valid object and gets that clear answer.
//
// Intervals, Symbols and Traits still pass through (they read lists, not
// the exchange). A failed Close leaves the link open.
//
// Thread safety: as safe for concurrent use as the inner exchange.
#ifndef QV_10_EXCHANGE_EXCHANGE_CLOSE_GUARD_H_
#define QV_10_EXCHANGE_EXCHANGE_CLOSE_GUARD_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "07_strategy/exchproxy/validators.h"

namespace qv::exchange {

// 403 "exchange is closed".
extern const Error ErrExchangeClosed;

class CloseGuard final : public exchproxy::Passthrough {
 public:
  using Passthrough::Passthrough;

  // Closes the inner exchange once; later calls give no error.
  Error Close() override;
  Error Init(const Context& ctx) override;

  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;

  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::mutex close_mu_;  // one Close at a time
  std::atomic<bool> closed_{false};
};

}  // namespace qv::exchange

#endif  // QV_10_EXCHANGE_EXCHANGE_CLOSE_GUARD_H_
