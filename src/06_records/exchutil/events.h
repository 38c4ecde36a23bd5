// The exchange event contracts.
//
// EventPublisher is what a connector uses to announce stream data and to
// learn when a stream is wanted: a first-subscriber hook runs when a stream
// key gets its first subscriber (and, when registered, for every key that
// already has subscribers), a last-unsubscriber hook when a key loses its
// last one. EventSubscriber is what consumers use; EventRelayer gives relays
// that see every event of a kind without counting as subscribers.
// EventHandler is all three, as the exchange cache needs them. The event
// broker implements them.
//
// Keys: (symbol, interval) for candles, (status, symbol) for orders, the
// symbol for tickers and trades, none for account data, positions, all
// tickers and all orders. Every callback, hook and relay receives a context
// first; each Subscribe*, Relay* and On* returns the Unsubscribe that ends
// the registration (calling it again does nothing).
//
// Thread safety: implementations may be called from any thread, also from
// inside their own callbacks.
#ifndef QV_06_RECORDS_EXCHUTIL_EVENTS_H_
#define QV_06_RECORDS_EXCHUTIL_EVENTS_H_

#include <functional>

#include "01_vocab/base/context.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/interval.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/records.h"

namespace qv::exchutil {

// Ends one subscription, hook registration or relay registration.
using Unsubscribe = std::function<void()>;

// Hooks, by the key shape of their stream.
using Hook = std::function<void(const Context&)>;
using CandleHook =
    std::function<void(const Context&, const asset::Symbol&, const chartutil::Interval&)>;
using SymbolHook = std::function<void(const Context&, const asset::Symbol&)>;
using OrderHook = std::function<void(const Context&, const OrderStatus&, const asset::Symbol&)>;

// Subscriber callbacks. A positions callback owns its copy of the map.
using CandleCallback = std::function<void(const Context&, const chartutil::Candle&)>;
using TickerCallback = std::function<void(const Context&, const chartutil::Ticker&)>;
using TradeCallback = std::function<void(const Context&, const Trade&)>;
using PositionsCallback = std::function<void(const Context&, Positions)>;
using AccountInfoCallback = std::function<void(const Context&, const AccountInfo&)>;
using OrderCallback = std::function<void(const Context&, const Order&)>;
using AllTickersCallback =
    std::function<void(const Context&, const asset::Symbol&, const chartutil::Ticker&)>;
using AllOrdersCallback =
    std::function<void(const Context&, const OrderStatus&, const asset::Symbol&, const Order&)>;

// Relays: every event of a kind, with its key.
using CandleRelay = std::function<void(const Context&, const asset::Symbol&,
                                       const chartutil::Interval&, const chartutil::Candle&)>;
using TickerRelay = AllTickersCallback;
using TradeRelay = std::function<void(const Context&, const asset::Symbol&, const Trade&)>;
using PositionsRelay = PositionsCallback;
using AccountInfoRelay = AccountInfoCallback;
using OrderRelay = AllOrdersCallback;

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;

  virtual Unsubscribe OnFirstAccountInfoSub(Hook hook) = 0;
  virtual Unsubscribe OnFirstAllOrdersSub(Hook hook) = 0;
  virtual Unsubscribe OnFirstAllTickersSub(Hook hook) = 0;
  virtual Unsubscribe OnFirstCandleSub(CandleHook hook) = 0;
  virtual Unsubscribe OnFirstOrderSub(OrderHook hook) = 0;
  virtual Unsubscribe OnFirstPositionsSub(Hook hook) = 0;
  virtual Unsubscribe OnFirstTickerSub(SymbolHook hook) = 0;
  virtual Unsubscribe OnFirstTradeSub(SymbolHook hook) = 0;

  virtual Unsubscribe OnLastAccountInfoUnsub(Hook hook) = 0;
  virtual Unsubscribe OnLastAllOrdersUnsub(Hook hook) = 0;
  virtual Unsubscribe OnLastAllTickersUnsub(Hook hook) = 0;
  virtual Unsubscribe OnLastCandleUnsub(CandleHook hook) = 0;
  virtual Unsubscribe OnLastOrderUnsub(OrderHook hook) = 0;
  virtual Unsubscribe OnLastPositionsUnsub(Hook hook) = 0;
  virtual Unsubscribe OnLastTickerUnsub(SymbolHook hook) = 0;
  virtual Unsubscribe OnLastTradeUnsub(SymbolHook hook) = 0;

  virtual void PublishAccountInfo(const AccountInfo& info) = 0;
  virtual void PublishCandle(const asset::Symbol& symbol, const chartutil::Interval& interval,
                             const chartutil::Candle& candle) = 0;
  virtual void PublishOrder(const OrderStatus& status, const asset::Symbol& symbol,
                            const Order& order) = 0;
  // The map is handed over: recipients copy it later.
  virtual void PublishPositions(Positions positions) = 0;
  virtual void PublishTicker(const asset::Symbol& symbol, const chartutil::Ticker& ticker) = 0;
  virtual void PublishTrade(const asset::Symbol& symbol, const Trade& trade) = 0;
  // The exchange (re)confirmed the connector's order stream: events sent
  // while it was not subscribed are lost, so order tracking refreshes its
  // open orders from the exchange. Publishers without an order stream
  // never call it.
  virtual void PublishOrderStreamSubscribed() {}
};

class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;

  virtual Unsubscribe SubscribeAccountInfo(AccountInfoCallback cb) = 0;
  virtual Unsubscribe SubscribeAllOrders(AllOrdersCallback cb) = 0;
  virtual Unsubscribe SubscribeAllTickers(AllTickersCallback cb) = 0;
  virtual Unsubscribe SubscribeCandle(const asset::Symbol& symbol,
                                      const chartutil::Interval& interval, CandleCallback cb) = 0;
  virtual Unsubscribe SubscribeOrder(const OrderStatus& status, const asset::Symbol& symbol,
                                     OrderCallback cb) = 0;
  virtual Unsubscribe SubscribePositions(PositionsCallback cb) = 0;
  virtual Unsubscribe SubscribeTicker(const asset::Symbol& symbol, TickerCallback cb) = 0;
  virtual Unsubscribe SubscribeTrade(const asset::Symbol& symbol, TradeCallback cb) = 0;
  // Called on every PublishOrderStreamSubscribed. The default registers
  // nothing (for subscribers that are not a broker).
  virtual Unsubscribe SubscribeOrderStreamSubscribed(Hook cb) {
    (void)cb;
    return [] {};
  }
};

class EventRelayer {
 public:
  virtual ~EventRelayer() = default;

  virtual Unsubscribe RelayAccountInfo(AccountInfoRelay relay) = 0;
  virtual Unsubscribe RelayCandle(CandleRelay relay) = 0;
  virtual Unsubscribe RelayOrder(OrderRelay relay) = 0;
  virtual Unsubscribe RelayPositions(PositionsRelay relay) = 0;
  virtual Unsubscribe RelayTicker(TickerRelay relay) = 0;
  virtual Unsubscribe RelayTrade(TradeRelay relay) = 0;
};

// Everything the exchange cache uses of the broker.
class EventHandler : public EventPublisher, public EventSubscriber, public EventRelayer {};

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_EVENTS_H_
