// A generic in-memory cache with per-item lifetimes.
//
// Cache<K, V> maps keys (any type with std::hash and ==) to shared Items.
// Each item lives for its own lifetime (the cache's default when stored with
// 0; never expiring when zero or negative). Items are kept in least-recently-
// used order; with a capacity, storing a new key beyond it evicts the least
// recently used item. An expired item is treated as absent by lookups but
// stays stored until an eviction removes it: DeleteExpired, the expiry loop
// (Start/Stop), Delete, DeleteAll, GetAndDelete, or a Set on the same key.
//
// A miss can call a loader; insertion and eviction hooks are told about
// every change, each call on a task of its own so that a hook may use the
// cache and never holds its lock. Counters of insertions, hits, misses and
// evictions are kept in Metrics.
//
// Cost: lookups and stores are one hash access plus constant list work;
// changing an item's expiry costs a logarithmic number of heap swaps. The
// expiry loop sleeps until the earliest expiry instead of polling.
//
// Thread safety: every operation may be called from any thread at any time.
// The loader runs on the caller's thread with no lock held, so it may call
// the cache. A hook's removal function waits for the hook calls already
// started, so it must not be called from inside that hook.
#ifndef QV_02_UTIL_EXPIRYCACHE_CACHE_H_
#define QV_02_UTIL_EXPIRYCACHE_CACHE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/task.h"
#include "01_vocab/base/time.h"
#include "02_util/expirycache/item.h"
#include "02_util/expirycache/options.h"

namespace qv::expirycache {

enum EvictionReason : int {
  EvictedByDelete = 1,    // Delete, DeleteAll or GetAndDelete
  EvictedByCapacity = 2,  // made room for a new key
  EvictedByExpiry = 3,    // expired, removed by Set or DeleteExpired
};

// Counters since creation; never reset. Hits and misses count lookups by
// Get, GetOrSet and GetAndDelete.
struct Metrics {
  uint64_t Insertions = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Evictions = 0;

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

namespace cache_internal {

// Registered hooks of one kind. A dispatch starts one task per hook; the
// removal of a hook waits for its calls already started.
template <class Fn>
class HookTable : public std::enable_shared_from_this<HookTable<Fn>> {
 public:
  std::function<void()> Add(Fn fn) {
    auto [ctx, cancel] = WithCancel(Context()).Release();
    auto reg = std::make_shared<Registration>(std::move(ctx), std::move(cancel), std::move(fn));
    uint64_t id;
    {
      std::unique_lock lock(mu_);
      id = next_id_++;
      fns_.emplace(id, reg);
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    return [self = this->shared_from_this(), id, reg] {
      reg->cancel();
      {
        std::unique_lock lock(self->mu_);
        if (self->fns_.erase(id) != 0) self->size_.fetch_sub(1, std::memory_order_relaxed);
      }
      std::unique_lock lock(reg->mu);
      reg->idle.wait(lock, [&] { return reg->running == 0; });
    };
  }

  // Called with the cache's lock held; only counts and spawns.
  template <class... Args>
  void Dispatch(const Args&... args) {
    // Most caches register no hook: skip the table's lock then.
    if (size_.load(std::memory_order_relaxed) == 0) return;
    std::shared_lock lock(mu_);
    for (const auto& [id, reg] : fns_) {
      {
        std::lock_guard g(reg->mu);
        ++reg->running;
      }
      Spawn([reg = reg, ... a = args] {
        reg->fn(reg->ctx, a...);
        std::lock_guard g(reg->mu);
        if (--reg->running == 0) reg->idle.notify_all();
      });
    }
  }

 private:
  struct Registration {
    Registration(Context c, CancelFunc cf, Fn f)
        : ctx(std::move(c)), cancel(std::move(cf)), fn(std::move(f)) {}
    Context ctx;
    CancelFunc cancel;
    Fn fn;
    // Guards running; idle wakes the waiters when it drops to zero.
    std::mutex mu;
    std::condition_variable idle;
    int64_t running = 0;
  };

  // Guards next_id_ and fns_.
  std::shared_mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Registration>> fns_;
  std::atomic<std::size_t> size_{0};
};

// The clock read at most once per operation: before the lock is taken when
// the cache has a default lifetime (so the read stays out of the critical
// section), else only when an item's lifetime needs it.
class LazyNow {
 public:
  LazyNow(Clock* clock, bool eager) : clock_(clock) {
    if (eager) Read();
  }
  const Time& operator()() {
    if (!read_) Read();
    return t_;
  }
  int64_t Nanos() {
    if (!read_) Read();
    return nanos_;
  }

 private:
  void Read() {
    t_ = clock_->Now();
    nanos_ = t_.UnixNano();
    read_ = true;
  }

  Clock* clock_;
  bool read_ = false;
  Time t_;
  int64_t nanos_ = 0;
};

// Lets a key's hash be computed before the cache's lock is taken.
template <class K>
struct Prehashed {
  const K& key;
  std::size_t hash;
};

template <class K>
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const K& k) const { return std::hash<K>{}(k); }
  std::size_t operator()(const Prehashed<K>& p) const { return p.hash; }
};

template <class K>
struct KeyEqual {
  using is_transparent = void;
  bool operator()(const K& a, const K& b) const { return a == b; }
  bool operator()(const Prehashed<K>& a, const K& b) const { return a.key == b; }
  bool operator()(const K& a, const Prehashed<K>& b) const { return a == b.key; }
};

}  // namespace cache_internal

template <class K, class V>
class Cache {
 public:
  using ItemType = Item<K, V>;
  using ItemPtr = std::shared_ptr<ItemType>;
  using InsertionHook = std::function<void(const Context&, ItemPtr)>;
  using EvictionHook = std::function<void(const Context&, EvictionReason, ItemPtr)>;
  using Opts = std::initializer_list<Option<K, V>>;

  explicit Cache(Opts options = {})
      : insertion_(std::make_shared<cache_internal::HookTable<InsertionHook>>()),
        eviction_(std::make_shared<cache_internal::HookTable<EvictionHook>>()) {
    for (const auto& o : options) o.apply(options_);
  }
  // Stops a running expiry loop and waits until it has returned.
  ~Cache() { StopLoop(false); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores value under key. ttl 0 takes the cache's default; a negative ttl
  // never expires. A live item of that key is updated in place (the same
  // item is returned; nothing is counted and no hook runs); an expired one is
  // evicted first and a new item made.
  ItemPtr Set(const K& key, V value, Duration ttl) {
    const Key k = Prehash(key);
    cache_internal::LazyNow now = LazyClock();
    std::unique_lock lock(mu_);
    return SetLocked(k, std::move(value), ttl, now);
  }

  // The live item of key (moved to the front of the recency order and, with
  // touch on hit, given a fresh lifetime), else what the loader returns, else
  // null.
  ItemPtr Get(const K& key, Opts opts = {}) {
    const Options<K, V>* o = &options_;
    Options<K, V> call;
    if (opts.size() != 0) {
      call.disable_touch_on_hit = options_.disable_touch_on_hit;
      call.loader = options_.loader;
      for (const auto& opt : opts) opt.apply(call);
      o = &call;
    }
    {
      const Key k = Prehash(key);
      cache_internal::LazyNow now = LazyClock();
      std::unique_lock lock(mu_);
      if (const ItemPtr* found = GetLocked(k, !o->disable_touch_on_hit, now)) {
        ++metrics_.Hits;
        return *found;
      }
      ++metrics_.Misses;
    }
    if (o->loader) return o->loader->Load(*this, key);
    return nullptr;
  }

  // The live item of key and true; otherwise stores value with the cache's
  // default lifetime (or a per-call WithTTL) and returns the new item and
  // false.
  std::pair<ItemPtr, bool> GetOrSet(const K& key, V value, Opts opts = {}) {
    Options<K, V> call;
    call.ttl = options_.ttl;
    call.disable_touch_on_hit = options_.disable_touch_on_hit;
    for (const auto& opt : opts) opt.apply(call);
    const Key k = Prehash(key);
    cache_internal::LazyNow now = LazyClock();
    std::unique_lock lock(mu_);
    if (const ItemPtr* found = GetLocked(k, !call.disable_touch_on_hit, now)) {
      ++metrics_.Hits;
      return {*found, true};
    }
    ++metrics_.Misses;
    return {SetLocked(k, std::move(value), call.ttl, now), false};
  }

  // Removes and returns the live item of key; on a miss returns what the
  // loader gives (not deleted) or null, and whether an item was found.
  std::pair<ItemPtr, bool> GetAndDelete(const K& key, Opts opts = {}) {
    const Options<K, V>* o = &options_;
    Options<K, V> call;
    if (opts.size() != 0) {
      call.disable_touch_on_hit = options_.disable_touch_on_hit;
      call.loader = options_.loader;
      for (const auto& opt : opts) opt.apply(call);
      o = &call;
    }
    {
      const Key k = Prehash(key);
      cache_internal::LazyNow now = LazyClock();
      std::unique_lock lock(mu_);
      if (const ItemPtr* found = GetLocked(k, !o->disable_touch_on_hit, now)) {
        ItemPtr item = *found;
        ++metrics_.Hits;
        ++metrics_.Evictions;
        EvictLocked(EvictedByDelete, item.get());
        return {std::move(item), true};
      }
      ++metrics_.Misses;
    }
    if (o->loader) {
      ItemPtr loaded = o->loader->Load(*this, key);
      bool present = loaded != nullptr;
      return {std::move(loaded), present};
    }
    return {nullptr, false};
  }

  // Removes the stored item of key, expired or not.
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return;
    ++metrics_.Evictions;
    EvictLocked(EvictedByDelete, it->second.get());
  }

  void DeleteAll() {
    std::unique_lock lock(mu_);
    EvictAllLocked(EvictedByDelete);
  }

  // Removes every expired item, earliest expiry first.
  void DeleteExpired() {
    cache_internal::LazyNow now = LazyClock();
    std::unique_lock lock(mu_);
    while (!heap_.empty() && ExpiredLocked(heap_.front().item, now)) {
      ++metrics_.Evictions;
      EvictLocked(EvictedByExpiry, heap_.front().item);
    }
  }

  // Refreshes the lifetime of the live item of key; counts nothing.
  void Touch(const K& key) {
    const Key k = Prehash(key);
    cache_internal::LazyNow now = LazyClock();
    std::unique_lock lock(mu_);
    GetLocked(k, true, now);
  }

  // Has, Len, Keys and Range see stored items, expired ones included.
  bool Has(const K& key) const {
    std::unique_lock lock(mu_);
    return values_.contains(key);
  }
  std::size_t Len() const {
    std::unique_lock lock(mu_);
    return values_.size();
  }
  std::vector<K> Keys() const {
    std::unique_lock lock(mu_);
    std::vector<K> keys;
    keys.reserve(values_.size());
    for (const auto& [k, item] : values_) keys.push_back(k);
    return keys;
  }

  // The live items by key; each counts as used (moved to the front).
  std::unordered_map<K, ItemPtr> Items() {
    cache_internal::LazyNow now = LazyClock();
    std::unique_lock lock(mu_);
    std::unordered_map<K, ItemPtr> out;
    out.reserve(values_.size());
    for (const auto& [k, item] : values_) {
      if (ExpiredLocked(item.get(), now)) continue;
      MoveToFront(item.get());
      out.emplace(k, item);
    }
    return out;
  }

  // Calls fn(const ItemPtr&) for each stored item, most recently used first,
  // until it returns false. The lock is not held while fn runs, so fn may use
  // the cache; the walk follows the order as it stands at each step and ends
  // when the visited item has been removed meanwhile.
  template <class Fn>
  void Range(Fn&& fn) const {
    ItemPtr cur;
    {
      std::unique_lock lock(mu_);
      if (lru_front_ == nullptr) return;
      cur = values_.find(lru_front_->key_)->second;
    }
    while (fn(static_cast<const ItemPtr&>(cur))) {
      std::unique_lock lock(mu_);
      if (cur->queue_index_ < 0 || cur->next_ == nullptr) return;
      cur = values_.find(cur->next_->key_)->second;
    }
  }

  ::qv::expirycache::Metrics Metrics() const {
    std::unique_lock lock(mu_);
    return metrics_;
  }

  // Registers a hook called, on a task of its own, with each new item. The
  // returned function removes it and waits for its calls already started.
  std::function<void()> OnInsertion(InsertionHook hook) { return insertion_->Add(std::move(hook)); }
  // As OnInsertion, for each evicted item and the reason.
  std::function<void()> OnEviction(EvictionHook hook) { return eviction_->Add(std::move(hook)); }

  // Runs the expiry loop on the calling thread until Stop: it sleeps until
  // the earliest expiry (woken early when an operation makes it earlier) and
  // then removes the expired items. Returns at once when a loop of this
  // cache already runs, or when a Stop came while none ran.
  void Start() {
    {
      std::lock_guard lock(loop_mu_);
      if (loop_running_) return;
      if (stop_pending_) {
        stop_pending_ = false;
        return;
      }
      loop_running_ = true;
      wake_at_.reset();
    }
    SteadyTime deadline = SteadyAfter(LoopWait());
    std::unique_lock lock(loop_mu_);
    for (;;) {
      options_.clock->WaitUntil(lock, loop_cv_, deadline,
                                [&] { return stop_requested_ || wake_at_.has_value(); });
      if (stop_requested_) break;
      if (wake_at_) {
        deadline = *wake_at_;
        wake_at_.reset();
        continue;
      }
      lock.unlock();
      DeleteExpired();
      Duration wait = LoopWait();
      lock.lock();
      deadline = SteadyAfter(wait);
    }
    stop_requested_ = false;
    loop_running_ = false;
    ++loop_generation_;
    loop_stopped_.notify_all();
  }

  // Stops the running loop and returns once it has stopped. Without a
  // running loop it returns at once and makes the next Start return at once,
  // so a Stop that overtakes a Start about to run does not leave a loop
  // running for ever.
  void Stop() { StopLoop(true); }

 private:
  friend struct CacheTestPeer;

  // ---- store (callers hold mu_ exclusively) ----

  using Key = cache_internal::Prehashed<K>;
  static Key Prehash(const K& key) { return Key{key, std::hash<K>{}(key)}; }

  cache_internal::LazyNow LazyClock() const {
    return cache_internal::LazyNow(options_.clock, options_.ttl.count() > 0);
  }

  static bool ExpiredLocked(const ItemType* item, cache_internal::LazyNow& now) {
    return item->ttl_.count() > 0 && item->expiry_key_ < now.Nanos();
  }

  // The live item of key, moved to the front; refreshed when touch is set.
  const ItemPtr* GetLocked(const Key& key, bool touch, cache_internal::LazyNow& now) {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    ItemType* item = it->second.get();
    if (ExpiredLocked(item, now)) return nullptr;
    MoveToFront(item);
    if (touch && item->ttl_.count() > 0) {
      {
        std::unique_lock ilock(item->mu_);
        item->TouchUnsafe(now());
      }
      UpdateExpirations(item, false, now);
    }
    return &it->second;
  }

  ItemPtr SetLocked(const Key& key, V&& value, Duration ttl, cache_internal::LazyNow& now) {
    if (ttl.count() == 0) ttl = options_.ttl;
    if (auto it = values_.find(key); it != values_.end()) {
      ItemType* item = it->second.get();
      if (!ExpiredLocked(item, now)) {
        MoveToFront(item);
        {
          std::unique_lock ilock(item->mu_);
          item->value_ = std::move(value);
          item->ttl_ = ttl;
          item->ClearExpiryUnsafe();
          if (ttl.count() > 0) item->TouchUnsafe(now());
          if (item->version_ != -1) ++item->version_;
        }
        UpdateExpirations(item, false, now);
        return it->second;
      }
      ++metrics_.Evictions;
      EvictLocked(EvictedByExpiry, item);
    }
    if (options_.capacity != 0 && values_.size() >= options_.capacity && lru_back_ != nullptr) {
      ++metrics_.Evictions;
      EvictLocked(EvictedByCapacity, lru_back_);
    }
    auto item = std::make_shared<ItemType>(key.key, std::move(value), ttl,
                                           options_.enable_version_tracking, options_.clock);
    if (ttl.count() > 0) item->TouchUnsafe(now());
    PushFront(item.get());
    values_.emplace(key.key, item);
    UpdateExpirations(item.get(), true, now);
    ++metrics_.Insertions;
    insertion_->Dispatch(item);
    return item;
  }

  // Removes one stored item; the caller has counted the eviction.
  void EvictLocked(EvictionReason reason, ItemType* item) {
    auto node = values_.extract(item->key_);
    ItemPtr held = std::move(node.mapped());
    Unlink(item);
    HeapRemove(item->queue_index_);
    eviction_->Dispatch(reason, held);
  }

  void EvictAllLocked(EvictionReason reason) {
    if (values_.empty()) return;
    metrics_.Evictions += values_.size();
    for (const auto& [k, item] : values_) eviction_->Dispatch(reason, item);
    for (const HeapEntry& e : heap_) {
      e.item->queue_index_ = -1;
      e.item->prev_ = e.item->next_ = nullptr;
    }
    heap_.clear();
    lru_front_ = lru_back_ = nullptr;
    values_.clear();
  }

  // ---- recency list ----

  void PushFront(ItemType* item) {
    item->prev_ = nullptr;
    item->next_ = lru_front_;
    if (lru_front_ != nullptr) lru_front_->prev_ = item;
    lru_front_ = item;
    if (lru_back_ == nullptr) lru_back_ = item;
  }
  void Unlink(ItemType* item) {
    (item->prev_ ? item->prev_->next_ : lru_front_) = item->next_;
    (item->next_ ? item->next_->prev_ : lru_back_) = item->prev_;
    item->prev_ = item->next_ = nullptr;
  }
  void MoveToFront(ItemType* item) {
    if (item == lru_front_) return;
    Unlink(item);
    PushFront(item);
  }

  // ---- expiry heap: earliest expiry first, items without one last ----

  // The expiry key sits beside the pointer so that sifting reads one array.
  struct HeapEntry {
    int64_t key;
    ItemType* item;
  };
  static bool Earlier(const HeapEntry& a, const HeapEntry& b) { return a.key < b.key; }
  void HeapSwap(std::size_t i, std::size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i].item->queue_index_ = static_cast<int64_t>(i);
    heap_[j].item->queue_index_ = static_cast<int64_t>(j);
  }
  void HeapUp(std::size_t i) {
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Earlier(heap_[i], heap_[parent])) break;
      HeapSwap(i, parent);
      i = parent;
    }
  }
  bool HeapDown(std::size_t i) {
    const std::size_t start = i, n = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Earlier(heap_[child + 1], heap_[child])) ++child;
      if (!Earlier(heap_[child], heap_[i])) break;
      HeapSwap(i, child);
      i = child;
    }
    return i > start;
  }
  void HeapFix(std::size_t i) {
    if (!HeapDown(i)) HeapUp(i);
  }
  void HeapRemove(int64_t index) {
    auto i = static_cast<std::size_t>(index);
    const std::size_t last = heap_.size() - 1;
    ItemType* removed = heap_[i].item;
    if (i != last) {
      HeapSwap(i, last);
      heap_.pop_back();
      HeapFix(i);
    } else {
      heap_.pop_back();
    }
    removed->queue_index_ = -1;
  }

  // Places a new or changed item in the heap and wakes the loop when the
  // earliest expiry has moved earlier (or appeared).
  void UpdateExpirations(ItemType* item, bool is_new, cache_internal::LazyNow& now) {
    const int64_t before = heap_.empty() ? ItemType::kNeverKey : heap_.front().key;
    if (is_new) {
      item->queue_index_ = static_cast<int64_t>(heap_.size());
      heap_.push_back({item->expiry_key_, item});
      HeapUp(heap_.size() - 1);
    } else {
      const auto i = static_cast<std::size_t>(item->queue_index_);
      heap_[i].key = item->expiry_key_;
      HeapFix(i);
    }
    const ItemType* head = heap_.front().item;
    if (heap_.front().key >= before) return;
    SignalLoop(head->expires_at_->Sub(now()));
  }

  // ---- expiry loop ----

  // Never blocks: a pending wake-up keeps the earlier of the two times.
  void SignalLoop(Duration d) {
    std::lock_guard lock(loop_mu_);
    if (!loop_running_) return;  // Start computes its first wait afresh
    SteadyTime at = SteadyAfter(d);
    if (!wake_at_ || at < *wake_at_) wake_at_ = at;
    loop_cv_.notify_one();
  }

  // How long the loop sleeps: until the earliest expiry (at least 1 µs),
  // else the default lifetime, else an hour.
  Duration LoopWait() const {
    std::unique_lock lock(mu_);
    if (!heap_.empty() && heap_.front().item->expires_at_) {
      Duration d = heap_.front().item->expires_at_->Sub(options_.clock->Now());
      return d.count() > 0 ? d : kMicrosecond;
    }
    return options_.ttl.count() > 0 ? options_.ttl : kHour;
  }

  SteadyTime SteadyAfter(Duration d) const {
    // Far expiries wake the loop early, which only costs one pass; this keeps
    // the deadline inside the clock's range.
    constexpr Duration kLongest = 24 * 365 * kHour;
    if (d > kLongest) d = kLongest;
    if (d.count() < 0) d = Duration::zero();
    return options_.clock->SteadyNow() + d;
  }

  void StopLoop(bool remember) {
    std::unique_lock lock(loop_mu_);
    if (!loop_running_) {
      if (remember) stop_pending_ = true;
      return;
    }
    const uint64_t generation = loop_generation_;
    stop_requested_ = true;
    loop_cv_.notify_all();
    loop_stopped_.wait(lock, [&] { return loop_generation_ != generation; });
  }

  Options<K, V> options_;  // fixed after construction

  // Guards the store and the counters. A plain mutex: lookups reorder the
  // recency list, so nearly every operation writes, and a reader/writer lock
  // only costs more under contention.
  mutable std::mutex mu_;
  std::unordered_map<K, ItemPtr, cache_internal::KeyHash<K>, cache_internal::KeyEqual<K>> values_;
  ItemType* lru_front_ = nullptr;  // most recently used
  ItemType* lru_back_ = nullptr;
  std::vector<HeapEntry> heap_;
  ::qv::expirycache::Metrics metrics_;

  std::shared_ptr<cache_internal::HookTable<InsertionHook>> insertion_;
  std::shared_ptr<cache_internal::HookTable<EvictionHook>> eviction_;

  // Guards the loop's state below (running, stop requests, generation, wake_at_); taken after mu_,
  // never before it.
  std::mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  std::condition_variable loop_stopped_;
  bool loop_running_ = false;
  bool stop_requested_ = false;
  bool stop_pending_ = false;
  uint64_t loop_generation_ = 0;
  std::optional<SteadyTime> wake_at_;
};

}  // namespace qv::expirycache

#endif  // QV_02_UTIL_EXPIRYCACHE_CACHE_H_
