// Options of an expiring cache and of its per-call lookups.
//
// Options apply in the order given, so a later one overrides an earlier one.
// The options that do not depend on the key and value types (WithTTL,
// WithCapacity, WithDisableTouchOnHit, WithVersionTracking, WithClock) convert
// to the Option of any cache, so they need no type arguments.
#ifndef QV_02_UTIL_EXPIRYCACHE_OPTIONS_H_
#define QV_02_UTIL_EXPIRYCACHE_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/time.h"
#include "02_util/expirycache/item.h"

namespace qv::expirycache {

// Given the cache and the key on a miss; returns the item or null (absent).
// A loader that wants the value kept stores it with Set or GetOrSet.
template <class K, class V>
class Loader {
 public:
  virtual ~Loader() = default;
  virtual std::shared_ptr<Item<K, V>> Load(Cache<K, V>& cache, const K& key) const = 0;
};

// A Loader made of a function.
template <class K, class V>
class LoaderFunc final : public Loader<K, V> {
 public:
  using Fn = std::function<std::shared_ptr<Item<K, V>>(Cache<K, V>&, const K&)>;
  explicit LoaderFunc(Fn fn) : fn_(std::move(fn)) {}
  std::shared_ptr<Item<K, V>> Load(Cache<K, V>& cache, const K& key) const override {
    return fn_(cache, key);
  }

 private:
  Fn fn_;
};

// The settings that do not depend on the key and value types.
struct BasicOptions {
  uint64_t capacity = 0;  // most items held; 0: no limit
  Duration ttl{0};        // default lifetime; zero or negative: never expire
  bool disable_touch_on_hit = false;
  bool enable_version_tracking = false;
  Clock* clock = RealClock();
};

template <class K, class V>
struct Options : BasicOptions {
  std::shared_ptr<const Loader<K, V>> loader;  // null: a miss loads nothing
};

// An option over the type-independent settings.
class BasicOption {
 public:
  explicit BasicOption(std::function<void(BasicOptions&)> fn) : fn_(std::move(fn)) {}
  void apply(BasicOptions& o) const { fn_(o); }

 private:
  std::function<void(BasicOptions&)> fn_;
};

template <class K, class V>
class Option {
 public:
  explicit Option(std::function<void(Options<K, V>&)> fn) : fn_(std::move(fn)) {}
  // Lets WithTTL() and the like stand where a typed option is expected.
  Option(BasicOption basic)  // NOLINT(google-explicit-constructor)
      : fn_([b = std::move(basic)](Options<K, V>& o) { b.apply(o); }) {}
  void apply(Options<K, V>& o) const { fn_(o); }

 private:
  std::function<void(Options<K, V>&)> fn_;
};

// The default lifetime of the cache, or the lifetime GetOrSet stores with.
BasicOption WithTTL(Duration ttl);
// Lookups leave the item's expiry alone (a hit still counts as a use).
BasicOption WithDisableTouchOnHit();
// At most n items; storing a new key beyond that evicts the least recently
// used one. 0: no limit.
BasicOption WithCapacity(uint64_t n);
// Items count their in-place updates in Version.
BasicOption WithVersionTracking(bool enable = true);
// The clock that lifetimes are measured on (a seam for tests; it must
// outlive the cache). Null: the real clock.
BasicOption WithClock(Clock* clock);

// Called by Get and GetAndDelete on a miss.
template <class K, class V>
Option<K, V> WithLoader(std::shared_ptr<const Loader<K, V>> loader) {
  return Option<K, V>([l = std::move(loader)](Options<K, V>& o) { o.loader = l; });
}

}  // namespace qv::expirycache

#endif  // QV_02_UTIL_EXPIRYCACHE_OPTIONS_H_
