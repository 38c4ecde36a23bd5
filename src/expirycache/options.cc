/*
 * Builds setters that hold their argument by value and write one field of BasicOptions when
 * applied; if two set the same field, the one applied later wins.
 */
#include "expirycache/options.h"

namespace qv::expirycache {

BasicOption WithTTL(Duration ttl) {
  return BasicOption([ttl](BasicOptions& o) { o.ttl = ttl; });
}

BasicOption WithDisableTouchOnHit() {
  return BasicOption([](BasicOptions& o) { o.disable_touch_on_hit = true; });
}

BasicOption WithCapacity(uint64_t n) {
  return BasicOption([n](BasicOptions& o) { o.capacity = n; });
}

BasicOption WithVersionTracking(bool enable) {
  return BasicOption([enable](BasicOptions& o) { o.enable_version_tracking = enable; });
}

BasicOption WithClock(NowFunc now) {
  // A null clock selects qv::Now.
  return BasicOption([now](BasicOptions& o) { o.now = now ? now : &qv::Now; });
}

}  // namespace qv::expirycache
