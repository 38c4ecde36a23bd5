/*
 * Computes retry delays and carries a policy inside a Context. Next draws a delay around the
 * current interval and then enlarges that interval; Reset returns to the first interval and
 * restarts the elapsed time. MaxRetries counts calls before passing them to the policy it owns.
 */
#include "05_http/httpclient/backoff.h"

#include <algorithm>

#include "01_vocab/base/ids.h"

namespace qv::httpclient {

namespace {
const ContextKey<std::shared_ptr<BackOff>> kRetryKey;

uint64_t Seed() {
  uint64_t s = 0;
  SecureRandomBytes(&s, sizeof s);
  return s;
}
}  // namespace

ExponentialBackOff::ExponentialBackOff(Options opts) : opts_(opts), rng_(Seed()) {
  // The clock must be settled before Reset, which reads it.
  opts_.clock = ClockOr(opts_.clock);
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = opts_.initial_interval;
  start_ = opts_.clock->SteadyNow();
}

std::optional<Duration> ExponentialBackOff::Next() {
  double interval = static_cast<double>(current_.count());
  double delta = opts_.randomization_factor * interval;
  // The defaults give 250 to 750 ms for the first delay. A factor of 0 leaves a single point, and
  // nothing is drawn.
  double lo = interval - delta, hi = interval + delta;
  double drawn = lo;
  if (hi > lo) drawn = std::uniform_real_distribution<double>(lo, hi)(rng_);
  Duration delay(static_cast<int64_t>(drawn));
  if (opts_.max_elapsed_time > Duration::zero()) {
    Duration elapsed = std::chrono::duration_cast<Duration>(opts_.clock->SteadyNow() - start_);
    if (elapsed + delay > opts_.max_elapsed_time) return std::nullopt;
  }
  // Growth follows the interval, not the drawn delay: 500, 750, then 1125 ms. The cap is compared
  // in doubles, so a huge product is never converted to an integer.
  double next = interval * opts_.multiplier;
  double cap = static_cast<double>(opts_.max_interval.count());
  current_ = next >= cap ? opts_.max_interval : Duration(static_cast<int64_t>(next));
  return delay;
}

std::optional<Duration> MaxRetries::Next() {
  if (tries_ >= max_) return std::nullopt;
  ++tries_;
  return inner_->Next();
}

void MaxRetries::Reset() {
  tries_ = 0;
  inner_->Reset();
}

std::shared_ptr<BackOff> DefaultRetry() {
  return std::make_shared<MaxRetries>(
      std::make_unique<ExponentialBackOff>(ExponentialBackOff::Options{}), 2);
}

Context WithRetryContext(const Context& ctx, std::shared_ptr<BackOff> policy) {
  return WithValue(ctx, kRetryKey, std::move(policy));
}

std::shared_ptr<BackOff> RetryFromContext(const Context& ctx) {
  const std::shared_ptr<BackOff>* p = ctx.Value(kRetryKey);
  return p ? *p : nullptr;
}

}  // namespace qv::httpclient
