/*
 * Turns connector events into labelled metric updates. The constructor registers three vectors
 * through the factory and keeps a copy of the identity, whose code name and type go into every
 * label set. Each update first checks that its vector is registered, then picks the series by its
 * labels and counts or observes.
 */
#include "06_records/exchutil/metrics.h"

namespace qv::exchutil {

Metrics::Metrics(const metricutil::Factory& factory, const Identity& identity)
    : identity_(identity),
      ws_messages_(
          factory.NewCounterVec({.name = "exchange_ws_messages_total",
                                 .help = "Tracks the number of WebSocket messages."},
                                {"identity_codename", "identity_type", "topic", "identifier"})),
      requests_(factory.NewCounterVec(
          {.name = "exchange_http_requests_total", .help = "Tracks the number of HTTP requests."},
          {"identity_codename", "identity_type", "endpoint", "method", "cooldown", "success"})),
      request_duration_(factory.NewHistogramVec(
          {.name = "exchange_http_request_duration_seconds",
           .help = "Tracks the latencies for HTTP requests."},
          {"identity_codename", "identity_type", "endpoint", "method", "cooldown", "success"})) {}

void Metrics::IncMessagesCount(std::string_view topic, std::string_view identifier) {
  if (!ws_messages_.IsRegistered()) return;  // metrics off: skip building labels
  ws_messages_
      .With({{"identity_codename", identity_.Codename},
             {"identity_type", identity_.Type},
             {"topic", std::string(topic)},
             {"identifier", std::string(identifier)}})
      .Inc();
}

// Shared by the request counter and the histogram, so one request carries the same labels in both.
// The six names must match those the constructor gave each vector.
metricutil::Labels Metrics::RequestLabels(std::string_view endpoint, std::string_view method,
                                          bool cooldown, bool success) const {
  return {{"identity_codename", identity_.Codename}, {"identity_type", identity_.Type},
          {"endpoint", std::string(endpoint)},       {"method", std::string(method)},
          {"cooldown", cooldown ? "true" : "false"}, {"success", success ? "true" : "false"}};
}

void Metrics::IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                              bool success) {
  // Checked before RequestLabels, which builds a string for each label value.
  if (!requests_.IsRegistered()) return;
  requests_.With(RequestLabels(endpoint, method, cooldown, success)).Inc();
}

void Metrics::ObserveRequestDuration(std::string_view endpoint, std::string_view method,
                                     Duration duration, bool cooldown, bool success) {
  if (!request_duration_.IsRegistered()) return;
  int64_t ns = duration.count();
  // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
  // rounded by one direct conversion to double. For 1500000000 ns this gives 1 + 0.5 = 1.5; for a
  // negative duration both parts are negative or zero, so the sum still holds.
  double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  request_duration_.With(RequestLabels(endpoint, method, cooldown, success)).Observe(seconds);
}

std::shared_ptr<Metrics> NewMetrics(const metricutil::Factory& factory, const Identity& identity) {
  return std::make_shared<Metrics>(factory, identity);
}

}  // namespace qv::exchutil
