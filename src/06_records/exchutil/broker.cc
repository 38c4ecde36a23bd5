#include "06_records/exchutil/broker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "06_records/exchutil/broker_dispatch.h"

namespace qv::exchutil {

namespace {

using asset::Symbol;
using chartutil::Candle;
using chartutil::Interval;
using chartutil::Ticker;
using supervisor::Supervisor;

struct NoKey {
  friend bool operator==(const NoKey&, const NoKey&) = default;
};

struct CandleKey {
  Symbol symbol;
  Interval interval;
  friend bool operator==(const CandleKey&, const CandleKey&) = default;
};

struct OrderKey {
  OrderStatus status;
  Symbol symbol;
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

struct KeyHash {
  std::size_t operator()(const NoKey&) const noexcept { return 0; }
  std::size_t operator()(const Symbol& s) const noexcept { return std::hash<Symbol>{}(s); }
  std::size_t operator()(const CandleKey& k) const noexcept {
    std::size_t h = std::hash<Symbol>{}(k.symbol);
    return h ^ (std::hash<Interval>{}(k.interval) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const OrderKey& k) const noexcept {
    std::size_t h = std::hash<Symbol>{}(k.symbol);
    return h ^ (std::hash<OrderStatus>{}(k.status) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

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

template <class Ev>
constexpr bool kMarketEvent = std::is_same_v<Ev, CandleEvent> || std::is_same_v<Ev, TickerEvent>;

// What a ticker carries: its stats, its book, or both.
unsigned TickerParts(const Ticker& t) {
  switch (t.Status) {
    case chartutil::TickerStatusStats:
      return 1;
    case chartutil::TickerStatusBook:
      return 2;
    default:
      return 3;
  }
}

// Removes from q, from index `from` on, every market event that a later one
// makes worthless; returns how many went. A ticker goes when later ones of
// its symbol carry all it carries (a full ticker, or a later half of its own
// kind: the halves of one ticker are merged by their recipients); a candle
// goes when a later update of the same candle (symbol, interval, opening
// time) follows, so every candle's last state is kept.
std::size_t Supersede(std::deque<std::shared_ptr<const TickerEvent>>& q, std::size_t from) {
  std::unordered_map<Symbol, unsigned, KeyHash> covered;
  std::deque<std::shared_ptr<const TickerEvent>> kept;
  for (std::size_t i = q.size(); i > from; --i) {
    const unsigned parts = TickerParts(q[i - 1]->ticker);
    unsigned& seen = covered[q[i - 1]->symbol];
    if ((parts & ~seen) != 0) kept.push_front(std::move(q[i - 1]));
    seen |= parts;
  }
  const std::size_t gone = q.size() - from - kept.size();
  q.erase(q.begin() + static_cast<std::ptrdiff_t>(from), q.end());
  for (auto& ev : kept) q.push_back(std::move(ev));
  return gone;
}

std::size_t Supersede(std::deque<std::shared_ptr<const CandleEvent>>& q, std::size_t from) {
  // The opening times seen later, by market.
  std::unordered_map<CandleKey, std::vector<Time>, KeyHash> later;
  std::deque<std::shared_ptr<const CandleEvent>> kept;
  for (std::size_t i = q.size(); i > from; --i) {
    const CandleEvent& e = *q[i - 1];
    std::vector<Time>& times = later[CandleKey{e.symbol, e.interval}];
    if (std::find(times.begin(), times.end(), e.candle.OpenedAt) == times.end()) {
      times.push_back(e.candle.OpenedAt);
      kept.push_front(std::move(q[i - 1]));
    }
  }
  const std::size_t gone = q.size() - from - kept.size();
  q.erase(q.begin() + static_cast<std::ptrdiff_t>(from), q.end());
  for (auto& ev : kept) q.push_back(std::move(ev));
  return gone;
}

using broker_detail::Dispatcher;
using broker_detail::Mailbox;

// What full market queues report to, and whether the broker is closing.
struct DropReport {
  logutil::Logger log;
  std::atomic<uint64_t> dropped{0};
  // Set by Close: from then on a market recipient gets only the newest of
  // its waiting events of each market, so a slow one cannot hold Close up
  // with a backlog that its ended context makes worthless.
  std::atomic<bool> closing{false};
};

constexpr int kSpins = 500;

// While closing, a market recipient's waiting events beyond this many are
// a backlog: only the newest of each market of them is delivered.
constexpr std::size_t kCloseBacklog = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// One recipient of events of type Ev: its callback and its pending
// deliveries. A limit of 0 keeps every event.
template <class Ev>
class Inbox final : public Mailbox {
 public:
  using Fn = std::function<void(const Context&, const Ev&)>;

  Inbox(Fn fn, std::size_t limit, const char* kind, std::shared_ptr<DropReport> report)
      : fn_(std::move(fn)), limit_(limit), kind_(kind), report_(std::move(report)) {}

  void Push(Dispatcher& d, const std::shared_ptr<const Ev>& ev) {
    bool schedule = false;
    bool dropped = false;
    bool first_drop = false;
    {
      MutexLock lock(mu_);
      if (limit_ != 0 && pending_.size() >= limit_) {
        // The oldest goes: the newer ticker or candle supersedes it.
        pending_.pop_front();
        dropped = true;
        first_drop = !dropping_;
        dropping_ = true;
      }
      pending_.push_back(ev);
      waiting_.store(true, std::memory_order_relaxed);
      if (!scheduled_) schedule = scheduled_ = true;
    }
    if (dropped) {
      uint64_t total = report_->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
      if (first_drop) {
        report_->log.Warn("a slow recipient's event queue is full: dropping its oldest events",
                          {{"kind", std::string_view(kind_)},
                           {"limit", static_cast<uint64_t>(limit_)},
                           {"dropped_total", total}});
      }
    }
    if (schedule) d.Schedule(shared_from_this());
  }

  bool Run(const Context& ctx) override {
    {
      MutexLock lock(mu_);
      batch_.swap(pending_);
      waiting_.store(false, std::memory_order_relaxed);
    }
    bool trimmed = false;
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if constexpr (kMarketEvent<Ev>) {
        // Closing, also while this batch runs: of a backlog, what a newer
        // event of the same market supersedes is not delivered any more. A
        // few waiting events are all delivered: they may be halves of one
        // ticker (stats, book) that a recipient merges.
        if (!trimmed && batch_.size() - i > kCloseBacklog &&
            report_->closing.load(std::memory_order_relaxed)) {
          trimmed = true;
          report_->dropped.fetch_add(Supersede(batch_, i), std::memory_order_relaxed);
        }
      }
      fn_(ctx, *batch_[i]);
    }
    batch_.clear();
    // A publisher in the middle of a burst has the next event ready within
    // a few hundred nanoseconds: looking out for it that long saves putting
    // this worker to sleep and waking it again for every event.
    for (int spin = 0; spin < kSpins && !waiting_.load(std::memory_order_relaxed); ++spin) {
      CpuRelax();
    }
    MutexLock lock(mu_);
    if (!pending_.empty()) return true;
    scheduled_ = false;
    dropping_ = false;  // caught up: a later overflow is a new episode
    return false;
  }

 private:
  const Fn fn_;
  const std::size_t limit_;
  const char* const kind_;
  const std::shared_ptr<DropReport> report_;

  Mutex mu_;
  std::deque<std::shared_ptr<const Ev>> pending_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;  // with the dispatcher, ready or running
  bool dropping_ GUARDED_BY(mu_) = false;
  // Whether pending_ has events, for the look-out without the lock.
  std::atomic<bool> waiting_{false};
  std::deque<std::shared_ptr<const Ev>> batch_;  // the running worker's only
};

// How a topic's recipients queue: the workers, the market limit (0 for
// none) and the drop report.
struct Delivery {
  std::shared_ptr<Dispatcher> dispatcher;
  std::size_t limit = 0;
  const char* kind = "";
  std::shared_ptr<DropReport> report;
};

// One topic: its registrations under one reader/writer lock, ids counted
// per topic, and the serial hook queues of its keys. Recipients take events
// of type Ev.
template <class Key, class Ev>
class Topic {
 public:
  using HookFn = std::function<void(const Context&, const Key&)>;
  using Fn = typename Inbox<Ev>::Fn;
  using Subscribers = std::unordered_map<uint64_t, std::shared_ptr<Inbox<Ev>>>;

  Topic(std::shared_ptr<Supervisor> sup, Delivery delivery)
      : sup_(std::move(sup)), delivery_(std::move(delivery)) {}

  Unsubscribe Subscribe(Key key, Fn cb) {
    auto inbox = NewInbox(std::move(cb));
    WriterLock lock(mu_);
    auto [it, first] = subs_.try_emplace(key);
    if (first) QueueHooks(key, first_hooks_);
    uint64_t id = next_id_++;
    it->second.emplace(id, std::move(inbox));
    return [self = weak_self_, key = std::move(key), id] {
      if (auto t = self.lock()) t->Remove(key, id);
    };
  }

  Unsubscribe AddFirstHook(HookFn hook) {
    WriterLock lock(mu_);
    uint64_t id = next_id_++;
    auto h = std::make_shared<const HookFn>(std::move(hook));
    first_hooks_.emplace(id, h);
    // Streams wanted before the hook came still get it, once per key.
    for (const auto& [key, subscribers] : subs_) QueueHook(key, h);
    return Remover(&Topic::first_hooks_, id);
  }

  Unsubscribe AddLastHook(HookFn hook) {
    WriterLock lock(mu_);
    uint64_t id = next_id_++;
    last_hooks_.emplace(id, std::make_shared<const HookFn>(std::move(hook)));
    return Remover(&Topic::last_hooks_, id);
  }

  Unsubscribe AddRelay(Fn relay) {
    auto inbox = NewInbox(std::move(relay));
    WriterLock lock(mu_);
    uint64_t id = next_id_++;
    relays_.emplace(id, std::move(inbox));
    return [self = weak_self_, id] {
      if (auto t = self.lock()) {
        WriterLock lock(t->mu_);
        t->relays_.erase(id);
      }
    };
  }

  // Publishing: the caller holds mu() for reading while it reads the
  // relays and the subscribers of a key.
  SharedMutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }
  const Subscribers& relays() const REQUIRES_SHARED(mu_) { return relays_; }
  const Subscribers* Find(const Key& key) const REQUIRES_SHARED(mu_) {
    auto it = subs_.find(key);
    return it == subs_.end() ? nullptr : &it->second;
  }
  // Queues ev for each of recipients (null: none).
  void Post(const Subscribers* recipients, const std::shared_ptr<const Ev>& ev) const
      REQUIRES_SHARED(mu_) {
    if (recipients == nullptr) return;
    for (const auto& [id, inbox] : *recipients) inbox->Push(*delivery_.dispatcher, ev);
  }

 private:
  std::shared_ptr<Inbox<Ev>> NewInbox(Fn fn) const {
    return std::make_shared<Inbox<Ev>>(std::move(fn), delivery_.limit, delivery_.kind,
                                       delivery_.report);
  }

  using Hooks = std::map<uint64_t, std::shared_ptr<const HookFn>>;  // registration order

  Unsubscribe Remover(Hooks Topic::*hooks, uint64_t id) {
    return [self = weak_self_, hooks, id] {
      if (auto t = self.lock()) {
        WriterLock lock(t->mu_);
        ((*t).*hooks).erase(id);
      }
    };
  }

  void Remove(const Key& key, uint64_t id) {
    WriterLock lock(mu_);
    auto it = subs_.find(key);
    // A second call finds nothing and so runs no hook.
    if (it == subs_.end() || it->second.erase(id) == 0) return;
    if (!it->second.empty()) return;
    subs_.erase(it);
    QueueHooks(key, last_hooks_);
  }

  // Called with mu_ held for writing, so queued calls follow the order in
  // which their causes changed the topic.
  void QueueHooks(const Key& key, const Hooks& hooks) REQUIRES(mu_) {
    for (const auto& [id, hook] : hooks) QueueHook(key, hook);
  }

  void QueueHook(const Key& key, std::shared_ptr<const HookFn> hook) EXCLUDES(queue_mu_) {
    bool start = false;
    {
      MutexLock lock(queue_mu_);
      auto [it, inserted] = queues_.try_emplace(key);
      it->second.push_back(std::move(hook));
      start = inserted;  // a present queue already has its drain task
    }
    if (start) {
      sup_->Go([self = weak_self_, key](const Context& ctx) {
        if (auto t = self.lock()) t->Drain(ctx, key);
      });
    }
  }

  void Drain(const Context& ctx, const Key& key) {
    for (;;) {
      std::shared_ptr<const HookFn> hook;
      {
        MutexLock lock(queue_mu_);
        auto it = queues_.find(key);
        if (it->second.empty()) {
          queues_.erase(it);
          return;
        }
        hook = std::move(it->second.front());
        it->second.pop_front();
      }
      (*hook)(ctx, key);
    }
  }

  template <class K, class E>
  friend void Bind(const std::shared_ptr<Topic<K, E>>& topic);

  // Shared so that an unsubscribe racing the broker's end stays safe.
  std::shared_ptr<Supervisor> sup_;
  const Delivery delivery_;
  std::weak_ptr<Topic> weak_self_;

  mutable SharedMutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  Hooks first_hooks_ GUARDED_BY(mu_);
  Hooks last_hooks_ GUARDED_BY(mu_);
  std::unordered_map<Key, Subscribers, KeyHash> subs_ GUARDED_BY(mu_);
  Subscribers relays_ GUARDED_BY(mu_);

  // The pending hook calls per key; a key is present while its drain task runs.
  Mutex queue_mu_;
  std::unordered_map<Key, std::deque<std::shared_ptr<const HookFn>>, KeyHash> queues_
      GUARDED_BY(queue_mu_);
};

template <class K, class E>
void Bind(const std::shared_ptr<Topic<K, E>>& topic) {
  topic->weak_self_ = topic;
}

using CandleTopic = Topic<CandleKey, CandleEvent>;
using TickerTopic = Topic<Symbol, TickerEvent>;
using TradeTopic = Topic<Symbol, TradeEvent>;
using PositionsTopic = Topic<NoKey, Positions>;
using AccountInfoTopic = Topic<NoKey, AccountInfo>;
using OrderTopic = Topic<OrderKey, OrderEvent>;
using AllTickersTopic = Topic<NoKey, TickerEvent>;
using AllOrdersTopic = Topic<NoKey, OrderEvent>;

template <class T>
std::shared_ptr<T> MakeTopic(const std::shared_ptr<Supervisor>& sup, Delivery delivery) {
  auto t = std::make_shared<T>(sup, std::move(delivery));
  Bind(t);
  return t;
}

std::shared_ptr<Supervisor> OwnOrNew(std::unique_ptr<Supervisor> s) {
  return s ? std::shared_ptr<Supervisor>(std::move(s)) : std::make_shared<Supervisor>();
}

}  // namespace

struct EventBroker::State {
  explicit State(EventBrokerOptions opts)
      : sup(OwnOrNew(std::move(opts.supervisor))),
        dispatcher(std::make_shared<Dispatcher>(
            sup, opts.workers != 0 ? opts.workers : kDefaultBrokerWorkers)),
        report(std::make_shared<DropReport>()),
        candles(MakeTopic<CandleTopic>(sup, Market(opts, "candle"))),
        tickers(MakeTopic<TickerTopic>(sup, Market(opts, "ticker"))),
        trades(MakeTopic<TradeTopic>(sup, Whole())),
        positions(MakeTopic<PositionsTopic>(sup, Whole())),
        account_info(MakeTopic<AccountInfoTopic>(sup, Whole())),
        orders(MakeTopic<OrderTopic>(sup, Whole())),
        all_tickers(MakeTopic<AllTickersTopic>(sup, Market(opts, "ticker"))),
        all_orders(MakeTopic<AllOrdersTopic>(sup, Whole())) {
    report->log = std::move(opts.log);
  }

  Delivery Market(const EventBrokerOptions& opts, const char* kind) const {
    return {dispatcher, opts.market_backlog != 0 ? opts.market_backlog : kDefaultMarketBacklog,
            kind, report};
  }
  Delivery Whole() const { return {dispatcher, 0, "", report}; }

  // The broker waits for the supervisor's tasks before it goes.
  std::shared_ptr<Supervisor> sup;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<DropReport> report;
  std::shared_ptr<CandleTopic> candles;
  std::shared_ptr<TickerTopic> tickers;
  std::shared_ptr<TradeTopic> trades;
  std::shared_ptr<PositionsTopic> positions;
  std::shared_ptr<AccountInfoTopic> account_info;
  std::shared_ptr<OrderTopic> orders;
  std::shared_ptr<AllTickersTopic> all_tickers;
  std::shared_ptr<AllOrdersTopic> all_orders;

  // The order-stream notifications: a plain list, no keys, no hooks.
  Mutex stream_mu;
  uint64_t next_stream_id GUARDED_BY(stream_mu) = 0;
  std::map<uint64_t, std::shared_ptr<const Hook>> stream_subs GUARDED_BY(stream_mu);
};

namespace {
EventBrokerOptions WithSupervisor(std::unique_ptr<Supervisor> sup) {
  EventBrokerOptions opts;
  opts.supervisor = std::move(sup);
  return opts;
}
}  // namespace

EventBroker::EventBroker(EventBrokerOptions opts)
    : state_(std::make_shared<State>(std::move(opts))) {}

EventBroker::EventBroker(std::unique_ptr<Supervisor> sup)
    : EventBroker(WithSupervisor(std::move(sup))) {}

EventBroker::~EventBroker() {
  Close();
  state_->dispatcher->Stop();
}

void EventBroker::Close() {
  state_->report->closing.store(true, std::memory_order_relaxed);
  state_->sup->Close();
  // Deliveries may start hook tasks and hooks may publish: done when both
  // are quiet at once.
  for (;;) {
    state_->dispatcher->WaitIdle();
    state_->sup->Wait();
    if (state_->dispatcher->Idle()) return;
  }
}

uint64_t EventBroker::DroppedEvents() const {
  return state_->report->dropped.load(std::memory_order_relaxed);
}

std::shared_ptr<EventBroker> NewEventBroker(std::unique_ptr<Supervisor> sup) {
  return std::make_shared<EventBroker>(std::move(sup));
}

// ---- hooks ----

namespace {
template <class T>
typename T::HookFn Unkeyed(Hook hook) {
  return [hook = std::move(hook)](const Context& ctx, const NoKey&) { hook(ctx); };
}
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
  return state_->tickers->AddFirstHook(std::move(hook));
}
Unsubscribe EventBroker::OnFirstTradeSub(SymbolHook hook) {
  return state_->trades->AddFirstHook(std::move(hook));
}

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
//
// Each registration becomes a recipient of the topic's event type.

Unsubscribe EventBroker::SubscribeAccountInfo(AccountInfoCallback cb) {
  return state_->account_info->Subscribe(NoKey{}, std::move(cb));
}
Unsubscribe EventBroker::SubscribeAllOrders(AllOrdersCallback cb) {
  return state_->all_orders->Subscribe(
      NoKey{}, [cb = std::move(cb)](const Context& ctx, const OrderEvent& e) {
        cb(ctx, e.status, e.symbol, e.order);
      });
}
Unsubscribe EventBroker::SubscribeAllTickers(AllTickersCallback cb) {
  return state_->all_tickers->Subscribe(
      NoKey{}, [cb = std::move(cb)](const Context& ctx, const TickerEvent& e) {
        cb(ctx, e.symbol, e.ticker);
      });
}
Unsubscribe EventBroker::SubscribeCandle(const Symbol& symbol, const Interval& interval,
                                         CandleCallback cb) {
  return state_->candles->Subscribe(
      CandleKey{symbol, interval},
      [cb = std::move(cb)](const Context& ctx, const CandleEvent& e) { cb(ctx, e.candle); });
}
Unsubscribe EventBroker::SubscribeOrder(const OrderStatus& status, const Symbol& symbol,
                                        OrderCallback cb) {
  return state_->orders->Subscribe(
      OrderKey{status, symbol},
      [cb = std::move(cb)](const Context& ctx, const OrderEvent& e) { cb(ctx, e.order); });
}
Unsubscribe EventBroker::SubscribePositions(PositionsCallback cb) {
  // Each recipient owns its map: the copy is made at delivery.
  return state_->positions->Subscribe(
      NoKey{},
      [cb = std::move(cb)](const Context& ctx, const Positions& p) { cb(ctx, Positions(p)); });
}
Unsubscribe EventBroker::SubscribeTicker(const Symbol& symbol, TickerCallback cb) {
  return state_->tickers->Subscribe(
      symbol,
      [cb = std::move(cb)](const Context& ctx, const TickerEvent& e) { cb(ctx, e.ticker); });
}
Unsubscribe EventBroker::SubscribeTrade(const Symbol& symbol, TradeCallback cb) {
  return state_->trades->Subscribe(
      symbol, [cb = std::move(cb)](const Context& ctx, const TradeEvent& e) { cb(ctx, e.trade); });
}

Unsubscribe EventBroker::RelayAccountInfo(AccountInfoRelay relay) {
  return state_->account_info->AddRelay(std::move(relay));
}
Unsubscribe EventBroker::RelayCandle(CandleRelay relay) {
  return state_->candles->AddRelay(
      [relay = std::move(relay)](const Context& ctx, const CandleEvent& e) {
        relay(ctx, e.symbol, e.interval, e.candle);
      });
}
Unsubscribe EventBroker::RelayOrder(OrderRelay relay) {
  return state_->orders->AddRelay(
      [relay = std::move(relay)](const Context& ctx, const OrderEvent& e) {
        relay(ctx, e.status, e.symbol, e.order);
      });
}
Unsubscribe EventBroker::RelayPositions(PositionsRelay relay) {
  return state_->positions->AddRelay(
      [relay = std::move(relay)](const Context& ctx, const Positions& p) {
        relay(ctx, Positions(p));
      });
}
Unsubscribe EventBroker::RelayTicker(TickerRelay relay) {
  return state_->tickers->AddRelay(
      [relay = std::move(relay)](const Context& ctx, const TickerEvent& e) {
        relay(ctx, e.symbol, e.ticker);
      });
}
Unsubscribe EventBroker::RelayTrade(TradeRelay relay) {
  return state_->trades->AddRelay(
      [relay = std::move(relay)](const Context& ctx, const TradeEvent& e) {
        relay(ctx, e.symbol, e.trade);
      });
}

// ---- publishing ----
//
// Each publish makes one immutable copy of the event, only when someone
// receives it, and queues a reference to it for every recipient.

namespace {

// Queues one event of a keyed topic to its relays and the key's
// subscribers.
template <class T, class Key, class Make>
void PostKeyed(const T& topic, const Key& key, Make make) {
  ReaderLock lock(topic.mu());
  const auto* subs = topic.Find(key);
  if (topic.relays().empty() && subs == nullptr) return;
  auto ev = make();
  topic.Post(&topic.relays(), ev);
  topic.Post(subs, ev);
}

// The same, also to the subscribers of a topic of every key (all tickers,
// all orders). Lock order: the keyed topic, then the other; nothing takes
// them the other way.
template <class T, class All, class Key, class Make>
void PostKeyedAndAll(const T& topic, const All& all, const Key& key, Make make) {
  ReaderLock lock(topic.mu());
  ReaderLock all_lock(all.mu());
  const auto* subs = topic.Find(key);
  const auto* every = all.Find(NoKey{});
  if (topic.relays().empty() && subs == nullptr && every == nullptr) return;
  auto ev = make();
  topic.Post(&topic.relays(), ev);
  all.Post(every, ev);
  topic.Post(subs, ev);
}

}  // namespace

void EventBroker::PublishCandle(const Symbol& symbol, const Interval& interval,
                                const Candle& candle) {
  PostKeyed(*state_->candles, CandleKey{symbol, interval}, [&] {
    return std::make_shared<const CandleEvent>(CandleEvent{symbol, interval, candle});
  });
}

void EventBroker::PublishTicker(const Symbol& symbol, const Ticker& ticker) {
  PostKeyedAndAll(*state_->tickers, *state_->all_tickers, symbol, [&] {
    return std::make_shared<const TickerEvent>(TickerEvent{symbol, ticker});
  });
}

void EventBroker::PublishTrade(const Symbol& symbol, const Trade& trade) {
  PostKeyed(*state_->trades, symbol, [&] {
    return std::make_shared<const TradeEvent>(TradeEvent{symbol, trade});
  });
}

void EventBroker::PublishPositions(Positions positions) {
  PostKeyed(*state_->positions, NoKey{},
            [&] { return std::make_shared<const Positions>(std::move(positions)); });
}

void EventBroker::PublishAccountInfo(const AccountInfo& info) {
  PostKeyed(*state_->account_info, NoKey{},
            [&] { return std::make_shared<const AccountInfo>(info); });
}

void EventBroker::PublishOrder(const OrderStatus& status, const Symbol& symbol,
                               const Order& order) {
  PostKeyedAndAll(*state_->orders, *state_->all_orders, OrderKey{status, symbol}, [&] {
    return std::make_shared<const OrderEvent>(OrderEvent{status, symbol, order});
  });
}

Unsubscribe EventBroker::SubscribeOrderStreamSubscribed(Hook cb) {
  MutexLock lock(state_->stream_mu);
  const uint64_t id = state_->next_stream_id++;
  state_->stream_subs.emplace(id, std::make_shared<const Hook>(std::move(cb)));
  return [weak = std::weak_ptr<State>(state_), id, done = std::make_shared<std::once_flag>()] {
    std::call_once(*done, [&] {
      if (auto s = weak.lock()) {
        MutexLock lock(s->stream_mu);
        s->stream_subs.erase(id);
      }
    });
  };
}

void EventBroker::PublishOrderStreamSubscribed() {
  MutexLock lock(state_->stream_mu);
  for (const auto& [id, cb] : state_->stream_subs) {
    state_->sup->Go([cb](const Context& ctx) { (*cb)(ctx); });
  }
}

}  // namespace qv::exchutil
