/*
 * Runs real statements on two temporary databases that share one metrics registry and checks the
 * exposed text: one family per metric, one series per database and statement label. A second test
 * covers a factory without a registry.
 */
#include "04_sql/dbutil/query_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "02_util/metricutil/registry.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::dbutil {
namespace {

using testing::TempDir;

// Counts the places where part starts in text. The search resumes one character after each hit, so
// overlapping hits count too.
size_t Occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + 1)) {
    n++;
  }
  return n;
}

TEST(QueryMetricsTest, BothDatabasesCountIntoOneFamilyEach) {
  metricutil::Registry registry;
  metricutil::Factory factory(&registry);
  TempDir dir;
  auto sys = Open(
      {.path = dir.File("system.db"), .label = "systemdb", .observer = NewQueryMetrics(factory)});
  auto market = Open(
      {.path = dir.File("market.db"), .label = "marketdb", .observer = NewQueryMetrics(factory)});
  ASSERT_TRUE(sys && market);
  ASSERT_FALSE((*sys)->Exec(Context(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_FALSE((*sys)->Exec(Context(), "INSERT INTO t VALUES ($1)", {Value(int64_t{1})}));
  // The same statement text with another argument: both inserts fall into one series, which
  // therefore reads 2 below.
  ASSERT_FALSE((*sys)->Exec(Context(), "INSERT INTO t VALUES ($1)", {Value(int64_t{2})}));
  // Fails because the table does not exist. Its counter still goes to 1 while its duration count
  // stays 0.
  ASSERT_TRUE((*sys)->Exec(Context(), "INSERT INTO missing VALUES (1)"));
  // The label replaces the literal, so this statement shows up as "SELECT ?".
  ASSERT_FALSE((*market)->Query(Context(), "SELECT 1", {}, [](const Row&) { return Error(); }));

  // The expected block is matched as one piece, so it also fixes the order of the series (marketdb
  // before systemdb) and allows no other series between them.
  const std::string text = registry.Expose();
  // Connection set-up is not counted; the failed statement is counted.
  EXPECT_NE(text.find("# HELP database_queries_total Tracks the number of database queries.\n"
                      "# TYPE database_queries_total counter\n"
                      "database_queries_total{database=\"marketdb\",query=\"SELECT ?\"} 1\n"
                      "database_queries_total{database=\"systemdb\","
                      "query=\"CREATE TABLE t (x INTEGER)\"} 1\n"
                      "database_queries_total{database=\"systemdb\","
                      "query=\"INSERT INTO missing VALUES (?)\"} 1\n"
                      "database_queries_total{database=\"systemdb\","
                      "query=\"INSERT INTO t VALUES ($1)\"} 2\n"),
            std::string::npos)
      << text;
  // Were the family registered once per database, its TYPE line would not appear exactly once.
  EXPECT_EQ(Occurrences(text, "# TYPE database_queries_total counter\n"), 1u);
  EXPECT_EQ(Occurrences(text, "# TYPE database_queries_seconds_duration histogram\n"), 1u);
  EXPECT_NE(text.find("# HELP database_queries_seconds_duration Tracks the durations of database "
                      "queries.\n"),
            std::string::npos);
  // Only successful statements are timed, in the default buckets.
  for (const auto& [series, count] : {
           std::pair{"database=\"marketdb\",query=\"SELECT ?\"", 1},
           std::pair{"database=\"systemdb\",query=\"CREATE TABLE t (x INTEGER)\"", 1},
           std::pair{"database=\"systemdb\",query=\"INSERT INTO missing VALUES (?)\"", 0},
           std::pair{"database=\"systemdb\",query=\"INSERT INTO t VALUES ($1)\"", 2},
       }) {
    const std::string labels(series);
    EXPECT_NE(text.find("database_queries_seconds_duration_count{" + labels + "} " +
                        std::to_string(count) + "\n"),
              std::string::npos)
        << labels;
    EXPECT_NE(text.find("database_queries_seconds_duration_bucket{" + labels + ",le=\"+Inf\"} " +
                        std::to_string(count) + "\n"),
              std::string::npos)
        << labels;
    // Checks only that the bucket with bound 10 is there, not its count, which would depend on how
    // fast the statements ran.
    EXPECT_NE(text.find("database_queries_seconds_duration_bucket{" + labels + ",le=\"10\"}"),
              std::string::npos)
        << labels;
  }
}

TEST(QueryMetricsTest, MetricsOffObserveNothing) {
  EXPECT_EQ(NewQueryMetrics(metricutil::Factory()), nullptr);
}

}  // namespace
}  // namespace qv::dbutil
