// Test doubles of the exchange contracts, for the tests of the exchange
// layer's wrappers.
//
// FakeAdapter answers every operation from public fields and counts calls;
// RecordingPublisher keeps every publish in order and ignores hooks.
//
// Thread safety: both take calls from many threads; read the recorded
// state only once the calls are done.
#ifndef QV_10_EXCHANGE_EXCHTEST_FAKES_H_
#define QV_10_EXCHANGE_EXCHTEST_FAKES_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "06_records/exchutil/adapter.h"

namespace qv::exchtest {

// Answers are scripted by setting the public fields, and behaviour by setting the std::function
// members. Just the counters are atomic: results and hooks are read without a lock, so set them
// before other threads start calling.
class FakeAdapter : public exchutil::Adapter {
 public:
  // Results handed out.
  Error init_error;
  // A default Error means success, so Close and CancelOrder succeed until a test fills in these
  // two.
  Error close_error;
  Error cancel_error;
  exchutil::AccountInfo account_info;
  exchutil::Positions positions;
  std::vector<chartutil::Candle> candles;
  std::vector<exchutil::Order> orders;
  exchutil::TickerMap tickers;
  // The members not named here keep their defaults; a test that needs lifetimes sets them itself.
  exchutil::Traits traits{.MaxCandles = 1000};
  std::vector<asset::Symbol> symbols;
  std::vector<chartutil::Interval> intervals;
  // PlaceOrder answers with this when set, else an order with id "ex-<n>".
  std::function<Result<exchutil::Order>(const exchutil::PlaceOrderOptions&)> place;
  // Orders answers with this when set, else with orders.
  std::function<Result<std::vector<exchutil::Order>>(const exchutil::OrderOptions&)> list;
  // OrderByClientID answers with this when set, else as an exchange that
  // cannot be asked.
  std::function<Result<exchutil::OrderLookup>(const asset::Symbol&, std::string_view)> lookup;
  // OrderByID answers with this when set, else as an exchange that cannot
  // be asked.
  std::function<Result<exchutil::OrderLookup>(const asset::Symbol&, std::string_view)> lookup_id;
  // Called by Candles before it answers, when set (to hold a caller there).
  std::function<void()> candles_hook;

  // Each counter goes up before the answer is made, so calls that fail are counted too. The two
  // lookups, Intervals, Symbols and Traits have no counter.
  std::atomic<int> init_calls{0};
  std::atomic<int> close_calls{0};
  std::atomic<int> place_calls{0};
  std::atomic<int> cancel_calls{0};
  std::atomic<int> orders_calls{0};
  std::atomic<int> candles_calls{0};
  std::atomic<int> tickers_calls{0};
  std::atomic<int> account_calls{0};
  std::atomic<int> positions_calls{0};

  // There is no error field for this operation, nor for Positions and Tickers: these three succeed
  // whatever a test sets.
  Result<exchutil::AccountInfo> AccountInfo(const Context&) override {
    ++account_calls;
    return account_info;
  }
  Error CancelOrder(const Context&, const exchutil::CancelOptions&) override {
    ++cancel_calls;
    return cancel_error;
  }
  Result<std::vector<chartutil::Candle>> Candles(const Context&,
                                                 const exchutil::CandleOptions&) override {
    ++candles_calls;
    // The count is raised before the hook runs, so a test can wait for candles_calls to reach 1
    // and know that a caller is being held here.
    if (candles_hook) candles_hook();
    return candles;
  }
  Error Close() override {
    ++close_calls;
    return close_error;
  }
  Error Init(const Context&) override {
    ++init_calls;
    return init_error;
  }
  // Copies the field into a new list on each call, so a list handed out earlier does not change
  // when a test edits intervals afterwards. Symbols works the same way.
  exchutil::IntervalList Intervals() override {
    return std::make_shared<const std::vector<chartutil::Interval>>(intervals);
  }
  Result<std::vector<exchutil::Order>> Orders(const Context&,
                                              const exchutil::OrderOptions& opts) override {
    ++orders_calls;
    // A set list sees the options and can filter by them; the plain orders field is returned
    // whole, whatever symbol or status was asked for.
    if (list) return list(opts);
    return orders;
  }
  Result<exchutil::OrderLookup> OrderByClientID(const Context& ctx, const asset::Symbol& symbol,
                                                std::string_view client_order_id,
                                                Time placed_at) override {
    if (lookup) return lookup(symbol, client_order_id);
    // The qualified call reaches the base class's default answer; without "Adapter::" the override
    // would call itself without end. placed_at goes to the base alone, since lookup has no
    // parameter for it.
    return Adapter::OrderByClientID(ctx, symbol, client_order_id, placed_at);
  }
  Result<exchutil::OrderLookup> OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                          std::string_view id) override {
    if (lookup_id) return lookup_id(symbol, id);
    return Adapter::OrderByID(ctx, symbol, id);
  }
  Result<exchutil::Order> PlaceOrder(const Context&,
                                     const exchutil::PlaceOrderOptions& opts) override {
    // n comes from the atomic increment itself, so concurrent callers get different ids. The first
    // call yields "ex-1". Calls answered by place use up numbers too: if place handled the first
    // call and is then cleared, the next order is "ex-2".
    int n = ++place_calls;
    if (place) return place(opts);
    // Echoes side, quantity and price as requested, without rounding; the order's other members
    // stay at their defaults.
    return exchutil::Order{.ID = "ex-" + std::to_string(n),
                           .Side = opts.Side,
                           .TotalQuantity = opts.Quantity,
                           .Price = opts.Price};
  }
  Result<exchutil::Positions> Positions(const Context&) override {
    ++positions_calls;
    return positions;
  }
  exchutil::SymbolList Symbols() override {
    return std::make_shared<const std::vector<asset::Symbol>>(symbols);
  }
  // The requested symbols are ignored: the whole map comes back, even for a request naming one
  // symbol.
  Result<exchutil::TickerMap> Tickers(const Context&, std::span<const asset::Symbol>) override {
    ++tickers_calls;
    return tickers;
  }
  exchutil::Traits Traits() override { return traits; }
};

// A producer handing out a given adapter (or failing with a given error).
class FakeProducer : public exchutil::Producer {
 public:
  std::string type = "fake";
  // Produce hands out this same instance each time, so a test that keeps the pointer can script
  // and inspect the adapter that the code under test is using. Calls made through several Produce
  // results add up in the same counters.
  std::shared_ptr<exchutil::Adapter> adapter = std::make_shared<FakeAdapter>();
  Error produce_error;
  Error validate_error;
  // Independent of type: a test that changes type and checks the JSON must change both.
  std::string json = R"({"type":"fake"})";

  Result<std::string> MarshalJSON() const override { return json; }
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps&) override {
    // A set produce_error wins over adapter, which is then not handed out.
    if (produce_error) return Fail(produce_error);
    return adapter;
  }
  std::string Type() const override { return type; }
  Error Validate() const override { return validate_error; }
};

// One struct per recorded kind, so a test can tell with std::get_if or std::holds_alternative
// which publish made an entry, and see the order across kinds.
struct PublishedAccountInfo {
  exchutil::AccountInfo info;
};
struct PublishedPositions {
  exchutil::Positions positions;
};
struct PublishedOrder {
  exchutil::OrderStatus status;
  asset::Symbol symbol;
  exchutil::Order order;
};
using Published = std::variant<PublishedAccountInfo, PublishedPositions, PublishedOrder>;

// Account info, positions and orders go through Add into one list, in the order they were
// recorded; candles, tickers and trades are dropped. Hooks are discarded without being called, so
// code that waits for a first subscription before it starts a stream stays idle with this
// publisher.
class RecordingPublisher : public exchutil::EventPublisher {
 public:
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // publishing; later events do not show up in it.
  std::vector<Published> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  exchutil::Unsubscribe OnFirstAccountInfoSub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstAllOrdersSub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstAllTickersSub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstCandleSub(exchutil::CandleHook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstOrderSub(exchutil::OrderHook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstPositionsSub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstTickerSub(exchutil::SymbolHook) override { return Nop(); }
  exchutil::Unsubscribe OnFirstTradeSub(exchutil::SymbolHook) override { return Nop(); }
  exchutil::Unsubscribe OnLastAccountInfoUnsub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnLastAllOrdersUnsub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnLastAllTickersUnsub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnLastCandleUnsub(exchutil::CandleHook) override { return Nop(); }
  exchutil::Unsubscribe OnLastOrderUnsub(exchutil::OrderHook) override { return Nop(); }
  exchutil::Unsubscribe OnLastPositionsUnsub(exchutil::Hook) override { return Nop(); }
  exchutil::Unsubscribe OnLastTickerUnsub(exchutil::SymbolHook) override { return Nop(); }
  exchutil::Unsubscribe OnLastTradeUnsub(exchutil::SymbolHook) override { return Nop(); }

  void PublishAccountInfo(const exchutil::AccountInfo& info) override {
    Add(PublishedAccountInfo{info});
  }
  void PublishCandle(const asset::Symbol&, const chartutil::Interval&,
                     const chartutil::Candle&) override {}
  void PublishOrder(const exchutil::OrderStatus& status, const asset::Symbol& symbol,
                    const exchutil::Order& order) override {
    Add(PublishedOrder{status, symbol, order});
  }
  void PublishPositions(exchutil::Positions positions) override {
    Add(PublishedPositions{std::move(positions)});
  }
  void PublishTicker(const asset::Symbol&, const chartutil::Ticker&) override {}
  void PublishTrade(const asset::Symbol&, const exchutil::Trade&) override {}

 private:
  // Gives a callable that does nothing rather than an empty function, so the holder can invoke it
  // without a check.
  static exchutil::Unsubscribe Nop() {
    return [] {};
  }
  void Add(Published p) {
    // The entry is built before the lock is taken. With concurrent publishers, the recorded order
    // is the order in which they got the lock.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(p));
  }

  // Guards events_.
  mutable std::mutex mu_;
  std::vector<Published> events_;
};

}  // namespace qv::exchtest

#endif  // QV_10_EXCHANGE_EXCHTEST_FAKES_H_
