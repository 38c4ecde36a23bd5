/*
 * Each function returns a closure that sets one BasicOptions field when it is applied; arguments
 * are captured by value (for the clock, just the pointer), so an option outlives the call that
 * made it.
 */
#include "02_util/expirycache/options.h"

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

BasicOption WithClock(Clock* clock) {
  return BasicOption([clock](BasicOptions& o) { o.clock = ClockOr(clock); });
}

}  // namespace qv::expirycache
