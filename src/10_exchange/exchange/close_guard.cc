/*
 * Puts a test of one atomic flag in front of the forwarded calls: Close sets it, and the other
 * methods read it before they touch inner_. The test takes no lock and is not repeated, so a
 * request that passed it may still be running in inner_ while Close runs.
 */
#include "10_exchange/exchange/close_guard.h"

#include "02_util/errutil/status_error.h"

namespace qv::exchange {

const Error ErrExchangeClosed = errutil::NewStatus(403, "exchange is closed");

Error CloseGuard::Close() {
  std::lock_guard lock(close_mu_);
  // Tested under the lock, so a second caller that waited for a running Close sees its outcome and
  // does not close inner_ twice.
  if (closed()) return Error();
  if (Error err = inner_->Close()) return err;
  // Set only after inner_ has closed, so a failed Close can be tried again.
  closed_.store(true, std::memory_order_release);
  return Error();
}

Error CloseGuard::Init(const Context& ctx) {
  if (closed()) return ErrExchangeClosed;
  return inner_->Init(ctx);
}

Result<exchutil::AccountInfo> CloseGuard::AccountInfo(const Context& ctx) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->AccountInfo(ctx);
}

Error CloseGuard::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  if (closed()) return ErrExchangeClosed;
  return inner_->CancelOrder(ctx, opts);
}

Result<std::vector<chartutil::Candle>> CloseGuard::Candles(const Context& ctx,
                                                           const exchutil::CandleOptions& opts) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->Candles(ctx, opts);
}

Result<std::vector<exchutil::Order>> CloseGuard::Orders(const Context& ctx,
                                                        const exchutil::OrderOptions& opts) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->Orders(ctx, opts);
}

Result<exchutil::Order> CloseGuard::PlaceOrder(const Context& ctx,
                                               const exchutil::PlaceOrderOptions& opts) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->PlaceOrder(ctx, opts);
}

Result<exchutil::Positions> CloseGuard::Positions(const Context& ctx) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->Positions(ctx);
}

Result<exchutil::TickerMap> CloseGuard::Tickers(const Context& ctx,
                                                std::span<const asset::Symbol> symbols) {
  if (closed()) return Fail(ErrExchangeClosed);
  return inner_->Tickers(ctx, symbols);
}

}  // namespace qv::exchange
