/*
 * Wraps an exchange adapter so that it is initialized before the calls overridden here reach it. A
 * background task tries at once and repeats with growing waits, while each of those calls also
 * runs Init first and so need not wait for the next retry. Both ways meet in Init, where a lock
 * and an atomic flag let one attempt run at a time and none after the first success.
 */
#include "07_strategy/exchproxy/initializer.h"

#include <optional>
#include <utility>

#include "05_http/httpclient/backoff.h"

namespace qv::exchproxy {

namespace {

httpclient::ExponentialBackOff::Options RetryPolicy() {
  // Before randomization the waits grow by half each time: 500 ms, 750 ms, 1.125 s and so on, up
  // to 40 s.
  return {.initial_interval = 500 * kMillisecond,
          .multiplier = 1.5,
          .randomization_factor = 0.5,
          .max_interval = 40 * kSecond,
          .max_elapsed_time = Duration::zero()};
}

}  // namespace

Initializer::Initializer(std::shared_ptr<exchutil::Adapter> inner, logutil::Logger log,
                         Sleeper sleep)
    : Passthrough(std::move(inner)), log_(std::move(log)), sleep_(std::move(sleep)) {}

Initializer::~Initializer() { supv_.CloseAndWait(); }

std::shared_ptr<Initializer> NewInitializer(std::shared_ptr<exchutil::Adapter> inner,
                                            logutil::Logger log, Initializer::Sleeper sleep) {
  if (!sleep) sleep = [](const Context& ctx, Duration d) { return ctx.SleepFor(d); };
  auto init = std::make_shared<Initializer>(std::move(inner), log.With({{"proxy", "initializer"}}),
                                            std::move(sleep));
  // Started only after construction is complete, so the task never sees a half-built object.
  init->Start();
  return init;
}

// The task only touches members that outlive it: the destructor and Close
// wait for it.
void Initializer::Start() {
  supv_.Go([this](const Context& ctx) { Run(ctx); });
}

void Initializer::Run(const Context& ctx) {
  httpclient::ExponentialBackOff backoff(RetryPolicy());
  for (;;) {
    Error err = Init(ctx);
    // Also reached when a caller's own Init succeeded during the wait, as Init then returns an
    // empty Error at once.
    if (!err) return;
    // Ended by Close: nothing to report.
    if (ctx.Err()) return;
    std::optional<Duration> wait = backoff.Next();
    if (!wait) {
      log_.Error(err, "automatic init is not possible");
      // Ends only the background attempts; a later call still tries Init itself.
      return;
    }
    log_.Warn(err, "automatic init failure", {{"next_retry", Now().Add(*wait)}});
    if (!sleep_(ctx, *wait)) return;
  }
}

Error Initializer::Init(const Context& ctx) {
  // The acquire load pairs with the release store below, so a thread that sees true also sees what
  // the inner Init wrote.
  if (initialized_.load(std::memory_order_acquire)) return Error();
  // A true result means the lock was not obtained, so there is nothing to unlock. The error
  // returned must not be empty, since callers would take that as initialized; hence the fallback
  // to ErrCanceled.
  if (mu_.Lock(ctx)) {
    Error err = ctx.Err();
    return err ? err : ErrCanceled;
  }
  Error err;
  // Checked again because another thread may have finished while this one waited. Relaxed is
  // enough here, as the lock already orders the accesses.
  if (!initialized_.load(std::memory_order_relaxed)) {
    log_.Debug("initializing");
    err = inner_->Init(ctx);
    // After a failure the flag stays false, so the next caller tries again.
    if (!err) initialized_.store(true, std::memory_order_release);
  }
  mu_.Unlock();
  return err;
}

Error Initializer::Close() {
  // The task must end first, or it could call Init on an adapter that is already closed.
  supv_.CloseAndWait();
  return inner_->Close();
}

Result<exchutil::AccountInfo> Initializer::AccountInfo(const Context& ctx) {
  // Uses the caller's context, so canceling it also ends the wait for an attempt that another
  // thread is running.
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->AccountInfo(ctx);
}

Error Initializer::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  if (Error err = Init(ctx)) return err;
  return inner_->CancelOrder(ctx, opts);
}

Result<std::vector<chartutil::Candle>> Initializer::Candles(const Context& ctx,
                                                            const exchutil::CandleOptions& opts) {
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->Candles(ctx, opts);
}

Result<std::vector<exchutil::Order>> Initializer::Orders(const Context& ctx,
                                                         const exchutil::OrderOptions& opts) {
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->Orders(ctx, opts);
}

Result<exchutil::Order> Initializer::PlaceOrder(const Context& ctx,
                                                const exchutil::PlaceOrderOptions& opts) {
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->PlaceOrder(ctx, opts);
}

Result<exchutil::Positions> Initializer::Positions(const Context& ctx) {
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->Positions(ctx);
}

Result<exchutil::TickerMap> Initializer::Tickers(const Context& ctx,
                                                 std::span<const asset::Symbol> symbols) {
  // Once initialized, this costs a single atomic load.
  if (Error err = Init(ctx)) return Fail(err);
  return inner_->Tickers(ctx, symbols);
}

}  // namespace qv::exchproxy
