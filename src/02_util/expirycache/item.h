// One entry of an expiring cache.
//
// An Item holds a key, a value, its lifetime and the point at which it
// expires. Items are shared: the cache and every caller or hook that got one
// hold the same object, so an update made in place by Set is seen through
// every handle, and an evicted item stays readable by whoever holds it.
//
// Thread safety: the accessors take the item's shared lock and may be called
// from any thread while the cache changes the item under its exclusive lock.
#ifndef QV_02_UTIL_EXPIRYCACHE_ITEM_H_
#define QV_02_UTIL_EXPIRYCACHE_ITEM_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/time.h"

namespace qv::expirycache {

template <class K, class V>
class Cache;

template <class K, class V>
class Item {
 public:
  Item(K key, V value, Duration ttl, bool track_version, Clock* clock)
      : key_(std::move(key)),
        value_(std::move(value)),
        ttl_(ttl),
        version_(track_version ? 0 : -1),
        clock_(clock) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // The key never changes, so it needs no lock.
  const K& Key() const { return key_; }
  V Value() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // Zero or negative: the item never expires.
  Duration TTL() const {
    std::shared_lock lock(mu_);
    return ttl_;
  }
  // Unset when the item never expires.
  std::optional<Time> ExpiresAt() const {
    std::shared_lock lock(mu_);
    return expires_at_;
  }
  // -1 without version tracking; else the number of updates since creation.
  int64_t Version() const {
    std::shared_lock lock(mu_);
    return version_;
  }
  bool IsExpired() const {
    std::shared_lock lock(mu_);
    return IsExpiredUnsafe(clock_->Now());
  }

 private:
  friend class Cache<K, V>;

  // Readers inside the cache hold the cache's lock, under which every write
  // happens; they skip the item's own lock.
  bool IsExpiredUnsafe(const Time& now) const {
    return ttl_.count() > 0 && expires_at_ && *expires_at_ < now;
  }
  void TouchUnsafe(const Time& now) {
    if (ttl_.count() <= 0) return;
    expires_at_ = now.Add(ttl_);
    // Expiries past the range of int64 nanoseconds (year 2262) still order
    // before items that never expire.
    expiry_key_ = std::min(expires_at_->UnixNano(), kNeverKey - 1);
  }
  void ClearExpiryUnsafe() {
    expires_at_.reset();
    expiry_key_ = kNeverKey;
  }

  static constexpr int64_t kNeverKey = std::numeric_limits<int64_t>::max();

  // Guards value_, ttl_, expires_at_ and version_; the cache writes them under it too.
  mutable std::shared_mutex mu_;
  const K key_;
  V value_;
  Duration ttl_;
  std::optional<Time> expires_at_;
  int64_t version_;
  Clock* const clock_;  // the cache's

  // The cache's bookkeeping, guarded by the cache's lock: the expiry as Unix
  // nanoseconds for cheap heap order (kNeverKey when unset), the position in
  // the expiry heap (-1 once out of it) and the links of the recency list.
  int64_t expiry_key_ = kNeverKey;
  int64_t queue_index_ = -1;
  Item* prev_ = nullptr;
  Item* next_ = nullptr;
};

}  // namespace qv::expirycache

#endif  // QV_02_UTIL_EXPIRYCACHE_ITEM_H_
