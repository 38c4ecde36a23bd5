/*
 * Exercises number formatting, registration, the text output and the discarding handles, mostly
 * through a Factory over a Registry local to each test. The registry tests compare parts or all of
 * what Expose returns, so order, escaping and number format are checked together with the counts.
 * The factory tests look at which handles discard and at totals reached from several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "02_util/metricutil/factory.h"
#include "02_util/metricutil/registry.h"

namespace qv::metricutil {
namespace {

// The table straddles both switches to exponent form: 123456 stays plain while 1e6 does not, and
// 0.0001 stays plain while 0.00001 does not. The sum 0.1 + 0.2 needs 17 digits to read back as the
// same double.
TEST(FormatFloatTest, Table) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

TEST(RegistryTest, TextExposition) {
  Registry reg;
  Factory f(&reg);
  // The help text holds a backslash and a line feed, the two characters that a HELP line must
  // escape.
  auto requests = f.NewCounterVec({.name_space = "qv",
                                   .subsystem = "http",
                                   .name = "requests_total",
                                   .help = "Counts \\ requests.\nSecond line.",
                                   .const_labels = {{"zone", "eu"}}},
                                  {"path", "code"});
  auto latency = f.NewHistogramVec(
      {.name = "latency_seconds", .help = "Latency.", .buckets = {0.1, 1}}, {"path"});
  // Declared but never used: left out of the text.
  f.NewCounterVec({.name = "idle_total", .help = "Idle."}, {"x"});

  requests.With({{"path", "/b"}, {"code", "200"}}).Inc();
  // The path value holds a quote, a backslash and a line feed, so each escape for label values is
  // needed once.
  requests.With({{"path", "/a\"q\"\\\n"}, {"code", "500"}}).Add(2.5);
  requests.With({{"code", "200"}, {"path", "/b"}}).Inc();    // same series, any map order
  // The amount is ignored, but With has already made the series, which is why the expected text
  // has a line for "/a" with the value 0.
  requests.With({{"path", "/a"}, {"code", "200"}}).Add(-3);  // counters never go down
  requests.With({{"path", "/a"}, {"code", "200"}}).Add(std::nan(""));
  // The three observations 0.1, 0.5 and 7 against the bounds 0.1 and 1 give cumulative counts of
  // 1, 2 and 3, and a sum of 7.6.
  latency.With({{"path", "/"}}).Observe(0.1);  // bounds are inclusive
  latency.With({{"path", "/"}}).Observe(0.5);
  latency.With({{"path", "/"}}).Observe(7);

  // Labels are sorted by name, so code is compared before path: both 200 series come before the
  // 500 one, and "/a" before "/b".
  EXPECT_EQ(reg.Expose(),
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{path=\"/\",le=\"0.1\"} 1\n"
            "latency_seconds_bucket{path=\"/\",le=\"1\"} 2\n"
            "latency_seconds_bucket{path=\"/\",le=\"+Inf\"} 3\n"
            "latency_seconds_sum{path=\"/\"} 7.6\n"
            "latency_seconds_count{path=\"/\"} 3\n"
            "# HELP qv_http_requests_total Counts \\\\ requests.\\nSecond line.\n"
            "# TYPE qv_http_requests_total counter\n"
            "qv_http_requests_total{code=\"200\",path=\"/a\",zone=\"eu\"} 0\n"
            "qv_http_requests_total{code=\"200\",path=\"/b\",zone=\"eu\"} 2\n"
            "qv_http_requests_total{code=\"500\",path=\"/a\\\"q\\\"\\\\\\n\",zone=\"eu\"} 2.5\n");
}

TEST(RegistryTest, DefaultBucketsAndNoLabels) {
  Registry reg;
  Factory f(&reg);
  auto h = f.NewHistogramVec({.name = "d", .help = ""}, {});
  h.With({}).Observe(3);
  std::string text = reg.Expose();
  // An empty help text still leaves the space after the metric name.
  EXPECT_NE(text.find("# HELP d \n"), std::string::npos);
  // The observed 3 lies above these nine bounds, so they stay at 0; the buckets from 5 up count
  // it.
  for (std::string_view le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5"}) {
    EXPECT_NE(text.find("d_bucket{le=\"" + std::string(le) + "\"} 0\n"), std::string::npos) << le;
  }
  EXPECT_NE(text.find("d_bucket{le=\"5\"} 1\nd_bucket{le=\"10\"} 1\nd_bucket{le=\"+Inf\"} 1\n"
                      "d_sum 3\nd_count 1\n"),
            std::string::npos)
      << text;
}

TEST(RegistryTest, SecondRegistrationSharesTheFamily) {
  Registry reg;
  Factory f(&reg);
  CounterOpts opts{.name = "exchange_ws_messages_total", .help = "Messages."};
  auto first = f.NewCounterVec(opts, {"topic"});
  auto second = f.NewCounterVec(opts, {"topic"});
  ASSERT_TRUE(first.IsRegistered());
  ASSERT_TRUE(second.IsRegistered());
  first.With({{"topic", "t"}}).Inc();
  second.With({{"topic", "t"}}).Inc();
  // Each vector counted once, so a total of 2 shows that both reach the same series.
  EXPECT_NE(reg.Expose().find("exchange_ws_messages_total{topic=\"t\"} 2\n"), std::string::npos);

  // A different metric under a taken name, or a bad definition, is refused.
  EXPECT_FALSE(reg.Register(
      {MetricType::kHistogram, "exchange_ws_messages_total", "Messages.", {"topic"}, {}, {}}));
  EXPECT_FALSE(reg.Register(
      {MetricType::kCounter, "exchange_ws_messages_total", "Messages.", {"other"}, {}, {}}));
  // The names "ok" and "h" can be reused from case to case because a refused definition leaves
  // nothing registered.
  EXPECT_FALSE(reg.Register({MetricType::kCounter, "1bad", "", {}, {}, {}}));
  EXPECT_FALSE(reg.Register({MetricType::kCounter, "ok", "", {"a", "a"}, {}, {}}));
  EXPECT_FALSE(reg.Register({MetricType::kCounter, "ok", "", {"__a"}, {}, {}}));
  EXPECT_FALSE(reg.Register({MetricType::kHistogram, "h", "", {"le"}, {}, {}}));
  // Equal bounds are refused too, as each must be greater than the one before.
  EXPECT_FALSE(reg.Register({MetricType::kHistogram, "h", "", {}, {}, {1, 1}}));
  EXPECT_TRUE(f.NewCounterVec({.name = "bad-name"}, {}).With({}).IsDiscarder());
}

TEST(FactoryTest, WithoutRegistryEverythingDiscards) {
  Factory off;
  auto c = off.NewCounterVec({.name = "c", .help = "h"}, {"a"});
  auto h = off.NewHistogramVec({.name = "h", .help = "h"}, {"a"});
  EXPECT_FALSE(c.IsRegistered());
  EXPECT_TRUE(c.With({{"a", "1"}}).IsDiscarder());
  EXPECT_TRUE(c.With({{"anything", "x"}}).IsDiscarder());
  EXPECT_TRUE(h.With({}).IsDiscarder());
  c.With({{"a", "1"}}).Inc();  // no effect, no fault
  h.With({{"a", "1"}}).Observe(1);
  // A factory without a registry must not fall back to the process-wide one.
  EXPECT_EQ(DefaultRegistry().Expose().find("\nc{"), std::string::npos);
}

TEST(FactoryTest, WrongLabelSetDiscards) {
  Registry reg;
  Factory f(&reg);
  auto c = f.NewCounterVec({.name = "c", .help = "h"}, {"a", "b"});
  // The three refusals are a missing name, the right number of names with one wrong, and a
  // superset; the last two need the name lookup and the size check respectively.
  EXPECT_TRUE(c.With({{"a", "1"}}).IsDiscarder());
  EXPECT_TRUE(c.With({{"a", "1"}, {"c", "2"}}).IsDiscarder());
  EXPECT_TRUE(c.With({{"a", "1"}, {"b", "2"}, {"c", "3"}}).IsDiscarder());
  EXPECT_FALSE(c.With({{"a", "1"}, {"b", "2"}}).IsDiscarder());
}

TEST(FactoryTest, ConcurrentUpdates) {
  Registry reg;
  Factory f(&reg);
  auto c = f.NewCounterVec({.name = "c", .help = "h"}, {"worker"});
  auto h = f.NewHistogramVec({.name = "h", .help = "h"}, {});
  constexpr int kThreads = 8, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Calling With in every round, rather than keeping the handle, makes the threads also
        // compete to create the series.
        c.With({{"worker", t % 2 ? "odd" : "even"}}).Inc();
        h.With({}).Observe(0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = reg.Expose();
  // Four of the eight threads count into each series, 4 * 10000 = 40000. The histogram gets 80000
  // observations of 0.5, and since 0.5 is exact in binary, the sum is 40000 in whatever order they
  // arrive.
  EXPECT_NE(text.find("c{worker=\"even\"} 40000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c{worker=\"odd\"} 40000\n"), std::string::npos);
  EXPECT_NE(text.find("h_count 80000\n"), std::string::npos);
  EXPECT_NE(text.find("h_sum 40000\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::metricutil
