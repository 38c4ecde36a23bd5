#include "06_records/exchutil/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/gate.h"
#include "03_log/logutil/sinks.h"
#include "06_records/exchutil/broker_dispatch.h"

namespace qv::exchutil {
namespace {

using asset::Symbol;
using chartutil::Candle;
using chartutil::Interval;
using chartutil::Ticker;

const Symbol kBTC("BTC", "USDT");
const Symbol kETH("ETH", "USDT");

// Collects event texts from broker tasks; Wait blocks until n are in.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(s));
    cv_.notify_all();
  }
  void Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Sorted() {
    std::lock_guard lock(mu_);
    auto out = events_;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> InOrder() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Guards events_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

using V = std::vector<std::string>;

std::string Key(const Symbol& s, const Interval& i) { return s.String() + "/" + i.String(); }

TEST(EventBrokerTest, CandleHooksRunOncePerKeyChange) {
  Recorder rec;
  EventBroker broker;
  for (std::string name : {"a", "b"}) {
    broker.OnFirstCandleSub([&rec, name](const Context&, const Symbol& s, const Interval& i) {
      rec.Add("first " + name + " " + Key(s, i));
    });
    broker.OnLastCandleUnsub([&rec, name](const Context&, const Symbol& s, const Interval& i) {
      rec.Add("last " + name + " " + Key(s, i));
    });
  }
  auto noop = [](const Context&, const Candle&) {};
  Unsubscribe one = broker.SubscribeCandle(kBTC, Interval("1min"), noop);
  Unsubscribe two = broker.SubscribeCandle(kBTC, Interval("1min"), noop);  // no hook
  Unsubscribe five = broker.SubscribeCandle(kBTC, Interval("5mins"), noop);
  one();  // the key keeps a subscriber: no hook
  two();
  two();  // a second call does nothing
  one();  // also when the key has no subscribers left
  broker.Close();
  EXPECT_EQ(rec.Sorted(),
            (V{"first a BTC_USDT/1min", "first a BTC_USDT/5mins", "first b BTC_USDT/1min",
               "first b BTC_USDT/5mins", "last a BTC_USDT/1min", "last b BTC_USDT/1min"}));
}

TEST(EventBrokerTest, LateFirstSubscriberHookRunsForExistingKeys) {
  Recorder rec;
  EventBroker broker;
  auto candle = [](const Context&, const Candle&) {};
  broker.SubscribeCandle(kBTC, Interval("1min"), candle);
  broker.SubscribeCandle(kBTC, Interval("1min"), candle);
  broker.SubscribeCandle(kBTC, Interval("1hour"), candle);
  broker.SubscribeCandle(kETH, Interval("1min"), candle);
  broker.SubscribePositions([](const Context&, Positions) {});
  broker.SubscribePositions([](const Context&, Positions) {});

  broker.OnFirstCandleSub(
      [&](const Context&, const Symbol& s, const Interval& i) { rec.Add("candle " + Key(s, i)); });
  broker.OnFirstPositionsSub([&](const Context&) { rec.Add("positions"); });
  broker.OnFirstAccountInfoSub([&](const Context&) { rec.Add("account"); });  // no subscribers
  Unsubscribe removed = broker.OnFirstTickerSub(
      [&](const Context&, const Symbol& s) { rec.Add("ticker " + s.String()); });
  broker.SubscribeTicker(kBTC, [](const Context&, const Ticker&) {});
  rec.Wait(5);  // the ticker hook's call was queued before it was removed
  removed();
  broker.SubscribeTicker(kETH, [](const Context&, const Ticker&) {});  // not announced any more
  broker.Close();
  EXPECT_EQ(rec.Sorted(), (V{"candle BTC_USDT/1hour", "candle BTC_USDT/1min",
                             "candle ETH_USDT/1min", "positions", "ticker BTC_USDT"}));
}

TEST(EventBrokerTest, PublishReachesRelaysStreamsAndKeySubscribers) {
  Recorder rec;
  EventBroker broker;
  broker.RelayTicker([&](const Context&, const Symbol& s, const Ticker& t) {
    rec.Add("relay " + s.String() + " " + t.Last.String() + " " + t.DuplicationPreventionKey);
  });
  broker.SubscribeAllTickers([&](const Context&, const Symbol& s, const Ticker& t) {
    rec.Add("all " + s.String() + " " + t.Last.String());
  });
  broker.SubscribeTicker(
      kETH, [&](const Context&, const Ticker& t) { rec.Add("eth " + t.Last.String()); });
  broker.RelayOrder([&](const Context&, const OrderStatus& st, const Symbol& s, const Order& o) {
    rec.Add("order relay " + std::string(OrderStatusWord(st)) + " " + s.String() + " " + o.ID);
  });
  broker.SubscribeAllOrders(
      [&](const Context&, const OrderStatus& st, const Symbol&, const Order& o) {
        rec.Add("all orders " + std::string(OrderStatusWord(st)) + " " + o.ID);
      });
  broker.SubscribeOrder(exchutil::OrderStatus::kOpen, kBTC,
                        [&](const Context&, const Order& o) { rec.Add("open btc " + o.ID); });
  broker.SubscribeCandle(kBTC, Interval("1min"), [&](const Context&, const Candle& c) {
    rec.Add("candle " + c.Close.String());
  });
  broker.SubscribeTrade(kBTC, [&](const Context&, const Trade& t) {
    rec.Add("trade " + std::string(SideWord(t.Side)));
  });
  broker.SubscribeAccountInfo(
      [&](const Context&, const AccountInfo& a) { rec.Add("account " + a.Cash.Asset); });

  Ticker t;
  t.Last = Decimal::FromInt(5);
  t.DuplicationPreventionKey = "k";
  broker.PublishTicker(kBTC, t);  // no BTC subscriber: relay and stream only
  t.Last = Decimal::FromInt(6);
  broker.PublishTicker(kETH, t);
  broker.PublishOrder(exchutil::OrderStatus::kFilled, kBTC,
                      Order{.ID = "1"});  // not for the "open" subscriber
  broker.PublishOrder(exchutil::OrderStatus::kOpen, kBTC, Order{.ID = "2"});
  broker.PublishCandle(kBTC, Interval("5mins"), Candle{});  // nobody listens
  Candle c;
  c.Close = Decimal::FromInt(9);
  broker.PublishCandle(kBTC, Interval("1min"), c);
  broker.PublishTrade(kBTC, Trade{.Side = exchutil::Side::kBuy});
  broker.PublishTrade(kETH, Trade{.Side = exchutil::Side::kSell});
  broker.PublishAccountInfo(AccountInfo{{"USD", Decimal()}});
  broker.Close();
  EXPECT_EQ(
      rec.Sorted(),
      (V{"account USD", "all BTC_USDT 5", "all ETH_USDT 6", "all orders filled 1",
         "all orders open 2", "candle 9", "eth 6", "open btc 2", "order relay filled BTC_USDT 1",
         "order relay open BTC_USDT 2", "relay BTC_USDT 5 k", "relay ETH_USDT 6 k", "trade buy"}));
}

TEST(EventBrokerTest, PositionsRecipientsOwnTheirCopies) {
  Recorder rec;
  EventBroker broker;
  auto take = [&](std::string name) {
    return [&rec, name](const Context&, Positions p) {
      p[name].Quantity = Decimal::FromInt(1);  // a change of one's own
      rec.Add(name + " " + std::to_string(p.size()) + " " + p.at("BTC").Quantity.String());
    };
  };
  broker.SubscribePositions(take("s1"));
  broker.SubscribePositions(take("s2"));
  broker.RelayPositions(take("r"));
  broker.PublishPositions({{"BTC", {Decimal::FromInt(2)}}});
  broker.Close();
  EXPECT_EQ(rec.Sorted(), (V{"r 2 2", "s1 2 2", "s2 2 2"}));
}

TEST(EventBrokerTest, CallbacksMayUnsubscribeThemselvesAndPublish) {
  Recorder rec;
  EventBroker broker;
  auto self = std::make_shared<Unsubscribe>();
  std::latch delivered(1);
  *self = broker.SubscribeTicker(kBTC, [&, self](const Context&, const Ticker&) {
    (*self)();  // ends its own subscription from inside the callback
    broker.PublishTrade(kBTC, Trade{.Side = exchutil::Side::kSell});
    rec.Add("ticker");
    delivered.count_down();
  });
  broker.OnLastTickerUnsub([&](const Context&, const Symbol& s) { rec.Add("last " + s.String()); });
  broker.SubscribeTrade(kBTC, [&](const Context&, const Trade& t) {
    rec.Add("trade " + std::string(SideWord(t.Side)));
  });
  broker.PublishTicker(kBTC, Ticker{});
  delivered.wait();
  broker.PublishTicker(kBTC, Ticker{});  // nobody is subscribed any more
  broker.Close();
  EXPECT_EQ(rec.Sorted(), (V{"last BTC_USDT", "ticker", "trade sell"}));
}

TEST(EventBrokerTest, CloseEndsContextsAndLaterTasksStillRun) {
  Recorder rec;
  EventBroker broker;
  std::latch started(1);
  broker.SubscribeAccountInfo([&](const Context& ctx, const AccountInfo&) {
    started.count_down();
    ctx.WaitDone();  // ends only when the broker closes
    rec.Add(ctx.Err() == ErrCanceled ? "canceled" : "other");
  });
  broker.PublishAccountInfo({});
  started.wait();
  broker.Close();  // waits for the callback above
  EXPECT_EQ(rec.InOrder(), V{"canceled"});
  broker.PublishAccountInfo({});  // still delivered, with an ended context
  rec.Wait(2);
  EXPECT_EQ(rec.InOrder(), (V{"canceled", "canceled"}));
}

// A hook for one key never overtakes an earlier hook of the same key: an
// upstream stream opened for a subscriber is closed after it was opened.
TEST(EventBrokerTest, LastUnsubscriberHookWaitsForFirstSubscriberHook) {
  Recorder rec;
  EventBroker broker;
  std::latch gate(1);
  broker.OnFirstTickerSub([&](const Context&, const Symbol&) {
    rec.Add("first begin");
    gate.wait();  // a slow upstream subscription
    rec.Add("first end");
  });
  broker.OnLastTickerUnsub([&](const Context&, const Symbol&) { rec.Add("last"); });
  Unsubscribe unsub = broker.SubscribeTicker(kBTC, [](const Context&, const Ticker&) {});
  unsub();
  rec.Wait(1);
  gate.count_down();
  broker.Close();
  EXPECT_EQ(rec.InOrder(), (V{"first begin", "first end", "last"}));
}

TEST(EventBrokerTest, HookOrderHoldsUnderConcurrentSubscriptions) {
  std::mutex mu;
  std::map<std::string, std::vector<char>> calls;  // key -> 'F'/'L' in call order
  EventBroker broker;
  broker.OnFirstCandleSub([&](const Context&, const Symbol& s, const Interval& i) {
    std::lock_guard lock(mu);
    calls[Key(s, i)].push_back('F');
  });
  broker.OnLastCandleUnsub([&](const Context&, const Symbol& s, const Interval& i) {
    std::lock_guard lock(mu);
    calls[Key(s, i)].push_back('L');
  });
  const Interval intervals[] = {Interval("1min"), Interval("1hour")};
  constexpr int kThreads = 8, kRounds = 300;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const Interval& i = intervals[(t + r) % 2];
        Unsubscribe u = broker.SubscribeCandle(kBTC, i, [](const Context&, const Candle&) {});
        if (r % 3 == 0) std::this_thread::yield();
        u();
      }
    });
  }
  for (auto& th : threads) th.join();
  broker.Close();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [key, seq] : calls) {
    SCOPED_TRACE(key);
    ASSERT_FALSE(seq.empty());
    ASSERT_EQ(seq.size() % 2, 0u);
    for (std::size_t n = 0; n < seq.size(); ++n) {
      ASSERT_EQ(seq[n], n % 2 == 0 ? 'F' : 'L') << "at call " << n;
    }
  }
}

TEST(EventBrokerTest, OrderStreamNotificationsReachTheirSubscribersUntilTheyLeave) {
  EventBroker broker;
  Recorder rec;
  Unsubscribe first = broker.SubscribeOrderStreamSubscribed([&](const Context&) { rec.Add("a"); });
  Unsubscribe second = broker.SubscribeOrderStreamSubscribed([&](const Context&) { rec.Add("b"); });
  broker.PublishOrderStreamSubscribed();
  rec.Wait(2);
  first();
  first();  // a second call does nothing
  broker.PublishOrderStreamSubscribed();
  rec.Wait(3);
  broker.Close();
  EXPECT_EQ(rec.Sorted(), (V{"a", "b", "b"}));
  second();
}

// Threads of this process now.
std::size_t Threads() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

Ticker TickerOf(int n) {
  Ticker t;
  t.Last = Decimal::FromInt(n);
  return t;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// A noisy stream with a subscriber that blocks: the deliveries wait in
// queues, not on threads, the other subscribers get theirs meanwhile, and
// everyone gets every event in publish order.
TEST(EventBrokerTest, BurstWithBlockedSubscriberKeepsThreadsBoundedAndOrder) {
  constexpr int kBurst = 2000;
  const std::size_t before = Threads();
  EventBroker broker;
  Gate gate;
  Recorder slow, fast, orders, eth;
  broker.SubscribeTicker(kBTC, [&](const Context&, const Ticker& t) {
    gate.Pass();
    slow.Add(t.Last.String());
  });
  broker.SubscribeTicker(kBTC, [&](const Context&, const Ticker& t) { fast.Add(t.Last.String()); });
  broker.SubscribeTicker(kETH, [&](const Context&, const Ticker& t) { eth.Add(t.Last.String()); });
  broker.SubscribeAllOrders(
      [&](const Context&, const OrderStatus&, const Symbol&, const Order& o) { orders.Add(o.ID); });
  std::size_t peak = 0;
  for (int i = 0; i < kBurst; ++i) {
    broker.PublishTicker(kBTC, TickerOf(i));
    broker.PublishTicker(kETH, TickerOf(i));
    broker.PublishOrder(exchutil::OrderStatus::kOpen, kBTC, Order{.ID = std::to_string(i)});
    if (i % 100 == 0) peak = std::max(peak, Threads());
  }
  // The blocked subscriber holds one worker; the rest deliver everything.
  fast.Wait(kBurst);
  eth.Wait(kBurst);
  orders.Wait(kBurst);
  peak = std::max(peak, Threads());
  EXPECT_LE(peak, before + kDefaultBrokerWorkers);
  gate.Open();
  slow.Wait(kBurst);
  broker.Close();
  const auto want = Numbers(0, kBurst);
  EXPECT_EQ(slow.InOrder(), want);
  EXPECT_EQ(fast.InOrder(), want);
  EXPECT_EQ(eth.InOrder(), want);
  EXPECT_EQ(orders.InOrder(), want);
  EXPECT_EQ(broker.DroppedEvents(), 0u);
}

// Slow ticker recipients with a long backlog do not hold Close up: of what
// waits for them only the newest ticker of each symbol is delivered. Order
// events are all delivered, and tickers published after Close still arrive.
TEST(EventBrokerTest, CloseDeliversOnlyTheNewestOfAMarketBacklog) {
  constexpr int kBurst = 2000;
  std::latch first_in(3);
  Recorder btc, all, orders;  // outlive the broker's deliveries
  EventBroker broker;
  // Each recipient is slow on its first event, until the broker closes.
  auto slow_first = [&first_in](const Context& ctx, bool first) {
    if (!first) return;
    first_in.count_down();
    ctx.WaitDone();
  };
  broker.SubscribeTicker(kBTC, [&](const Context& ctx, const Ticker& t) {
    slow_first(ctx, t.Last.IsZero());
    btc.Add(t.Last.String());
  });
  broker.SubscribeAllTickers([&](const Context& ctx, const Symbol& s, const Ticker& t) {
    slow_first(ctx, t.Last.IsZero());
    all.Add(s.String() + " " + t.Last.String());
  });
  broker.SubscribeOrder(exchutil::OrderStatus::kFilled, kBTC,
                        [&](const Context& ctx, const Order& o) {
                          slow_first(ctx, o.ID == "0");
                          orders.Add(o.ID);
                        });
  broker.PublishTicker(kBTC, TickerOf(0));
  broker.PublishOrder(exchutil::OrderStatus::kFilled, kBTC, Order{.ID = "0"});
  first_in.wait();
  for (int i = 1; i < kBurst; ++i) {
    broker.PublishTicker(kBTC, TickerOf(i));
    broker.PublishTicker(kETH, TickerOf(i));
    broker.PublishOrder(exchutil::OrderStatus::kFilled, kBTC, Order{.ID = std::to_string(i)});
  }
  EXPECT_EQ(broker.DroppedEvents(), 0u);  // the backlogs fit their queues
  broker.Close();
  const std::string last = std::to_string(kBurst - 1);
  EXPECT_EQ(btc.InOrder(), (V{"0", last}));
  EXPECT_EQ(all.InOrder(), (V{"BTC_USDT 0", "BTC_USDT " + last, "ETH_USDT " + last}));
  EXPECT_EQ(orders.InOrder(), Numbers(0, kBurst));
  EXPECT_EQ(broker.DroppedEvents(), static_cast<uint64_t>((kBurst - 2) + 2 * (kBurst - 2)));
  broker.PublishTicker(kBTC, TickerOf(kBurst));
  btc.Wait(3);
  EXPECT_EQ(btc.InOrder().back(), std::to_string(kBurst));
}

// A mailbox that runs fn once.
class OnceMailbox final : public broker_detail::Mailbox {
 public:
  explicit OnceMailbox(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool Run(const Context&) override {
    fn_();
    return false;
  }

 private:
  std::function<void()> fn_;
};

// The only idle worker is woken for a mailbox whose callback blocks, and a
// second mailbox is scheduled before that worker has taken the first: the
// second gets a worker of its own instead of waiting behind the blocked
// callback. The woken worker is held between its wake and taking work, so
// the two schedules meet there every run.
TEST(BrokerDispatcherTest, ScheduleDoesNotCountOnAWorkerAlreadyWoken) {
  std::latch woke(1);
  Gate hold;
  std::atomic<int> wakes{0};
  auto dispatcher = std::make_shared<broker_detail::Dispatcher>(
      std::make_shared<supervisor::Supervisor>(), kDefaultBrokerWorkers, [&] {
        if (wakes.fetch_add(1) == 0) {
          woke.count_down();
          hold.Pass();
        }
      });
  // One worker, started for a first mailbox, then waiting for work.
  dispatcher->Schedule(std::make_shared<OnceMailbox>([] {}));
  for (int i = 0; i < 60000 && dispatcher->IdleWorkers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(dispatcher->IdleWorkers(), 1u);

  Gate release, other_ran;
  dispatcher->Schedule(std::make_shared<OnceMailbox>([&] { release.Pass(); }));
  woke.wait();  // awake, not yet running anything
  dispatcher->Schedule(std::make_shared<OnceMailbox>([&] { other_ran.Open(); }));
  hold.Open();
  EXPECT_TRUE(other_ran.PassWithin(std::chrono::seconds(60)))
      << "the second mailbox waited behind the blocked one";
  release.Open();
  dispatcher->WaitIdle();
  dispatcher->Stop();
}

// A slow recipient's full ticker queue loses its oldest tickers, counted
// and reported once; order events are never dropped, however many wait.
TEST(EventBrokerTest, FullMarketQueueDropsOldestButOrdersAreKept) {
  auto sink = std::make_shared<logutil::MemorySink>();
  EventBrokerOptions opts;
  opts.market_backlog = 8;
  opts.log = logutil::Logger(sink);
  EventBroker broker(std::move(opts));
  Gate gate;
  std::latch ticker_in(1), order_in(1);
  Recorder tickers, orders;
  broker.SubscribeTicker(kBTC, [&](const Context&, const Ticker& t) {
    if (t.Last.IsZero()) ticker_in.count_down();
    gate.Pass();
    tickers.Add(t.Last.String());
  });
  broker.SubscribeOrder(exchutil::OrderStatus::kFilled, kBTC, [&](const Context&, const Order& o) {
    if (o.ID == "0") order_in.count_down();
    gate.Pass();
    orders.Add(o.ID);
  });
  broker.PublishTicker(kBTC, TickerOf(0));
  broker.PublishOrder(exchutil::OrderStatus::kFilled, kBTC, Order{.ID = "0"});
  ticker_in.wait();  // the first of each is running: the rest queue
  order_in.wait();
  for (int i = 1; i < 100; ++i) {
    broker.PublishTicker(kBTC, TickerOf(i));
    broker.PublishOrder(exchutil::OrderStatus::kFilled, kBTC, Order{.ID = std::to_string(i)});
  }
  EXPECT_EQ(broker.DroppedEvents(), 91u);
  gate.Open();
  orders.Wait(100);
  tickers.Wait(9);
  broker.Close();
  std::vector<std::string> kept{"0"};
  for (const auto& n : Numbers(92, 100)) kept.push_back(n);
  EXPECT_EQ(tickers.InOrder(), kept);
  EXPECT_EQ(orders.InOrder(), Numbers(0, 100));
  EXPECT_EQ(broker.DroppedEvents(), 91u);
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("dropping its oldest events"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(R"("kind":"ticker")"), std::string::npos) << records[0];
}

// With a single worker, callbacks that publish to themselves and to
// others, subscribe and unsubscribe all go through without waiting on
// each other.
TEST(EventBrokerTest, ReentrantCallbacksOnOneWorker) {
  EventBrokerOptions opts;
  opts.workers = 1;
  EventBroker broker(std::move(opts));
  Recorder self_rec, trade_rec, late_rec;
  auto self = std::make_shared<Unsubscribe>();
  std::mutex mu;
  Unsubscribe late;
  std::latch done(1);
  *self = broker.SubscribeTicker(kBTC, [&, self](const Context&, const Ticker& t) {
    const int n = static_cast<int>(*t.Last.ToInt64());
    self_rec.Add(std::to_string(n));
    broker.PublishTrade(kBTC, Trade{.Quantity = Decimal::FromInt(n)});
    if (n == 10) {
      std::lock_guard lock(mu);
      late = broker.SubscribeTicker(
          kBTC, [&](const Context&, const Ticker& t2) { late_rec.Add(t2.Last.String()); });
    }
    if (n < 99) {
      broker.PublishTicker(kBTC, TickerOf(n + 1));  // to itself, queued behind this call
    } else {
      (*self)();
      broker.PublishTicker(kBTC, TickerOf(100));  // only the late one gets it
      done.count_down();
    }
  });
  broker.SubscribeTrade(
      kBTC, [&](const Context&, const Trade& t) { trade_rec.Add(t.Quantity.String()); });
  broker.PublishTicker(kBTC, TickerOf(0));
  done.wait();
  late_rec.Wait(90);
  trade_rec.Wait(100);
  broker.Close();
  EXPECT_EQ(self_rec.InOrder(), Numbers(0, 100));
  EXPECT_EQ(trade_rec.InOrder(), Numbers(0, 100));
  EXPECT_EQ(late_rec.InOrder(), Numbers(11, 101));
  std::lock_guard lock(mu);
  late();
}

// The last reference to the broker may go with a callback that a worker
// is releasing: the broker then ends on that worker, which lets itself go.
TEST(EventBrokerTest, BrokerMayEndOnItsOwnWorker) {
  auto broker = std::make_shared<EventBroker>();
  std::weak_ptr<EventBroker> weak = broker;
  auto unsub = std::make_shared<Unsubscribe>();
  std::latch dropped(1), delivered(1);
  *unsub = broker->SubscribeTicker(
      kBTC, [keep = broker, unsub, &dropped, &delivered](const Context&, const Ticker&) {
        dropped.wait();  // the test has let its reference go
        (*unsub)();      // the subscription, and with it keep, is released after this call
        delivered.count_down();
      });
  broker->PublishTicker(kBTC, Ticker{});
  broker.reset();
  dropped.count_down();
  delivered.wait();
  for (int i = 0; i < 10000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qv::exchutil
