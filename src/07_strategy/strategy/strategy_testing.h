// Test doubles for the strategy runner's tests: an exchange that records the
// requests it gets and can hold a call until the caller's context ends, an
// event subscriber that counts live subscriptions, and small builders.
//
// Thread safety: the recording members are guarded; read them once the
// calls are done.
#ifndef QV_07_STRATEGY_STRATEGY_STRATEGY_TESTING_H_
#define QV_07_STRATEGY_STRATEGY_STRATEGY_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "07_strategy/exchproxy/validators.h"
#include "07_strategy/strategy/strategy.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::strategy::testing {

inline Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// Minute candles whose last one opens at end, with the given closes (open,
// high and low equal to the close, volume 1), oldest first.
inline std::vector<chartutil::Candle> Minutes(const std::vector<int64_t>& closes,
                                              Time end = Time::FromUnix(1700000040)) {
  std::vector<chartutil::Candle> out;
  const int64_t n = static_cast<int64_t>(closes.size());
  for (int64_t i = 0; i < n; ++i) {
    chartutil::Candle c;
    c.OpenedAt = end.Add(-(n - 1 - i) * kMinute);
    c.Open = c.High = c.Low = c.Close = Decimal::FromInt(closes[static_cast<std::size_t>(i)]);
    c.Volume = Decimal::FromInt(1);
    out.push_back(c);
  }
  return out;
}

// closes 1, 2, ..., n.
inline std::vector<chartutil::Candle> Counting(int64_t n, Time end = Time::FromUnix(1700000040)) {
  std::vector<int64_t> closes;
  for (int64_t i = 1; i <= n; ++i) closes.push_back(i);
  return Minutes(closes, end);
}

// An exchange over a FakeAdapter that records what it is asked. With
// hold_* set, that call waits until the caller's context ends and fails
// with the context's error, as a request cut by a deadline does.
class RecordingExchange final : public exchproxy::Passthrough {
 public:
  explicit RecordingExchange(
      std::shared_ptr<exchtest::FakeAdapter> fake = std::make_shared<exchtest::FakeAdapter>())
      : Passthrough(fake), fake(std::move(fake)) {}

  std::shared_ptr<exchtest::FakeAdapter> fake;
  Error candles_error;
  Error tickers_error;
  Error positions_error;
  std::atomic<bool> hold_tickers{false};
  std::atomic<bool> hold_place{false};

  struct Calls {
    std::vector<exchutil::CandleOptions> candles;
    std::vector<std::vector<asset::Symbol>> tickers;
    std::vector<exchutil::OrderOptions> orders;
    std::vector<exchutil::PlaceOrderOptions> placed;
    std::vector<exchutil::CancelOptions> cancelled;
    std::vector<Context> contexts;  // every call's context, in order
  };
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override {
    Record(ctx, [&](Calls& c) { c.candles.push_back(opts); });
    if (candles_error) return Fail(candles_error);
    return Passthrough::Candles(ctx, opts);
  }
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override {
    Record(ctx, [&](Calls& c) { c.tickers.emplace_back(symbols.begin(), symbols.end()); });
    if (hold_tickers) return Hold(ctx);
    if (tickers_error) return Fail(tickers_error);
    return Passthrough::Tickers(ctx, symbols);
  }
  Result<exchutil::Positions> Positions(const Context& ctx) override {
    Record(ctx, [](Calls&) {});
    if (positions_error) return Fail(positions_error);
    return Passthrough::Positions(ctx);
  }
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override {
    Record(ctx, [&](Calls& c) { c.orders.push_back(opts); });
    return Passthrough::Orders(ctx, opts);
  }
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override {
    Record(ctx, [&](Calls& c) { c.placed.push_back(opts); });
    if (hold_place) return Hold(ctx);
    return Passthrough::PlaceOrder(ctx, opts);
  }
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override {
    Record(ctx, [&](Calls& c) { c.cancelled.push_back(opts); });
    return Passthrough::CancelOrder(ctx, opts);
  }

 private:
  template <class F>
  void Record(const Context& ctx, F f) {
    std::lock_guard lock(mu_);
    calls_.contexts.push_back(ctx);
    f(calls_);
  }
  static std::unexpected<Error> Hold(const Context& ctx) {
    ctx.WaitDone();
    return Fail(ctx.Err());
  }

  // Guards calls_.
  mutable std::mutex mu_;
  Calls calls_;
};

// An event subscriber that counts live subscriptions per stream key
// ("candle:BTC_USDT:1min", "ticker:BTC_USDT", "order:open:BTC_USDT",
// "positions", "account").
class CountingSubscriber final : public exchutil::EventSubscriber {
 public:
  std::map<std::string, int> Live() const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& [k, n] : live_) {
      if (n != 0) out[k] = n;
    }
    return out;
  }

  exchutil::Unsubscribe SubscribeAccountInfo(exchutil::AccountInfoCallback) override {
    return Add("account");
  }
  exchutil::Unsubscribe SubscribeAllOrders(exchutil::AllOrdersCallback) override {
    return Add("all-orders");
  }
  exchutil::Unsubscribe SubscribeAllTickers(exchutil::AllTickersCallback) override {
    return Add("all-tickers");
  }
  exchutil::Unsubscribe SubscribeCandle(const asset::Symbol& s, const chartutil::Interval& i,
                                        exchutil::CandleCallback) override {
    return Add("candle:" + s.String() + ":" + i.String());
  }
  exchutil::Unsubscribe SubscribeOrder(const exchutil::OrderStatus& status, const asset::Symbol& s,
                                       exchutil::OrderCallback) override {
    return Add("order:" + std::string(exchutil::OrderStatusWord(status)) + ":" + s.String());
  }
  exchutil::Unsubscribe SubscribePositions(exchutil::PositionsCallback) override {
    return Add("positions");
  }
  exchutil::Unsubscribe SubscribeTicker(const asset::Symbol& s, exchutil::TickerCallback) override {
    return Add("ticker:" + s.String());
  }
  exchutil::Unsubscribe SubscribeTrade(const asset::Symbol& s, exchutil::TradeCallback) override {
    return Add("trade:" + s.String());
  }

 private:
  exchutil::Unsubscribe Add(std::string key) {
    std::lock_guard lock(mu_);
    ++live_[key];
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [this, key, done] {
      if (done->exchange(true)) return;
      std::lock_guard lock(mu_);
      --live_[key];
    };
  }

  // Guards live_.
  mutable std::mutex mu_;
  std::map<std::string, int> live_;
};

// The strategy of a JSON text; a failure fails the test.
inline Strategy MustStrategy(const std::string& doc) {
  Result<Strategy> s = Strategy::FromJSON(nlohmann::json::parse(doc));
  EXPECT_TRUE(s.has_value()) << doc << ": " << s.error().Text();
  return s ? *std::move(s) : Strategy();
}

template <class R>
std::string Written(const R& r) {
  nlohmann::ordered_json j;
  r.MarshalJSON(j);
  return j.dump();
}

}  // namespace qv::strategy::testing

#endif  // QV_07_STRATEGY_STRATEGY_STRATEGY_TESTING_H_
