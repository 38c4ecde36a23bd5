// The lazy initialiser: the outermost wrapper of the exchange chain.
//
// Activating an exchange never waits for it to be reachable: the
// Initializer starts a background task at once that keeps calling Init with
// an exponential back-off (first wait 500 ms, factor 1.5, each wait drawn
// from half to one and a half times the interval, intervals capped at 40 s,
// no overall limit), and every data request (AccountInfo, CancelOrder,
// Candles, Orders, PlaceOrder, Positions, Tickers) initialises first when
// that has not succeeded yet, returning the Init error instead of calling
// the inner operation. Intervals, Symbols and Traits pass straight through.
// Once the inner Init has succeeded it is never called again.
//
// Thread safety: all operations may be called from any thread. A
// cancellable lock serialises initialisation attempts: a request that comes
// while an attempt runs waits for it (no longer than its own context
// allows), then finds the exchange initialised or makes its own attempt.
// Close cancels the background task, waits for it and then closes the
// inner exchange.
#ifndef QV_07_STRATEGY_EXCHPROXY_INITIALIZER_H_
#define QV_07_STRATEGY_EXCHPROXY_INITIALIZER_H_

#include <atomic>
#include <functional>
#include <memory>

#include "02_util/supervisor/supervisor.h"
#include "02_util/syncutil/mutex.h"
#include "03_log/logutil/logger.h"
#include "07_strategy/exchproxy/validators.h"

namespace qv::exchproxy {

class Initializer final : public Passthrough {
 public:
  // Waits d or until ctx ends; true when d passed. The seam through which
  // tests observe the back-off without waiting.
  using Sleeper = std::function<bool(const Context& ctx, Duration d)>;

  // Use NewInitializer.
  Initializer(std::shared_ptr<exchutil::Adapter> inner, logutil::Logger log, Sleeper sleep);
  // Cancels and awaits the background task (the inner exchange is not
  // closed: that is Close's job).
  ~Initializer() override;

  // Initialises the inner exchange once; the context's error when it ends
  // while waiting for another attempt.
  Error Init(const Context& ctx) override;
  Error Close() override;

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

 private:
  friend std::shared_ptr<Initializer> NewInitializer(std::shared_ptr<exchutil::Adapter>,
                                                     logutil::Logger, Sleeper);
  void Start();
  void Run(const Context& ctx);

  const logutil::Logger log_;
  const Sleeper sleep_;
  supervisor::Supervisor supv_;
  syncutil::Mutex mu_;
  // Written under mu_; read without it only to skip the lock once set (it
  // is never reset).
  std::atomic<bool> initialized_{false};
};

// A new Initializer around inner, its background initialisation already
// started. log gets the field "proxy" with "initializer". A null sleep waits
// on the clock.
std::shared_ptr<Initializer> NewInitializer(std::shared_ptr<exchutil::Adapter> inner,
                                            logutil::Logger log,
                                            Initializer::Sleeper sleep = nullptr);

}  // namespace qv::exchproxy

#endif  // QV_07_STRATEGY_EXCHPROXY_INITIALIZER_H_
