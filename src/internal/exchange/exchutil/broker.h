// The event broker: publish/subscribe of live exchange events inside one
// process, one per exchange manager.
//
// Connectors and the paper exchange publish stream data and register hooks
// that tell them when a stream is wanted; the exchange cache registers
// relays (every event of a kind, not counted as subscribers); strategies,
// order tracking and the server subscribe. A ticker publish also feeds the
// all-tickers subscribers, an order publish the all-orders subscribers.
//
// Every callback and relay call runs on its own task of the broker's
// supervisor, so publishing never waits for a consumer and a callback may
// itself subscribe, unsubscribe or publish. No order is kept between
// deliveries: consumers that need one keep it by the events' times. Hooks
// are different: the hook calls of one stream key run one after another in
// the order of their causes (subscribe, unsubscribe, hook registration), so
// a last-unsubscriber hook never overtakes the first-subscriber hook of the
// same key and an upstream stream never outlives its consumers.
//
// All recipients of one publish share one immutable copy of the event; a
// positions recipient gets a copy of its own, made in its task.
//
// Thread safety: every operation may be called from any thread. Each of the
// eight topics has its own reader/writer lock: registrations take it for
// writing, publishes for reading. No lock is held while outside code runs.
// Operations stay callable after Close; their tasks then see an ended
// context.
#ifndef QV_INTERNAL_EXCHANGE_EXCHUTIL_BROKER_H_
#define QV_INTERNAL_EXCHANGE_EXCHUTIL_BROKER_H_

#include <memory>

#include "internal/exchange/exchutil/events.h"
#include "supervisor/supervisor.h"

namespace qv::exchutil {

class EventBroker final : public EventHandler {
 public:
  // The broker owns sup; null makes a supervisor without a task limit.
  explicit EventBroker(std::unique_ptr<supervisor::Supervisor> sup = nullptr);
  // Closes and waits.
  ~EventBroker() override;
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  // Ends the supervisor's context and waits for every running callback,
  // hook and relay task. Must not be called from one of them.
  void Close();

  Unsubscribe OnFirstAccountInfoSub(Hook hook) override;
  Unsubscribe OnFirstAllOrdersSub(Hook hook) override;
  Unsubscribe OnFirstAllTickersSub(Hook hook) override;
  Unsubscribe OnFirstCandleSub(CandleHook hook) override;
  Unsubscribe OnFirstOrderSub(OrderHook hook) override;
  Unsubscribe OnFirstPositionsSub(Hook hook) override;
  Unsubscribe OnFirstTickerSub(SymbolHook hook) override;
  Unsubscribe OnFirstTradeSub(SymbolHook hook) override;

  Unsubscribe OnLastAccountInfoUnsub(Hook hook) override;
  Unsubscribe OnLastAllOrdersUnsub(Hook hook) override;
  Unsubscribe OnLastAllTickersUnsub(Hook hook) override;
  Unsubscribe OnLastCandleUnsub(CandleHook hook) override;
  Unsubscribe OnLastOrderUnsub(OrderHook hook) override;
  Unsubscribe OnLastPositionsUnsub(Hook hook) override;
  Unsubscribe OnLastTickerUnsub(SymbolHook hook) override;
  Unsubscribe OnLastTradeUnsub(SymbolHook hook) override;

  void PublishAccountInfo(const AccountInfo& info) override;
  void PublishCandle(const asset::Symbol& symbol, const chartutil::Interval& interval,
                     const chartutil::Candle& candle) override;
  void PublishOrder(const OrderStatus& status, const asset::Symbol& symbol,
                    const Order& order) override;
  void PublishPositions(Positions positions) override;
  void PublishTicker(const asset::Symbol& symbol, const chartutil::Ticker& ticker) override;
  void PublishTrade(const asset::Symbol& symbol, const Trade& trade) override;
  // Each registered callback on a task of its own.
  void PublishOrderStreamSubscribed() override;

  Unsubscribe SubscribeAccountInfo(AccountInfoCallback cb) override;
  Unsubscribe SubscribeAllOrders(AllOrdersCallback cb) override;
  Unsubscribe SubscribeAllTickers(AllTickersCallback cb) override;
  Unsubscribe SubscribeCandle(const asset::Symbol& symbol, const chartutil::Interval& interval,
                              CandleCallback cb) override;
  Unsubscribe SubscribeOrder(const OrderStatus& status, const asset::Symbol& symbol,
                             OrderCallback cb) override;
  Unsubscribe SubscribePositions(PositionsCallback cb) override;
  Unsubscribe SubscribeTicker(const asset::Symbol& symbol, TickerCallback cb) override;
  Unsubscribe SubscribeTrade(const asset::Symbol& symbol, TradeCallback cb) override;
  Unsubscribe SubscribeOrderStreamSubscribed(Hook cb) override;

  Unsubscribe RelayAccountInfo(AccountInfoRelay relay) override;
  Unsubscribe RelayCandle(CandleRelay relay) override;
  Unsubscribe RelayOrder(OrderRelay relay) override;
  Unsubscribe RelayPositions(PositionsRelay relay) override;
  Unsubscribe RelayTicker(TickerRelay relay) override;
  Unsubscribe RelayTrade(TradeRelay relay) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::shared_ptr<EventBroker> NewEventBroker(std::unique_ptr<supervisor::Supervisor> sup);

}  // namespace qv::exchutil

#endif  // QV_INTERNAL_EXCHANGE_EXCHUTIL_BROKER_H_
