// What the REST side of every live connector shares: the rate-limit
// cool-down and the request metrics.
//
// A Cooldown is one connector's refusal period after a rate-limit reply:
// while it lasts every request fails at once with exchutil::ErrCooldown
// (429 "exchange needs to cool down") without contacting the exchange. A
// rate-limit reply sets it from its Retry-After header (whole seconds or an
// HTTP date); a reply without a readable one still cools down, for
// kDefaultCooldown, so that a connector never hammers a server that asked
// it to stop. A later rate-limit reply replaces the period. The period runs
// on the steady clock, so wall-clock steps do not stretch or cut it; the
// clock is the one given (the real one when none).
//
//   if (Error err = cooldown.Check()) return err;          // before sending
//   if (res.status == 429) return cooldown.FromReply(res.header);
//
// ReportRequest counts and times one request under the collector's labels:
// the cool-down flag says whether the result is (or wraps) ErrCooldown, the
// success flag whether there was no error.
//
// Thread safety: a Cooldown may be used from any number of tasks (one
// reader/writer lock); ReportRequest is as safe as its collector.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_COOLDOWN_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_COOLDOWN_H_

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <string_view>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpserver/header.h"
#include "06_records/exchutil/adapter.h"

namespace qv::live::restutil {

// The cool-down after a rate-limit reply whose Retry-After cannot be read.
inline constexpr Duration kDefaultCooldown = 5 * kSecond;

class Cooldown {
 public:
  // clock (null: the real one) must outlive the cool-down.
  explicit Cooldown(Clock* clock = nullptr) : clock_(ClockOr(clock)) {}

  // ErrCooldown while a cool-down lasts, else nothing.
  Error Check() const;
  // Refuses requests for d from now, replacing any period set before; zero
  // or less ends the refusal.
  void Start(Duration d);
  // For a rate-limit reply: starts the period its Retry-After asks for, or
  // fallback when the header is missing or unreadable, and gives
  // ErrCooldown (also for Retry-After 0, which leaves no period behind).
  Error FromReply(const httpserver::Header& header, Duration fallback = kDefaultCooldown);

 private:
  Clock* const clock_;
  mutable std::shared_mutex mu_;  // guards until_
  SteadyTime until_{};
};

// IncRequestCount and ObserveRequestDuration (the time since start) of one
// request; a null collector counts nothing.
void ReportRequest(exchutil::MetricsCollector* mc, std::string_view endpoint,
                   std::string_view method, SteadyTime start, const Error& err);

}  // namespace qv::live::restutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_COOLDOWN_H_
