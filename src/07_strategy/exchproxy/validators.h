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
#include "06_records/exchutil/passthrough.h"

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

using exchutil::Passthrough;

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
