/*
 * Holds back requests until a deadline on the steady clock, and reports finished requests to
 * metrics. FromReply turns a rate-limited reply into a wait for Start, which sets the deadline
 * that Check compares with the current time.
 */
#include "10_exchange/live/internal/restutil/cooldown.h"

#include <mutex>

#include "05_http/httpclient/client.h"
#include "06_records/exchutil/records.h"

namespace qv::live::restutil {

Error Cooldown::Check() const {
  std::shared_lock lock(mu_);
  if (clock_->SteadyNow() < until_) return exchutil::ErrCooldown;
  return Error();
}

void Cooldown::Start(Duration d) {
  const SteadyTime now = clock_->SteadyNow();
  // Far beyond any real wait; keeps the sum from overflowing.
  constexpr Duration kLongest = 24 * 365 * kHour;
  // The new deadline replaces the old one, even a later one. Zero or less ends a cooldown, since
  // Check refuses only before until_.
  const SteadyTime until = d <= Duration::zero() ? now : now + std::min(d, kLongest);
  std::unique_lock lock(mu_);
  until_ = until;
}

Error Cooldown::FromReply(const httpserver::Header& header, Duration fallback) {
  std::optional<Duration> wait;
  // Wall time is passed because Retry-After may be a date.
  if (auto value = header.Find("Retry-After"))
    wait = httpclient::ParseRetryAfter(*value, clock_->Now());
  Start(wait.value_or(fallback));
  return exchutil::ErrCooldown;
}

void ReportRequest(exchutil::MetricsCollector* mc, std::string_view endpoint,
                   std::string_view method, SteadyTime start, const Error& err) {
  if (mc == nullptr) return;
  const bool cooldown = err && err.Is(exchutil::ErrCooldown);
  const bool success = !err;
  // start must come from the real steady clock, not an injected one.
  const Duration took =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  mc->IncRequestCount(endpoint, method, cooldown, success);
  mc->ObserveRequestDuration(endpoint, method, took, cooldown, success);
}

}  // namespace qv::live::restutil
