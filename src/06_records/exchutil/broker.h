// The event broker: publish/subscribe of live exchange events inside one
// process, one per exchange manager.
//
// Connectors and the paper exchange publish stream data and register hooks
// that tell them when a stream is wanted; the exchange cache registers
// relays (every event of a kind, not counted as subscribers); strategies,
// order tracking and the server subscribe. A ticker publish also feeds the
// all-tickers subscribers, an order publish the all-orders subscribers.
//
// Deliveries run on a small fixed set of worker threads of the broker (at
// most kDefaultBrokerWorkers, started as they are needed), never one thread
// per event: a burst of events waits in the recipients' queues, not on
// threads. Every subscription and every relay has a queue of its own, which
// one worker at a time runs in publish order, so one recipient sees the
// events of a key in the order they were published (events published from
// different threads at once are in the order the broker took them). A
// recipient that blocks holds one worker; the others keep delivering to
// everyone else. A callback may subscribe, unsubscribe or publish, also to
// itself. Unsubscribing neither waits for a running callback nor drops
// what was published to the subscriber before: those deliveries still run.
//
// The queue of a ticker or candle recipient holds at most market_backlog
// events: when a slow recipient lets it fill, the oldest is dropped (the
// newer events supersede it), counted in DroppedEvents and reported by a
// warning once per episode. Once the broker closes, a ticker or candle
// recipient with a backlog (more than a few dozen events waiting) gets only
// what later events do not make worthless: of each symbol's tickers the
// newest that carry its stats and its book, of each candle its newest
// update (the others are counted as dropped), so a slow one ends soon after
// its current callback instead of working off its whole backlog. Every other kind
// (orders, trades, positions, account data) is never dropped: its queue
// grows as needed.
//
// Hooks are different: they run on tasks of the broker's supervisor (they
// may open upstream streams and block), and the hook calls of one stream
// key run one after another in the order of their causes (subscribe,
// unsubscribe, hook registration), so a last-unsubscriber hook never
// overtakes the first-subscriber hook of the same key and an upstream
// stream never outlives its consumers. The order-stream notifications run
// on supervisor tasks too.
//
// All recipients of one publish share one immutable copy of the event; a
// positions recipient gets a copy of its own, made when it is delivered.
// Every delivery gets the supervisor's context at the time it runs.
//
// Thread safety: every operation may be called from any thread. Each of the
// eight topics has its own reader/writer lock: registrations take it for
// writing, publishes for reading. No lock is held while outside code runs.
// Operations stay callable after Close; their deliveries then see an ended
// context.
#ifndef QV_06_RECORDS_EXCHUTIL_BROKER_H_
#define QV_06_RECORDS_EXCHUTIL_BROKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/events.h"

namespace qv::exchutil {

// Four workers deliver well over the event rates of a live exchange (one
// worker alone keeps up with several hundred thousand deliveries a
// second); more only help while callbacks block, and three of them may
// block at once before anyone else waits.
inline constexpr std::size_t kDefaultBrokerWorkers = 4;
// Pending tickers or candles one recipient may have.
inline constexpr std::size_t kDefaultMarketBacklog = 4096;

struct EventBrokerOptions {
  // Runs the hooks and gives the deliveries their context; null makes a
  // supervisor without a task limit.
  std::unique_ptr<supervisor::Supervisor> supervisor;
  // The most delivery threads; 0 means kDefaultBrokerWorkers.
  std::size_t workers = 0;
  // 0 means kDefaultMarketBacklog.
  std::size_t market_backlog = 0;
  // Where dropped market events are reported.
  logutil::Logger log;
};

class EventBroker final : public EventHandler {
 public:
  explicit EventBroker(EventBrokerOptions opts = {});
  // The broker owns sup; null makes a supervisor without a task limit.
  explicit EventBroker(std::unique_ptr<supervisor::Supervisor> sup);
  // Closes, waits and ends the workers.
  ~EventBroker() override;
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  // Ends the supervisor's context and waits until every delivery queued so
  // far has run (of a ticker or candle backlog, only what later events do
  // not make worthless) and
  // every hook task has ended. Must not be called from a callback, hook or
  // relay.
  void Close();

  // Tickers and candles dropped so far, from full queues or superseded
  // while closing.
  uint64_t DroppedEvents() const;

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

#endif  // QV_06_RECORDS_EXCHUTIL_BROKER_H_
