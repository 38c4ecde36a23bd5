/*
 * Checks the hold counting against a fake subscriber that logs each subscribe and unsubscribe, and
 * against the real EventBroker. Kinds supplies one sample hold per stream kind, so the
 * single-threaded tests run the same steps over all five. Each test takes holds, calls the
 * releases in some order, and compares what the subscriber saw with the count that StreamHolds
 * reports. The concurrent test relies on the fake's count of double subscribes, which would expose
 * a lookup and a subscribe that are not done under one lock.
 */
#include "06_records/exchutil/holds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "06_records/exchutil/broker.h"

namespace qv::exchutil {
namespace {

using asset::Symbol;
using chartutil::Interval;

const Symbol kBTC("BTC", "USDT");
const Symbol kETH("ETH", "USDT");

// Records every subscribe and unsubscribe per stream key, and counts a
// subscribe of a key that is already subscribed: a hold must never cause one.
class LogSubscriber final : public EventSubscriber {
 public:
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::map<std::string, int> Live() const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    // An unsubscribe leaves a zero entry in live_, so zeros are dropped here; otherwise comparing
    // with an empty map would fail after the last release.
    for (const auto& [k, n] : live_) {
      if (n != 0) out[k] = n;
    }
    return out;
  }
  int Doubles() const { return doubles_.load(); }
  int Subscribes() const { return subscribes_.load(); }

  Unsubscribe SubscribeAccountInfo(AccountInfoCallback) override { return Add("account"); }
  Unsubscribe SubscribeAllOrders(AllOrdersCallback) override { return Add("all-orders"); }
  Unsubscribe SubscribeAllTickers(AllTickersCallback) override { return Add("all-tickers"); }
  Unsubscribe SubscribeCandle(const Symbol& s, const Interval& i, CandleCallback) override {
    return Add("candle:" + s.String() + ":" + i.String());
  }
  Unsubscribe SubscribeOrder(const OrderStatus& status, const Symbol& s, OrderCallback) override {
    return Add("order:" + std::string(OrderStatusWord(status)) + ":" + s.String());
  }
  Unsubscribe SubscribePositions(PositionsCallback) override { return Add("positions"); }
  Unsubscribe SubscribeTicker(const Symbol& s, TickerCallback) override {
    return Add("ticker:" + s.String());
  }
  Unsubscribe SubscribeTrade(const Symbol& s, TradeCallback) override {
    return Add("trade:" + s.String());
  }

 private:
  // Backs every Subscribe method: the callback is dropped, since these tests look only at when
  // streams are subscribed, and the key string alone identifies the stream.
  Unsubscribe Add(const std::string& key) {
    std::lock_guard lock(mu_);
    // The post-increment yields the count before this call, so anything but 0 means the key was
    // already live.
    if (live_[key]++ != 0) ++doubles_;
    ++subscribes_;
    log_.push_back("+" + key);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The closure holds a plain this, so the subscriber has to outlive it; the tests keep theirs
    // in a local shared_ptr until the end.
    return [this, key, done] {
      if (done->exchange(true)) return;
      std::lock_guard lock(mu_);
      --live_[key];
      log_.push_back("-" + key);
    };
  }

  // Guards live_ and log_.
  mutable std::mutex mu_;
  std::map<std::string, int> live_;
  std::vector<std::string> log_;
  std::atomic<int> doubles_{0};
  std::atomic<int> subscribes_{0};
};

using Live = std::map<std::string, int>;
using Log = std::vector<std::string>;

// The key must match, character for character, the string that LogSubscriber builds for the stream
// that hold takes, as the tests compare the two.
struct HoldCase {
  const char* key;
  std::function<Unsubscribe(StreamHolds&)> hold;
};

const std::vector<HoldCase>& Kinds() {
  static const std::vector<HoldCase> kinds = {
      {"account", [](StreamHolds& h) { return h.HoldAccountInfo(); }},
      {"candle:BTC_USDT:1min", [](StreamHolds& h) { return h.HoldCandle(kBTC, Interval("1min")); }},
      {"order:open:BTC_USDT",
       [](StreamHolds& h) { return h.HoldOrder(exchutil::OrderStatus::kOpen, kBTC); }},
      {"positions", [](StreamHolds& h) { return h.HoldPositions(); }},
      {"ticker:BTC_USDT", [](StreamHolds& h) { return h.HoldTicker(kBTC); }},
  };
  return kinds;
}

// Per kind, the holder count runs 3, then 2 after a, unchanged by the repeated a, 1 after d and 0
// after b. The stream must stay live until that last step.
TEST(StreamHoldsTest, ManyHoldersShareOneSubscriptionUntilTheLastReleases) {
  for (const HoldCase& c : Kinds()) {
    auto events = std::make_shared<LogSubscriber>();
    StreamHolds holds(events);
    const std::string key = c.key;
    Unsubscribe a = c.hold(holds);
    Unsubscribe b = c.hold(holds);
    Unsubscribe d = c.hold(holds);
    EXPECT_EQ(events->Live(), (Live{{key, 1}})) << key;
    EXPECT_EQ(holds.Subscribed(), 1u) << key;

    a();
    // A second call of the same release must not drop another holder.
    a();
    d();
    EXPECT_EQ(events->Live(), (Live{{key, 1}})) << key << ": b still holds";
    b();
    EXPECT_EQ(events->Live(), Live{}) << key;
    EXPECT_EQ(holds.Subscribed(), 0u) << key;
    b();

    // After the last release a new holder subscribes afresh.
    Unsubscribe again = c.hold(holds);
    again();
    // Five hold or release steps that do not change the subscription leave no trace: four log
    // entries cover four holders.
    EXPECT_EQ(events->Log(), (Log{"+" + key, "-" + key, "+" + key, "-" + key})) << key;
  }
}

// Varies one key field at a time (interval, symbol, order status) to show that each takes part in
// the key.
TEST(StreamHoldsTest, KeysAreHeldApart) {
  auto events = std::make_shared<LogSubscriber>();
  StreamHolds holds(events);
  std::vector<Unsubscribe> releases;
  for (const HoldCase& c : Kinds()) releases.push_back(c.hold(holds));
  releases.push_back(holds.HoldCandle(kBTC, Interval("5mins")));
  releases.push_back(holds.HoldCandle(kETH, Interval("1min")));
  releases.push_back(holds.HoldOrder(exchutil::OrderStatus::kFilled, kBTC));
  releases.push_back(holds.HoldOrder(exchutil::OrderStatus::kOpen, kETH));
  releases.push_back(holds.HoldTicker(kETH));
  // Each held twice: still one subscription per key.
  for (const HoldCase& c : Kinds()) releases.push_back(c.hold(holds));
  EXPECT_EQ(events->Live(), (Live{{"account", 1},
                                  {"candle:BTC_USDT:1min", 1},
                                  {"candle:BTC_USDT:5mins", 1},
                                  {"candle:ETH_USDT:1min", 1},
                                  {"order:filled:BTC_USDT", 1},
                                  {"order:open:BTC_USDT", 1},
                                  {"order:open:ETH_USDT", 1},
                                  {"positions", 1},
                                  {"ticker:BTC_USDT", 1},
                                  {"ticker:ETH_USDT", 1}}));
  // Five sample keys plus five variants give 10 keys, although 15 holds were taken.
  EXPECT_EQ(holds.Subscribed(), 10u);
  // Released in the order taken: the first five only lower a count from 2 to 1, the next five end
  // the variants, and the last five end the samples.
  for (Unsubscribe& r : releases) r();
  EXPECT_EQ(events->Live(), Live{});
  EXPECT_EQ(events->Doubles(), 0);
}

TEST(StreamHoldsTest, AReleaseOutlivesTheHolds) {
  auto events = std::make_shared<LogSubscriber>();
  Unsubscribe release;
  {
    StreamHolds holds(events);
    release = holds.HoldPositions();
  }
  // The StreamHolds is gone here, yet the stream stays live because the release closure shares
  // ownership of the State.
  EXPECT_EQ(events->Live(), (Live{{"positions", 1}}));
  release();
  EXPECT_EQ(events->Live(), Live{});
}

// Eight threads take and drop holds in a tight loop, so the candle and account keys can go from no
// holder to one and back many times, while the positions key never reaches zero.
TEST(StreamHoldsTest, ConcurrentHoldersNeverSubscribeAKeyTwice) {
  auto events = std::make_shared<LogSubscriber>();
  StreamHolds holds(events);
  // One holder keeps the positions stream for the whole run: it must stay
  // subscribed throughout, however the others come and go.
  Unsubscribe keeper = holds.HoldPositions();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value, since the loop changes it while earlier threads may still
    // be reading theirs.
    threads.emplace_back([&, t] {
      // The latch holds each thread until all eight have arrived, which makes their first holds
      // overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        Unsubscribe p = holds.HoldPositions();
        // Even threads use one symbol and odd ones the other, so four threads contend for each
        // candle key.
        Unsubscribe c = holds.HoldCandle(t % 2 == 0 ? kBTC : kETH, Interval("1min"));
        Unsubscribe a = holds.HoldAccountInfo();
        c();
        p();
        a();
        // A repeated release amid other threads' holds must not take away one of their counts.
        a();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(events->Doubles(), 0);
  EXPECT_EQ(events->Live(), (Live{{"positions", 1}}));
  Log log = events->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "+positions"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "-positions"), 0);
  keeper();
  EXPECT_EQ(events->Live(), Live{});
  EXPECT_EQ(holds.Subscribed(), 0u);
}

TEST(StreamHoldsTest, TheBrokerSeesOneSubscriberForManyHolders) {
  // Guards hooks, which the broker's hook tasks append to.
  std::mutex mu;
  std::vector<std::string> hooks;
  auto broker = std::make_shared<EventBroker>();
  Unsubscribe first = broker->OnFirstPositionsSub([&](const Context&) {
    std::lock_guard lock(mu);
    hooks.push_back("first");
  });
  Unsubscribe last = broker->OnLastPositionsUnsub([&](const Context&) {
    std::lock_guard lock(mu);
    hooks.push_back("last");
  });
  {
    StreamHolds holds(broker);
    std::vector<Unsubscribe> releases;
    // 500 holds followed by 500 releases must reach the broker as one subscribe and one
    // unsubscribe, hence one call of each hook.
    for (int i = 0; i < 500; ++i) releases.push_back(holds.HoldPositions());
    for (Unsubscribe& r : releases) r();
  }
  // Close waits for the hook tasks.
  broker->Close();
  // Locked only after Close: holding mu while Close waits for a hook that needs it would deadlock.
  std::lock_guard lock(mu);
  EXPECT_EQ(hooks, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace qv::exchutil
