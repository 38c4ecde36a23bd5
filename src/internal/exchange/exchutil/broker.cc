/*
 * Fans exchange events out to subscribers and relays, one supervisor task per delivery. Each keyed
 * kind of event has a Topic that keeps its registrations and hooks under one reader/writer lock,
 * which a publisher holds for reading while it starts the tasks. The first subscriber of a key
 * queues the first hooks, the removal of its last one queues the last hooks, and a single drain
 * task per key runs them in order. Deliveries have no such queue, so callbacks must not rely on
 * the order of events. Close waits for the supervisor's tasks.
 */
#include "internal/exchange/exchutil/broker.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace qv::exchutil {

namespace {

using asset::Symbol;
using chartutil::Candle;
using chartutil::Interval;
using chartutil::Ticker;
using supervisor::Supervisor;

// The key of a topic with a single stream. All values are equal, so such a topic's map holds at
// most one entry.
struct NoKey {
  friend bool operator==(const NoKey&, const NoKey&) = default;
};

// Both parts must match: a subscriber to one interval of a symbol gets no candles of another
// interval.
struct CandleKey {
  Symbol symbol;
  Interval interval;
  friend bool operator==(const CandleKey&, const CandleKey&) = default;
};

// The status is part of the key, so an order reaches only the keyed subscribers of the status it
// is published under.
struct OrderKey {
  OrderStatus status;
  Symbol symbol;
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

// One functor with an overload per key type, so Topic can name the same hash whatever its key is.
struct KeyHash {
  std::size_t operator()(const NoKey&) const noexcept { return 0; }
  std::size_t operator()(const Symbol& s) const noexcept { return std::hash<Symbol>{}(s); }
  std::size_t operator()(const CandleKey& k) const noexcept {
    std::size_t h = std::hash<Symbol>{}(k.symbol);
    // Mixing shifted copies of h into the second hash makes the result depend on the order of the
    // parts. A plain xor would give 0 whenever both hashes are equal.
    return h ^ (std::hash<Interval>{}(k.interval) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const OrderKey& k) const noexcept {
    std::size_t h = std::hash<Symbol>{}(k.symbol);
    return h ^ (std::hash<std::string>{}(k.status) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// One topic: its registrations under one reader/writer lock, ids counted
// per topic, and the serial hook queues of its keys.
template <class Key, class Callback, class Relay>
class Topic {
 public:
  using HookFn = std::function<void(const Context&, const Key&)>;
  using Subscribers = std::unordered_map<uint64_t, std::shared_ptr<const Callback>>;

  explicit Topic(std::shared_ptr<Supervisor> sup) : sup_(std::move(sup)) {}

  // Whether this is the key's first subscriber is decided under the write lock, so two racing
  // calls cannot both queue the first hooks. The hooks run later in a drain task; the call may
  // return before they have finished.
  Unsubscribe Subscribe(Key key, Callback cb) {
    std::unique_lock lock(mu_);
    auto [it, first] = subs_.try_emplace(key);
    if (first) QueueHooks(key, first_hooks_);
    // Subscribers, hooks and relays draw from one counter and ids are not handed out again, so an
    // old handle cannot remove a later registration.
    uint64_t id = next_id_++;
    // Held by shared pointer because a delivery task keeps its own reference. A delivery started
    // before the unsubscribe can therefore still run after it.
    it->second.emplace(id, std::make_shared<const Callback>(std::move(cb)));
    // The handle holds the topic weakly, so calling it after the topic has gone does nothing.
    return [self = weak_self_, key = std::move(key), id] {
      if (auto t = self.lock()) t->Remove(key, id);
    };
  }

  // Registering the hook and catching up on present keys happen under one write lock. A key
  // subscribed at the same moment thus gets the hook once, either from the loop here or from
  // Subscribe, and not from both.
  Unsubscribe AddFirstHook(HookFn hook) {
    std::unique_lock lock(mu_);
    uint64_t id = next_id_++;
    auto h = std::make_shared<const HookFn>(std::move(hook));
    first_hooks_.emplace(id, h);
    // Streams wanted before the hook came still get it, once per key.
    for (const auto& [key, subscribers] : subs_) QueueHook(key, h);
    // Removing a hook does not withdraw its queued calls, since the queue holds its own
    // references.
    return Remover(&Topic::first_hooks_, id);
  }

  // There is no catch-up here: a key that lost its last subscriber earlier has been erased, so the
  // topic no longer knows it.
  Unsubscribe AddLastHook(HookFn hook) {
    std::unique_lock lock(mu_);
    uint64_t id = next_id_++;
    last_hooks_.emplace(id, std::make_shared<const HookFn>(std::move(hook)));
    return Remover(&Topic::last_hooks_, id);
  }

  // A relay gets the topic's events for every key. It is not a subscriber: adding one queues no
  // first hook, and its presence does not hold back a last hook.
  Unsubscribe AddRelay(Relay relay) {
    std::unique_lock lock(mu_);
    uint64_t id = next_id_++;
    relays_.emplace(id, std::make_shared<const Relay>(std::move(relay)));
    return [self = weak_self_, id] {
      if (auto t = self.lock()) {
        std::unique_lock lock(t->mu_);
        t->relays_.erase(id);
      }
    };
  }

  // Publishing: the caller holds the read lock from Lock() while it reads
  // the relays and the subscribers of a key.
  std::shared_lock<std::shared_mutex> Lock() const { return std::shared_lock(mu_); }
  const std::unordered_map<uint64_t, std::shared_ptr<const Relay>>& relays() const {
    return relays_;
  }
  // The pointer is valid only while the lock from Lock() is held. A result that is not null has at
  // least one subscriber, because Remove erases a key as soon as it is empty.
  const Subscribers* Find(const Key& key) const {
    auto it = subs_.find(key);
    return it == subs_.end() ? nullptr : &it->second;
  }

 private:
  using Hooks = std::map<uint64_t, std::shared_ptr<const HookFn>>;  // registration order

  // The pointer to member selects the list, so first and last hooks share one removal path.
  // Erasing an absent id does nothing, which makes repeated calls harmless.
  Unsubscribe Remover(Hooks Topic::*hooks, uint64_t id) {
    return [self = weak_self_, hooks, id] {
      if (auto t = self.lock()) {
        std::unique_lock lock(t->mu_);
        ((*t).*hooks).erase(id);
      }
    };
  }

  // With subscribers 4 and 7 on a key, removing 4 leaves the key in place and queues nothing;
  // removing 7 empties it, erases it and queues the last hooks.
  void Remove(const Key& key, uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = subs_.find(key);
    // A second call finds nothing and so runs no hook.
    if (it == subs_.end() || it->second.erase(id) == 0) return;
    if (!it->second.empty()) return;
    // The key must leave the map here, or the next Subscribe would not count as the first. The key
    // argument belongs to the caller's handle, not to the erased entry, so it can still be used
    // below.
    subs_.erase(it);
    QueueHooks(key, last_hooks_);
  }

  // Called with mu_ held for writing, so queued calls follow the order in
  // which their causes changed the topic.
  void QueueHooks(const Key& key, const Hooks& hooks) {
    for (const auto& [id, hook] : hooks) QueueHook(key, hook);
  }

  // Takes queue_mu_ while the caller holds mu_. Drain holds no lock while it runs a hook, so the
  // two locks are not taken in the opposite order.
  void QueueHook(const Key& key, std::shared_ptr<const HookFn> hook) {
    bool start = false;
    {
      std::lock_guard lock(queue_mu_);
      auto [it, inserted] = queues_.try_emplace(key);
      it->second.push_back(std::move(hook));
      start = inserted;  // a present queue already has its drain task
    }
    if (start) {
      // Started after queue_mu_ is released, since Drain needs that lock itself. The task holds
      // the topic weakly, so a waiting task does not keep it alive.
      sup_->Go([self = weak_self_, key](const Context& ctx) {
        if (auto t = self.lock()) t->Drain(ctx, key);
      });
    }
  }

  // Runs the hooks of one key one after another, while other keys drain in their own tasks. A
  // quick subscribe, unsubscribe and subscribe queues first, last, first, and running them in that
  // order ends with the stream wanted.
  void Drain(const Context& ctx, const Key& key) {
    for (;;) {
      std::shared_ptr<const HookFn> hook;
      {
        std::lock_guard lock(queue_mu_);
        auto it = queues_.find(key);
        // The check and the erase share one lock with the push in QueueHook. A new hook is
        // therefore either seen here or finds no queue and starts a new task; with the lock
        // released in between, it could be lost.
        if (it->second.empty()) {
          queues_.erase(it);
          return;
        }
        // Taken out of the queue so that it runs without the lock. A hook may then subscribe or
        // unsubscribe on the same topic; calls queued for the same key wait until it returns.
        hook = std::move(it->second.front());
        it->second.pop_front();
      }
      (*hook)(ctx, key);
    }
  }

  template <class K, class C, class R>
  friend void Bind(const std::shared_ptr<Topic<K, C, R>>& topic);

  // Shared so that an unsubscribe racing the broker's end stays safe.
  std::shared_ptr<Supervisor> sup_;
  // Set by Bind. It is weak because a topic owning itself would never be freed, and because
  // handles may outlive the broker.
  std::weak_ptr<Topic> weak_self_;

  // Guards next_id_, the hook lists, subs_ and relays_.
  mutable std::shared_mutex mu_;
  uint64_t next_id_ = 0;
  Hooks first_hooks_;
  Hooks last_hooks_;
  // Holds only keys with at least one subscriber; the first and last hooks depend on this.
  std::unordered_map<Key, Subscribers, KeyHash> subs_;
  std::unordered_map<uint64_t, std::shared_ptr<const Relay>> relays_;

  // Guards queues_, the pending hook calls per key; a key is present while its drain task runs.
  std::mutex queue_mu_;
  std::unordered_map<Key, std::deque<std::shared_ptr<const HookFn>>, KeyHash> queues_;
};

// A separate step because the shared pointer does not exist yet while the topic's constructor
// runs.
template <class K, class C, class R>
void Bind(const std::shared_ptr<Topic<K, C, R>>& topic) {
  topic->weak_self_ = topic;
}

// Topics without relays.
struct NoRelay {};

using CandleTopic = Topic<CandleKey, CandleCallback, CandleRelay>;
using TickerTopic = Topic<Symbol, TickerCallback, TickerRelay>;
using TradeTopic = Topic<Symbol, TradeCallback, TradeRelay>;
using PositionsTopic = Topic<NoKey, PositionsCallback, PositionsRelay>;
using AccountInfoTopic = Topic<NoKey, AccountInfoCallback, AccountInfoRelay>;
using OrderTopic = Topic<OrderKey, OrderCallback, OrderRelay>;
using AllTickersTopic = Topic<NoKey, AllTickersCallback, NoRelay>;
using AllOrdersTopic = Topic<NoKey, AllOrdersCallback, NoRelay>;

// Topics must be made this way: with weak_self_ left empty, the unsubscribe handles and the drain
// tasks would silently do nothing.
template <class T>
std::shared_ptr<T> MakeTopic(const std::shared_ptr<Supervisor>& sup) {
  auto t = std::make_shared<T>(sup);
  Bind(t);
  return t;
}

}  // namespace

// Owned through a shared pointer so that the order-stream handles can refer to it weakly. The
// supervisor is declared before the topics because members are initialised in declaration order
// and each topic takes a copy of its pointer.
struct EventBroker::State {
  // A null supervisor is replaced by a new default one, so sup is set in either case.
  explicit State(std::unique_ptr<Supervisor> s)
      : sup(s ? std::shared_ptr<Supervisor>(std::move(s)) : std::make_shared<Supervisor>()),
        candles(MakeTopic<CandleTopic>(sup)),
        tickers(MakeTopic<TickerTopic>(sup)),
        trades(MakeTopic<TradeTopic>(sup)),
        positions(MakeTopic<PositionsTopic>(sup)),
        account_info(MakeTopic<AccountInfoTopic>(sup)),
        orders(MakeTopic<OrderTopic>(sup)),
        all_tickers(MakeTopic<AllTickersTopic>(sup)),
        all_orders(MakeTopic<AllOrdersTopic>(sup)) {}

  // The broker waits for the supervisor's tasks before it goes.
  std::shared_ptr<Supervisor> sup;
  std::shared_ptr<CandleTopic> candles;
  std::shared_ptr<TickerTopic> tickers;
  std::shared_ptr<TradeTopic> trades;
  std::shared_ptr<PositionsTopic> positions;
  std::shared_ptr<AccountInfoTopic> account_info;
  std::shared_ptr<OrderTopic> orders;
  std::shared_ptr<AllTickersTopic> all_tickers;
  std::shared_ptr<AllOrdersTopic> all_orders;

  // The order-stream notifications: a plain list, no keys, no hooks.
  std::mutex stream_mu;
  uint64_t next_stream_id = 0;
  // Ids only rise and the map is sorted, so tasks are started in the order of subscription.
  std::map<uint64_t, std::shared_ptr<const Hook>> stream_subs;
};

EventBroker::EventBroker(std::unique_ptr<Supervisor> sup)
    : state_(std::make_shared<State>(std::move(sup))) {}

EventBroker::~EventBroker() { Close(); }

// Deliveries already started may still be running until this returns, so whatever the callbacks
// refer to must live at least that long.
void EventBroker::Close() { state_->sup->CloseAndWait(); }

std::shared_ptr<EventBroker> NewEventBroker(std::unique_ptr<Supervisor> sup) {
  return std::make_shared<EventBroker>(std::move(sup));
}

// ---- hooks ----

namespace {
// Drops the key, which carries no information in a topic with a single stream.
template <class T>
typename T::HookFn Unkeyed(Hook hook) {
  return [hook = std::move(hook)](const Context& ctx, const NoKey&) { hook(ctx); };
}
// Spreads the key into the separate arguments the hook expects. The references point into the
// drain task's key and hold for the duration of the call.
CandleTopic::HookFn CandleHookFn(CandleHook hook) {
  return [hook = std::move(hook)](const Context& ctx, const CandleKey& k) {
    hook(ctx, k.symbol, k.interval);
  };
}
OrderTopic::HookFn OrderHookFn(OrderHook hook) {
  return [hook = std::move(hook)](const Context& ctx, const OrderKey& k) {
    hook(ctx, k.status, k.symbol);
  };
}
}  // namespace

// A first hook added while the stream already has subscribers is queued at once, so hooks and
// subscribers may be registered in either order.
Unsubscribe EventBroker::OnFirstAccountInfoSub(Hook hook) {
  return state_->account_info->AddFirstHook(Unkeyed<AccountInfoTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstAllOrdersSub(Hook hook) {
  return state_->all_orders->AddFirstHook(Unkeyed<AllOrdersTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstAllTickersSub(Hook hook) {
  return state_->all_tickers->AddFirstHook(Unkeyed<AllTickersTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstCandleSub(CandleHook hook) {
  return state_->candles->AddFirstHook(CandleHookFn(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstOrderSub(OrderHook hook) {
  return state_->orders->AddFirstHook(OrderHookFn(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstPositionsSub(Hook hook) {
  return state_->positions->AddFirstHook(Unkeyed<PositionsTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnFirstTickerSub(SymbolHook hook) {
  // No adapter is needed, because the key of this topic is the symbol itself.
  return state_->tickers->AddFirstHook(std::move(hook));
}
Unsubscribe EventBroker::OnFirstTradeSub(SymbolHook hook) {
  return state_->trades->AddFirstHook(std::move(hook));
}

// Runs after the stream's last subscriber has left. Relays do not count, so it can run while a
// relay is still registered.
Unsubscribe EventBroker::OnLastAccountInfoUnsub(Hook hook) {
  return state_->account_info->AddLastHook(Unkeyed<AccountInfoTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnLastAllOrdersUnsub(Hook hook) {
  return state_->all_orders->AddLastHook(Unkeyed<AllOrdersTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnLastAllTickersUnsub(Hook hook) {
  return state_->all_tickers->AddLastHook(Unkeyed<AllTickersTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnLastCandleUnsub(CandleHook hook) {
  return state_->candles->AddLastHook(CandleHookFn(std::move(hook)));
}
Unsubscribe EventBroker::OnLastOrderUnsub(OrderHook hook) {
  return state_->orders->AddLastHook(OrderHookFn(std::move(hook)));
}
Unsubscribe EventBroker::OnLastPositionsUnsub(Hook hook) {
  return state_->positions->AddLastHook(Unkeyed<PositionsTopic>(std::move(hook)));
}
Unsubscribe EventBroker::OnLastTickerUnsub(SymbolHook hook) {
  return state_->tickers->AddLastHook(std::move(hook));
}
Unsubscribe EventBroker::OnLastTradeUnsub(SymbolHook hook) {
  return state_->trades->AddLastHook(std::move(hook));
}

// ---- subscriptions and relays ----

Unsubscribe EventBroker::SubscribeAccountInfo(AccountInfoCallback cb) {
  return state_->account_info->Subscribe(NoKey{}, std::move(cb));
}
// Subscribers to all orders live in their own topic. They trigger that topic's hooks, not the
// hooks of any single status and symbol.
Unsubscribe EventBroker::SubscribeAllOrders(AllOrdersCallback cb) {
  return state_->all_orders->Subscribe(NoKey{}, std::move(cb));
}
// As with all orders, this leaves the per-symbol ticker hooks untouched, so a source of tickers
// has to watch both topics' hooks.
Unsubscribe EventBroker::SubscribeAllTickers(AllTickersCallback cb) {
  return state_->all_tickers->Subscribe(NoKey{}, std::move(cb));
}
Unsubscribe EventBroker::SubscribeCandle(const Symbol& symbol, const Interval& interval,
                                         CandleCallback cb) {
  return state_->candles->Subscribe(CandleKey{symbol, interval}, std::move(cb));
}
Unsubscribe EventBroker::SubscribeOrder(const OrderStatus& status, const Symbol& symbol,
                                        OrderCallback cb) {
  return state_->orders->Subscribe(OrderKey{status, symbol}, std::move(cb));
}
Unsubscribe EventBroker::SubscribePositions(PositionsCallback cb) {
  return state_->positions->Subscribe(NoKey{}, std::move(cb));
}
Unsubscribe EventBroker::SubscribeTicker(const Symbol& symbol, TickerCallback cb) {
  return state_->tickers->Subscribe(symbol, std::move(cb));
}
Unsubscribe EventBroker::SubscribeTrade(const Symbol& symbol, TradeCallback cb) {
  return state_->trades->Subscribe(symbol, std::move(cb));
}

// Relays can be added only to the topics with a relay type; the all-tickers and all-orders topics
// use NoRelay and offer none.
Unsubscribe EventBroker::RelayAccountInfo(AccountInfoRelay relay) {
  return state_->account_info->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayCandle(CandleRelay relay) {
  return state_->candles->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayOrder(OrderRelay relay) {
  return state_->orders->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayPositions(PositionsRelay relay) {
  return state_->positions->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayTicker(TickerRelay relay) {
  return state_->tickers->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayTrade(TradeRelay relay) {
  return state_->trades->AddRelay(std::move(relay));
}

// ---- publishing ----
//
// Each publish makes one immutable copy of the event, only when someone
// receives it, and starts one task per recipient holding a reference.

namespace {

// An event carries its key along with its data, because the tasks run after the publisher's
// reference arguments may be gone.
struct CandleEvent {
  Symbol symbol;
  Interval interval;
  Candle candle;
};
struct TickerEvent {
  Symbol symbol;
  Ticker ticker;
};
struct TradeEvent {
  Symbol symbol;
  Trade trade;
};
struct OrderEvent {
  OrderStatus status;
  Symbol symbol;
  Order order;
};

}  // namespace

// The read lock lasts to the end of the call, which keeps subs and the relay list valid during the
// loops. Publishers do not block each other with it. Two relays and three subscribers give one
// copy of the candle and five tasks.
void EventBroker::PublishCandle(const Symbol& symbol, const Interval& interval,
                                const Candle& candle) {
  Supervisor& sup = *state_->sup;
  const CandleTopic& topic = *state_->candles;
  auto lock = topic.Lock();
  const auto* subs = topic.Find(CandleKey{symbol, interval});
  // Leaving here avoids the copy of an event nobody would receive.
  if (topic.relays().empty() && subs == nullptr) return;
  auto ev = std::make_shared<const CandleEvent>(CandleEvent{symbol, interval, candle});
  for (const auto& [id, relay] : topic.relays()) {
    sup.Go(
        [relay, ev](const Context& ctx) { (*relay)(ctx, ev->symbol, ev->interval, ev->candle); });
  }
  if (subs == nullptr) return;
  for (const auto& [id, cb] : *subs) {
    // A subscriber gets only the candle, since it chose symbol and interval itself; a relay serves
    // every key and so is told both.
    sup.Go([cb, ev](const Context& ctx) { (*cb)(ctx, ev->candle); });
  }
}

void EventBroker::PublishTicker(const Symbol& symbol, const Ticker& ticker) {
  Supervisor& sup = *state_->sup;
  const TickerTopic& topic = *state_->tickers;
  std::shared_ptr<const TickerEvent> ev;
  // Builds the event at the first recipient and returns the same one afterwards. Recipients come
  // from three places here, so this replaces a check of all three in advance.
  auto event = [&] {
    if (!ev) ev = std::make_shared<const TickerEvent>(TickerEvent{symbol, ticker});
    return ev;
  };
  auto lock = topic.Lock();
  for (const auto& [id, relay] : topic.relays()) {
    // The capture calls event() while the task is being made, when symbol and ticker are still
    // valid; the ev inside the task is its own reference.
    sup.Go([relay, ev = event()](const Context& ctx) { (*relay)(ctx, ev->symbol, ev->ticker); });
  }
  {
    // Lock order: tickers, then all tickers; nothing takes them the other way.
    const AllTickersTopic& all = *state_->all_tickers;
    // Held only for this block, while the lock on the ticker topic stays until the end. A listener
    // registered both here and for the symbol gets the ticker twice, once by each route.
    auto all_lock = all.Lock();
    if (const auto* subs = all.Find(NoKey{})) {
      for (const auto& [id, cb] : *subs) {
        sup.Go([cb, ev = event()](const Context& ctx) { (*cb)(ctx, ev->symbol, ev->ticker); });
      }
    }
  }
  if (const auto* subs = topic.Find(symbol)) {
    for (const auto& [id, cb] : *subs) {
      sup.Go([cb, ev = event()](const Context& ctx) { (*cb)(ctx, ev->ticker); });
    }
  }
}

// With no topic for all trades, a single lookup tells whether anyone listens, so the event is
// built directly as for candles.
void EventBroker::PublishTrade(const Symbol& symbol, const Trade& trade) {
  Supervisor& sup = *state_->sup;
  const TradeTopic& topic = *state_->trades;
  auto lock = topic.Lock();
  const auto* subs = topic.Find(symbol);
  if (topic.relays().empty() && subs == nullptr) return;
  auto ev = std::make_shared<const TradeEvent>(TradeEvent{symbol, trade});
  for (const auto& [id, relay] : topic.relays()) {
    sup.Go([relay, ev](const Context& ctx) { (*relay)(ctx, ev->symbol, ev->trade); });
  }
  if (subs == nullptr) return;
  for (const auto& [id, cb] : *subs) {
    sup.Go([cb, ev](const Context& ctx) { (*cb)(ctx, ev->trade); });
  }
}

// Taken by value so that the map can be moved into the shared event. With no recipient it is
// simply dropped.
void EventBroker::PublishPositions(Positions positions) {
  Supervisor& sup = *state_->sup;
  const PositionsTopic& topic = *state_->positions;
  auto lock = topic.Lock();
  const auto* subs = topic.Find(NoKey{});
  if (topic.relays().empty() && subs == nullptr) return;
  auto ev = std::make_shared<const Positions>(std::move(positions));
  // Each recipient owns its map: the copy is made in its task.
  for (const auto& [id, relay] : topic.relays()) {
    sup.Go([relay, ev](const Context& ctx) { (*relay)(ctx, Positions(*ev)); });
  }
  if (subs == nullptr) return;
  for (const auto& [id, cb] : *subs) {
    sup.Go([cb, ev](const Context& ctx) { (*cb)(ctx, Positions(*ev)); });
  }
}

// The recipients are served from one shared constant copy, so the caller may change info as soon
// as this returns.
void EventBroker::PublishAccountInfo(const AccountInfo& info) {
  Supervisor& sup = *state_->sup;
  const AccountInfoTopic& topic = *state_->account_info;
  auto lock = topic.Lock();
  const auto* subs = topic.Find(NoKey{});
  if (topic.relays().empty() && subs == nullptr) return;
  auto ev = std::make_shared<const AccountInfo>(info);
  for (const auto& [id, relay] : topic.relays()) {
    sup.Go([relay, ev](const Context& ctx) { (*relay)(ctx, *ev); });
  }
  if (subs == nullptr) return;
  for (const auto& [id, cb] : *subs) {
    sup.Go([cb, ev](const Context& ctx) { (*cb)(ctx, *ev); });
  }
}

Unsubscribe EventBroker::SubscribeOrderStreamSubscribed(Hook cb) {
  std::lock_guard lock(state_->stream_mu);
  const uint64_t id = state_->next_stream_id++;
  state_->stream_subs.emplace(id, std::make_shared<const Hook>(std::move(cb)));
  return [weak = std::weak_ptr<State>(state_), id, done = std::make_shared<std::once_flag>()] {
    // The flag is shared by copies of the handle, so the removal runs once even when copies are
    // called from several threads.
    std::call_once(*done, [&] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->stream_mu);
        s->stream_subs.erase(id);
      }
    });
  };
}

// Carries no data and keeps no memory of the event: a callback registered after this call is not
// told about it. The callbacks run as tasks outside the lock and may unsubscribe themselves.
void EventBroker::PublishOrderStreamSubscribed() {
  std::lock_guard lock(state_->stream_mu);
  for (const auto& [id, cb] : state_->stream_subs) {
    state_->sup->Go([cb](const Context& ctx) { (*cb)(ctx); });
  }
}

// An order goes to the relays, to the subscribers of all orders, and to those of exactly this
// status and symbol. Publishing the same order under another status reaches a different set of
// keyed subscribers.
void EventBroker::PublishOrder(const OrderStatus& status, const Symbol& symbol,
                               const Order& order) {
  Supervisor& sup = *state_->sup;
  const OrderTopic& topic = *state_->orders;
  std::shared_ptr<const OrderEvent> ev;
  // Delays the copy until the first recipient is found, so an order without listeners is not
  // copied.
  auto event = [&] {
    if (!ev) ev = std::make_shared<const OrderEvent>(OrderEvent{status, symbol, order});
    return ev;
  };
  auto lock = topic.Lock();
  for (const auto& [id, relay] : topic.relays()) {
    sup.Go([relay, ev = event()](const Context& ctx) {
      (*relay)(ctx, ev->status, ev->symbol, ev->order);
    });
  }
  {
    // Lock order: orders, then all orders.
    const AllOrdersTopic& all = *state_->all_orders;
    auto all_lock = all.Lock();
    if (const auto* subs = all.Find(NoKey{})) {
      for (const auto& [id, cb] : *subs) {
        sup.Go([cb, ev = event()](const Context& ctx) {
          (*cb)(ctx, ev->status, ev->symbol, ev->order);
        });
      }
    }
  }
  // Looked up while the order topic's lock is still held, so the subscribers cannot change during
  // the loop.
  if (const auto* subs = topic.Find(OrderKey{status, symbol})) {
    for (const auto& [id, cb] : *subs) {
      sup.Go([cb, ev = event()](const Context& ctx) { (*cb)(ctx, ev->order); });
    }
  }
}

}  // namespace qv::exchutil
