// Back-off policies: sources of successive delays that can say "stop".
//
// ExponentialBackOff grows its interval by a factor after every delay, draws
// each delay evenly within a randomisation band around the interval, caps
// single intervals and stops once the elapsed time (on its clock) would pass
// a limit.
// MaxRetries allows a fixed number of delays from the policy it wraps.
//
// Thread safety: a policy counts its tries, so one value serves one request
// (or one retry loop) at a time.
#ifndef QV_05_HTTP_HTTPCLIENT_BACKOFF_H_
#define QV_05_HTTP_HTTPCLIENT_BACKOFF_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"

namespace qv::httpclient {

class BackOff {
 public:
  virtual ~BackOff() = default;
  // The next delay, or nullopt to stop.
  virtual std::optional<Duration> Next() = 0;
  // Starts counting afresh.
  virtual void Reset() = 0;
};

class ExponentialBackOff final : public BackOff {
 public:
  struct Options {
    Duration initial_interval = 500 * kMillisecond;
    double multiplier = 1.5;
    double randomization_factor = 0.5;
    Duration max_interval = 60 * kSecond;
    Duration max_elapsed_time = 15 * kMinute;  // 0: no limit
    Clock* clock = nullptr;                    // the elapsed time's; null: the real one
  };
  explicit ExponentialBackOff(Options opts);

  std::optional<Duration> Next() override;
  void Reset() override;

 private:
  Options opts_;
  Duration current_;
  SteadyTime start_;
  std::mt19937_64 rng_;
};

class MaxRetries final : public BackOff {
 public:
  MaxRetries(std::unique_ptr<BackOff> inner, uint64_t max) : inner_(std::move(inner)), max_(max) {}
  std::optional<Duration> Next() override;
  void Reset() override;

 private:
  std::unique_ptr<BackOff> inner_;
  uint64_t max_;
  uint64_t tries_ = 0;
};

// Never allows a delay: exactly one try.
class StopBackOff final : public BackOff {
 public:
  std::optional<Duration> Next() override { return std::nullopt; }
  void Reset() override {}
};

// Exponential back-off (0.5 s first interval, factor 1.5, randomisation 0.5,
// intervals capped at 60 s, 15 minutes in all) allowing at most 2 retries.
// Each call makes a new policy.
std::shared_ptr<BackOff> DefaultRetry();

// The context carrying policy for the retrying transport.
Context WithRetryContext(const Context& ctx, std::shared_ptr<BackOff> policy);
// The policy ctx carries; null when none.
std::shared_ptr<BackOff> RetryFromContext(const Context& ctx);

}  // namespace qv::httpclient

#endif  // QV_05_HTTP_HTTPCLIENT_BACKOFF_H_
