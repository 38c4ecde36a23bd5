/*
 * Drives the exchange metrics against a private registry and compares the registry's text output
 * with exact fragments, then checks that metrics built without a registry leave the default one
 * untouched. The first test depends on order, since its counts add up across calls and a second
 * Metrics object continues them.
 */
#include "06_records/exchutil/metrics.h"

#include <gtest/gtest.h>

namespace qv::exchutil {
namespace {

// Substring match, so the expected fragments end in a newline: "} 1\n" cannot match a sample whose
// value is 12.
bool Has(const std::string& text, std::string_view line) {
  return text.find(line) != std::string::npos;
}

TEST(ExchangeMetricsTest, CountsAndTimesUnderIdentityLabels) {
  metricutil::Registry reg;
  Identity id = *NewIdentity("paper");
  id.Codename = "brave-otter";
  // The type label is the identity's own, never the underlying type.
  Metrics m(metricutil::Factory(&reg), id.Clone("binance"));
  m.IncMessagesCount("orders", "BTC_USDT");
  // The last two flags are cooldown and success. One call with success true and two with false
  // must give two series, counting 1 and 2.
  m.IncRequestCount("/api/v3/order", "POST", false, true);
  m.IncRequestCount("/api/v3/order", "POST", false, false);
  m.IncRequestCount("/api/v3/order", "POST", false, false);
  m.ObserveRequestDuration("/api/v3/order", "POST", Duration(1500000000), true, true);

  std::string text = reg.Expose();
  EXPECT_TRUE(
      Has(text,
          "# HELP exchange_ws_messages_total Tracks the number of WebSocket messages.\n"
          "# TYPE exchange_ws_messages_total counter\n"
          "exchange_ws_messages_total{identifier=\"BTC_USDT\",identity_codename=\"brave-otter\","
          "identity_type=\"paper\",topic=\"orders\"} 1\n"))
      << text;
  const std::string common =
      "{cooldown=\"false\",endpoint=\"/api/v3/order\",identity_codename=\"brave-otter\","
      "identity_type=\"paper\",method=\"POST\",success=";
  EXPECT_TRUE(Has(text, "exchange_http_requests_total" + common + "\"false\"} 2\n")) << text;
  EXPECT_TRUE(Has(text, "exchange_http_requests_total" + common + "\"true\"} 1\n")) << text;
  EXPECT_TRUE(Has(text,
                  "# HELP exchange_http_request_duration_seconds Tracks the latencies for "
                  "HTTP requests.\n# TYPE exchange_http_request_duration_seconds histogram\n"));
  const std::string timed =
      "{cooldown=\"true\",endpoint=\"/api/v3/order\",identity_codename=\"brave-otter\","
      "identity_type=\"paper\",method=\"POST\",success=\"true\"";
  // The duration is 1500000000 ns, or 1.5 s. Buckets are cumulative upper bounds, so le="1" stays
  // at 0 while le="2.5" holds the observation.
  EXPECT_TRUE(
      Has(text, "exchange_http_request_duration_seconds_bucket" + timed + ",le=\"1\"} 0\n"));
  EXPECT_TRUE(
      Has(text, "exchange_http_request_duration_seconds_bucket" + timed + ",le=\"2.5\"} 1\n"));
  EXPECT_TRUE(Has(text, "exchange_http_request_duration_seconds_sum" + timed + "} 1.5\n")) << text;

  // Activating the exchange again makes new metrics that count into the
  // families already registered.
  Metrics again(metricutil::Factory(&reg), id);
  // Both objects carry equal label values, so this lands in the series that already holds 1 and
  // makes it 2.
  again.IncMessagesCount("orders", "BTC_USDT");
  EXPECT_TRUE(Has(reg.Expose(), "identity_type=\"paper\",topic=\"orders\"} 2\n"));
}

TEST(ExchangeMetricsTest, WithoutRegistryNothingShows) {
  auto m = NewMetrics(metricutil::Factory(), *NewIdentity("binance"));
  m->IncMessagesCount("ticker", "BTC_USDT");
  m->IncRequestCount("/x", "GET", true, true);
  m->ObserveRequestDuration("/x", "GET", Duration(5), true, true);
  // Holds only while nothing else in the process registers an exchange_ family in the default
  // registry.
  EXPECT_FALSE(Has(metricutil::DefaultRegistry().Expose(), "exchange_"));
}

}  // namespace
}  // namespace qv::exchutil
