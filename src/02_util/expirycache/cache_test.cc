#include "02_util/expirycache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "01_vocab/base/manual_clock.h"

namespace qv::expirycache {

struct CacheTestPeer {
  template <class K, class V>
  static Duration LoopWait(const Cache<K, V>& c) {
    return c.LoopWait();
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A clock that moves only when a test says so.
ManualClock fake_clock(Time::FromUnix(1'700'000'000));
Time FakeNow() { return fake_clock.Now(); }
void Advance(Duration d) { fake_clock.Advance(d); }

using StrCache = Cache<std::string, int>;

// Records hook calls. Stop() removes the hook, which waits for every call
// already dispatched, so the log is complete for the operations before it.
class EvictionLog {
 public:
  explicit EvictionLog(StrCache& c)
      : remove_(c.OnEviction([this](const Context&, EvictionReason r, StrCache::ItemPtr item) {
          std::lock_guard lock(mu_);
          events_.emplace_back(item->Key(), r);
        })) {}
  std::vector<std::pair<std::string, EvictionReason>> Stop() {
    remove_();
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::function<void()> remove_;
  // Guards events_.
  std::mutex mu_;
  std::vector<std::pair<std::string, EvictionReason>> events_;
};

class InsertionLog {
 public:
  explicit InsertionLog(StrCache& c)
      : remove_(c.OnInsertion([this](const Context&, StrCache::ItemPtr item) {
          std::lock_guard lock(mu_);
          keys_.push_back(item->Key());
        })) {}
  std::vector<std::string> Stop() {
    remove_();
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::function<void()> remove_;
  // Guards keys_.
  std::mutex mu_;
  std::vector<std::string> keys_;
};

std::vector<std::string> RangeKeys(const StrCache& c) {
  std::vector<std::string> keys;
  c.Range([&](const StrCache::ItemPtr& item) {
    keys.push_back(item->Key());
    return true;
  });
  return keys;
}

TEST(CacheTest, Lifetimes) {
  struct Case {
    const char* name;
    Duration default_ttl;
    Duration set_ttl;
    std::optional<Duration> expires_in;  // unset: never expires
  };
  const Case cases[] = {
      {"no default, lifetime 0", Duration::zero(), Duration::zero(), std::nullopt},
      {"default 5m, lifetime 0", 5 * kMinute, Duration::zero(), 5 * kMinute},
      {"default 5m, own lifetime", 5 * kMinute, kSecond, kSecond},
      {"default 5m, negative lifetime", 5 * kMinute, -kSecond, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StrCache c({WithClock(&fake_clock), WithTTL(tc.default_ttl)});
    const Time set_at = FakeNow();
    auto item = c.Set("k", 1, tc.set_ttl);
    if (!tc.expires_in) {
      EXPECT_FALSE(item->ExpiresAt().has_value());
      Advance(1000 * kHour);
      EXPECT_FALSE(item->IsExpired());
      EXPECT_NE(c.Get("k"), nullptr);
      continue;
    }
    EXPECT_EQ(item->TTL(), *tc.expires_in);
    EXPECT_EQ(item->ExpiresAt(), set_at.Add(*tc.expires_in));
    Advance(*tc.expires_in);  // expiry is strictly after expiresAt
    EXPECT_FALSE(item->IsExpired());
    Advance(kNanosecond);
    EXPECT_TRUE(item->IsExpired());
    EXPECT_EQ(c.Get("k"), nullptr);
  }
}

TEST(CacheTest, TouchOnHit) {
  {
    StrCache c({WithClock(&fake_clock), WithTTL(kMinute)});
    c.Set("k", 1, Duration::zero());
    // Read at least once per lifetime: it never expires.
    for (int i = 0; i < 5; i++) {
      Advance(50 * kSecond);
      ASSERT_NE(c.Get("k"), nullptr) << i;
    }
    // A per-call option can still leave the expiry alone.
    const auto expiry = c.Get("k")->ExpiresAt();
    Advance(kSecond);
    EXPECT_EQ(c.Get("k", {WithDisableTouchOnHit()})->ExpiresAt(), expiry);
  }
  {
    StrCache c({WithClock(&fake_clock), WithTTL(kMinute), WithDisableTouchOnHit()});
    auto a = c.Set("a", 1, Duration::zero());
    c.Set("b", 2, Duration::zero());
    const auto expiry = a->ExpiresAt();
    Advance(50 * kSecond);
    ASSERT_NE(c.Get("a"), nullptr);
    EXPECT_EQ(a->ExpiresAt(), expiry);
    EXPECT_THAT(RangeKeys(c), ElementsAre("a", "b"));  // still moved to the front
    Advance(11 * kSecond);
    EXPECT_EQ(c.Get("a"), nullptr);
  }
}

TEST(CacheTest, ExpiredItemStaysStoredUntilRemoved) {
  StrCache c({WithClock(&fake_clock), WithTTL(kMinute)});
  EvictionLog evictions(c);
  c.Set("old", 1, Duration::zero());
  c.Set("live", 2, kHour);
  Advance(2 * kMinute);

  EXPECT_EQ(c.Get("old"), nullptr);
  EXPECT_EQ(c.Metrics().Misses, 1u);
  c.Touch("old");
  EXPECT_EQ(c.Keys().size(), 2u);
  EXPECT_TRUE(c.Has("old"));
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_THAT(c.Keys(), UnorderedElementsAre("old", "live"));
  EXPECT_THAT(RangeKeys(c), UnorderedElementsAre("old", "live"));
  auto items = c.Items();
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.contains("live"));

  c.Delete("old");
  EXPECT_FALSE(c.Has("old"));
  EXPECT_THAT(evictions.Stop(), ElementsAre(std::pair{std::string("old"), EvictedByDelete}));
  EXPECT_EQ(c.Metrics().Evictions, 1u);
}

TEST(CacheTest, TouchOfExpiredItemDoesNothing) {
  StrCache c({WithClock(&fake_clock), WithTTL(kMinute)});
  auto item = c.Set("k", 1, Duration::zero());
  const auto expiry = item->ExpiresAt();
  Advance(2 * kMinute);
  c.Touch("k");
  EXPECT_EQ(item->ExpiresAt(), expiry);
  EXPECT_TRUE(item->IsExpired());
}

TEST(CacheTest, SetOnExpiredKeyReplacesTheItem) {
  StrCache c({WithClock(&fake_clock), WithTTL(kMinute)});
  EvictionLog evictions(c);
  InsertionLog insertions(c);
  auto old_item = c.Set("k", 1, Duration::zero());
  Advance(2 * kMinute);
  auto new_item = c.Set("k", 2, Duration::zero());
  EXPECT_NE(old_item, new_item);
  EXPECT_EQ(old_item->Value(), 1);  // an evicted item stays readable
  EXPECT_EQ(c.Len(), 1u);
  c.DeleteExpired();
  EXPECT_EQ(c.Get("k"), new_item);

  EXPECT_THAT(evictions.Stop(), ElementsAre(std::pair{std::string("k"), EvictedByExpiry}));
  EXPECT_THAT(insertions.Stop(), ElementsAre("k", "k"));
  EXPECT_EQ(c.Metrics(), (Metrics{.Insertions = 2, .Hits = 1, .Misses = 0, .Evictions = 1}));
}

TEST(CacheTest, SetOnLiveKeyUpdatesInPlace) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    StrCache c({WithClock(&fake_clock), WithTTL(kMinute), WithVersionTracking(tracking)});
    auto first = c.Set("k", 1, Duration::zero());
    c.Set("other", 0, Duration::zero());
    InsertionLog insertions(c);
    EXPECT_EQ(first->Version(), tracking ? 0 : -1);
    Advance(30 * kSecond);
    auto second = c.Set("k", 2, kHour);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->Value(), 2);
    EXPECT_EQ(first->TTL(), kHour);
    EXPECT_EQ(first->ExpiresAt(), FakeNow().Add(kHour));
    EXPECT_EQ(first->Version(), tracking ? 1 : -1);
    EXPECT_THAT(RangeKeys(c), ElementsAre("k", "other"));
    EXPECT_THAT(insertions.Stop(), IsEmpty());
    EXPECT_EQ(c.Metrics().Insertions, 2u);
  }
}

TEST(CacheTest, CapacityEvictsLeastRecentlyUsed) {
  StrCache c({WithCapacity(2)});
  EvictionLog evictions(c);
  c.Set("a", 1, Duration::zero());
  c.Set("b", 2, Duration::zero());
  c.Set("b", 3, Duration::zero());  // an update makes no room
  ASSERT_NE(c.Get("a"), nullptr);   // b is now the least recently used
  c.Set("c", 4, Duration::zero());
  EXPECT_THAT(c.Keys(), UnorderedElementsAre("a", "c"));
  c.Set("d", 5, Duration::zero());
  EXPECT_THAT(RangeKeys(c), ElementsAre("d", "c"));
  // Hook calls run on tasks of their own: which keys went is what counts.
  EXPECT_THAT(evictions.Stop(),
              UnorderedElementsAre(std::pair{std::string("b"), EvictedByCapacity},
                                   std::pair{std::string("a"), EvictedByCapacity}));

  StrCache one({WithCapacity(1)});
  one.Set("x", 1, Duration::zero());
  one.Set("x", 2, Duration::zero());
  EXPECT_EQ(one.Metrics().Evictions, 0u);
  one.Set("y", 3, Duration::zero());
  EXPECT_THAT(one.Keys(), ElementsAre("y"));
  EXPECT_EQ(one.Metrics().Evictions, 1u);
}

TEST(CacheTest, DeleteAllAndDeleteExpired) {
  StrCache c({WithClock(&fake_clock)});
  {
    EvictionLog evictions(c);
    c.DeleteAll();
    EXPECT_THAT(evictions.Stop(), IsEmpty());
    EXPECT_EQ(c.Metrics().Evictions, 0u);
  }
  c.Set("late", 1, 3 * kMinute);
  c.Set("never", 2, Duration::zero());
  c.Set("early", 3, kMinute);
  c.Set("mid", 4, 2 * kMinute);
  {
    EvictionLog evictions(c);
    Advance(2 * kMinute + kSecond);
    c.DeleteExpired();
    // Only the expired ones go; the rest stays. Each hook call runs on a
    // task of its own, so the calls may arrive in any order.
    EXPECT_THAT(evictions.Stop(),
                UnorderedElementsAre(std::pair{std::string("early"), EvictedByExpiry},
                                     std::pair{std::string("mid"), EvictedByExpiry}));
    EXPECT_THAT(c.Keys(), UnorderedElementsAre("late", "never"));
  }
  {
    EvictionLog evictions(c);
    c.DeleteAll();
    EXPECT_THAT(evictions.Stop(),
                UnorderedElementsAre(std::pair{std::string("late"), EvictedByDelete},
                                     std::pair{std::string("never"), EvictedByDelete}));
    EXPECT_EQ(c.Len(), 0u);
    EXPECT_EQ(c.Metrics().Evictions, 4u);
  }
  // The store is usable after being emptied.
  c.Set("again", 5, kMinute);
  EXPECT_THAT(RangeKeys(c), ElementsAre("again"));
}

TEST(CacheTest, GetOrSetAndGetAndDelete) {
  StrCache c({WithClock(&fake_clock), WithTTL(kMinute)});
  EvictionLog evictions(c);
  auto [stored, found] = c.GetOrSet("k", 1);
  EXPECT_FALSE(found);
  EXPECT_EQ(stored->TTL(), kMinute);
  auto [again, found_again] = c.GetOrSet("k", 2);
  EXPECT_TRUE(found_again);
  EXPECT_EQ(again, stored);
  EXPECT_EQ(again->Value(), 1);
  auto [own, own_found] = c.GetOrSet("j", 3, {WithTTL(kHour)});
  EXPECT_FALSE(own_found);
  EXPECT_EQ(own->TTL(), kHour);

  auto [taken, taken_found] = c.GetAndDelete("k");
  EXPECT_TRUE(taken_found);
  EXPECT_EQ(taken, stored);
  EXPECT_FALSE(c.Has("k"));
  auto [none, none_found] = c.GetAndDelete("k");
  EXPECT_FALSE(none_found);
  EXPECT_EQ(none, nullptr);

  EXPECT_THAT(evictions.Stop(), ElementsAre(std::pair{std::string("k"), EvictedByDelete}));
  EXPECT_EQ(c.Metrics(), (Metrics{.Insertions = 2, .Hits = 2, .Misses = 3, .Evictions = 1}));
}

TEST(CacheTest, Loaders) {
  // The loader runs without the lock held, so it may store what it loads.
  auto storing = std::make_shared<LoaderFunc<std::string, int>>(
      [](StrCache& c, const std::string& key) { return c.Set(key, 42, Duration::zero()); });
  auto absent = std::make_shared<LoaderFunc<std::string, int>>(
      [](StrCache&, const std::string&) { return StrCache::ItemPtr(); });

  StrCache c({WithLoader<std::string, int>(storing)});
  auto loaded = c.Get("k");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Value(), 42);
  EXPECT_EQ(c.Get("k"), loaded);
  EXPECT_EQ(c.Metrics(), (Metrics{.Insertions = 1, .Hits = 1, .Misses = 1, .Evictions = 0}));

  // A per-call loader overrides the cache's; absent stays absent.
  EXPECT_EQ(c.Get("other", {WithLoader<std::string, int>(absent)}), nullptr);
  EXPECT_FALSE(c.Has("other"));
  auto [gd, gd_found] = c.GetAndDelete("x", {WithLoader<std::string, int>(absent)});
  EXPECT_EQ(gd, nullptr);
  EXPECT_FALSE(gd_found);

  // GetAndDelete of a missing key: the loaded item is returned, not deleted.
  auto [fresh, fresh_found] = c.GetAndDelete("y");
  EXPECT_TRUE(fresh_found);
  EXPECT_EQ(c.Get("y"), fresh);

  StrCache plain;
  auto [p, p_found] = plain.GetAndDelete("missing");
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(p_found);
  EXPECT_EQ(plain.Metrics().Misses, 1u);
}

TEST(CacheTest, HooksRunOnTheirOwnTasksAndRemovalWaits) {
  StrCache c;
  std::latch entered(1);
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto remove = c.OnInsertion([&](const Context& ctx, StrCache::ItemPtr item) {
    calls++;
    // The operation that caused the call has finished, so the cache is usable.
    EXPECT_TRUE(c.Has(item->Key()));
    entered.count_down();
    ctx.WaitDone();  // ends when the removal begins
    finished = true;
  });
  c.Set("a", 1, Duration::zero());
  entered.wait();
  remove();
  EXPECT_TRUE(finished);  // the removal waited for the running call
  c.Set("b", 2, Duration::zero());
  EXPECT_EQ(calls.load(), 1);  // no call after the removal
  remove();                    // twice is harmless
}

TEST(CacheTest, RangeStopsAndSurvivesChanges) {
  StrCache c;
  for (const char* k : {"c", "b", "a"}) c.Set(k, 0, Duration::zero());
  std::vector<std::string> seen;
  c.Range([&](const StrCache::ItemPtr& item) {
    seen.push_back(item->Key());
    return seen.size() < 2;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b"));

  // The callback may change the cache; removing the visited item ends the walk.
  seen.clear();
  c.Range([&](const StrCache::ItemPtr& item) {
    seen.push_back(item->Key());
    if (item->Key() == "b") c.Delete("b");
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b"));
  EXPECT_THAT(RangeKeys(c), ElementsAre("a", "c"));
}

TEST(CacheTest, LoopWaitTimes) {
  StrCache none({WithClock(&fake_clock)});
  EXPECT_EQ(CacheTestPeer::LoopWait(none), kHour);
  StrCache with_default({WithClock(&fake_clock), WithTTL(5 * kMinute)});
  EXPECT_EQ(CacheTestPeer::LoopWait(with_default), 5 * kMinute);
  with_default.Set("forever", 1, -kSecond);
  EXPECT_EQ(CacheTestPeer::LoopWait(with_default), 5 * kMinute);
  with_default.Set("soon", 1, 10 * kSecond);
  EXPECT_EQ(CacheTestPeer::LoopWait(with_default), 10 * kSecond);
  Advance(11 * kSecond);
  EXPECT_EQ(CacheTestPeer::LoopWait(with_default), kMicrosecond);
}

// Eviction hook calls of the loop's passes, waited for by key.
class ExpiryWaiter {
 public:
  explicit ExpiryWaiter(StrCache& c)
      : remove_(c.OnEviction([this](const Context&, EvictionReason r, StrCache::ItemPtr item) {
          EXPECT_EQ(r, EvictedByExpiry);
          std::lock_guard lock(mu_);
          keys_.push_back(item->Key());
          cv_.notify_all();
        })) {}
  ~ExpiryWaiter() { remove_(); }
  void WaitFor(const std::string& key) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); });
  }

 private:
  std::function<void()> remove_;
  // Guards keys_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;
};

TEST(CacheTest, LoopWakesForAnEarlierExpiry) {
  StrCache c({WithClock(&fake_clock)});
  ExpiryWaiter expired(c);
  std::thread loop([&] { c.Start(); });

  // With nothing that expires the loop sleeps for an hour (of the cache's
  // clock); so it does again once the probe is gone.
  ASSERT_TRUE(fake_clock.AwaitSleeper(fake_clock.SteadyNow() + std::chrono::hours(1)));
  c.Set("probe", 1, kNanosecond);
  Advance(kSecond);
  expired.WaitFor("probe");
  ASSERT_TRUE(fake_clock.AwaitSleeper(fake_clock.SteadyNow() + std::chrono::hours(1)));

  // The first expiry of the store wakes it (to sleep for 1 ns); without
  // the signal this item would wait for the hour.
  c.Set("x", 1, kNanosecond);
  Advance(kSecond);
  expired.WaitFor("x");
  EXPECT_EQ(c.Len(), 0u);

  c.Stop();
  loop.join();
  c.Stop();  // a second Stop does not block
}

TEST(CacheTest, StartAndStopInAnyOrder) {
  StrCache c;
  // A Stop that overtakes its Start makes that Start return.
  c.Stop();
  c.Start();

  // A second Start while a loop runs returns at once.
  ExpiryWaiter expired(c);
  std::thread loop([&] { c.Start(); });
  c.Set("probe", 1, kNanosecond);
  expired.WaitFor("probe");  // only a running loop removes it
  c.Start();
  c.Stop();
  loop.join();
}

TEST(CacheTest, ConcurrentUse) {
  constexpr int kThreads = 8;
  constexpr int kOps = 2000;
  StrCache c({WithCapacity(64), WithTTL(kHour)});
  std::atomic<uint64_t> hooked{0};
  auto remove = c.OnEviction([&](const Context&, EvictionReason, StrCache::ItemPtr) { ++hooked; });
  std::thread loop([&] { c.Start(); });
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kOps; i++) {
        std::string key = std::to_string((i * 7 + t) % 100);
        switch (i % 5) {
          case 0:
          case 1:
            c.Set(key, i, (i % 3 == 0) ? kNanosecond : Duration::zero());
            break;
          case 2:
            c.Get(key);
            break;
          case 3:
            c.GetOrSet(key, i);
            break;
          default:
            if (i % 50 == 4) c.Delete(key);
            if (i % 500 == 9) c.DeleteExpired();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  c.Stop();
  loop.join();
  remove();

  const Metrics m = c.Metrics();
  EXPECT_LE(c.Len(), 64u);
  EXPECT_EQ(m.Insertions - m.Evictions, c.Len());
  EXPECT_EQ(hooked.load(), m.Evictions);
  EXPECT_EQ(c.Keys().size(), c.Len());
  EXPECT_EQ(RangeKeys(c).size(), c.Len());
}

}  // namespace
}  // namespace qv::expirycache
