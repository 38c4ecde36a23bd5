// The exchange metrics: the MetricsCollector every connector receives. It
// counts stream messages and REST requests and times the requests, labelled
// by the identity's code name and own type (for a paper exchange "paper",
// never the underlying type):
//   exchange_ws_messages_total            identity_codename, identity_type, topic, identifier
//   exchange_http_requests_total          identity_codename, identity_type, endpoint, method,
//                                         cooldown, success
//   exchange_http_request_duration_seconds (histogram, default buckets) same six labels
//
// Thread safety: immutable after construction; calls may come from any task.
#ifndef QV_06_RECORDS_EXCHUTIL_METRICS_H_
#define QV_06_RECORDS_EXCHUTIL_METRICS_H_

#include <memory>
#include <string_view>

#include "02_util/metricutil/factory.h"
#include "06_records/exchutil/adapter.h"
#include "06_records/exchutil/identity.h"

namespace qv::exchutil {

class Metrics final : public MetricsCollector {
 public:
  // Creates the three vectors through the factory, in the order above.
  Metrics(const metricutil::Factory& factory, const Identity& identity);

  void IncMessagesCount(std::string_view topic, std::string_view identifier) override;
  void IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                       bool success) override;
  // Records the duration in seconds.
  void ObserveRequestDuration(std::string_view endpoint, std::string_view method, Duration duration,
                              bool cooldown, bool success) override;

  const Identity& identity() const { return identity_; }

 private:
  metricutil::Labels RequestLabels(std::string_view endpoint, std::string_view method,
                                   bool cooldown, bool success) const;

  Identity identity_;
  metricutil::CounterVec ws_messages_;
  metricutil::CounterVec requests_;
  metricutil::HistogramVec request_duration_;
};

std::shared_ptr<Metrics> NewMetrics(const metricutil::Factory& factory, const Identity& identity);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_METRICS_H_
