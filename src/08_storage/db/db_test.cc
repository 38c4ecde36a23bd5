/*
 * Checks the opening and closing of the database pair on real files in a temporary directory. The
 * fixture supplies options for both databases and tells an open one by its write-ahead log, so the
 * tests see the effect on disk. One test follows a whole life from opening to a repeated close;
 * the other two make one database fail by placing its file in a subdirectory that was not created.
 */
#include "08_storage/db/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/metricutil/registry.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

class PairTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.System.LocalFile = dir_.File("quorvane-system.db");
    // Every password gets the same fixed text, so no real hashing runs.
    o.System.hash_password = [](std::string_view) -> Result<std::string> {
      return std::string("h");
    };
    o.Market.LocalFile = dir_.File("quorvane-market.db");
    o.Market.DisableCron = true;
    return o;
  }
  // A file's write-ahead log exists exactly while a connection holds it open.
  bool IsOpen(const char* name) { return fs::exists(dir_.File(name) + "-wal"); }

  dbutil::testing::TempDir dir_;
};

TEST_F(PairTest, OpensBothAndClosesMarketFirst) {
  auto sink = std::make_shared<logutil::MemorySink>();
  metricutil::Registry registry;
  auto pair = New(metricutil::Factory(&registry), logutil::Logger(), Opts());
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_TRUE(IsOpen("quorvane-system.db"));
  EXPECT_TRUE(IsOpen("quorvane-market.db"));

  // Each database runs a statement before the metrics are read.
  ASSERT_TRUE((*pair)->System()->CountUsers(Context()));
  ASSERT_TRUE((*pair)->Market()->CountCandles(Context()));
  std::string text = registry.Expose();
  EXPECT_NE(text.find("database=\"systemdb\""), std::string::npos) << text;
  EXPECT_NE(text.find("database=\"marketdb\""), std::string::npos) << text;
  // The first and the last match being at the same place means the line occurs once, so both
  // databases share one metric family.
  EXPECT_EQ(text.find("# TYPE database_queries_total counter"),
            text.rfind("# TYPE database_queries_total counter"));

  (*pair)->SetLogger(logutil::Logger(sink));
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE((*pair)->Close());
  EXPECT_FALSE(IsOpen("quorvane-system.db"));
  EXPECT_FALSE(IsOpen("quorvane-market.db"));
  std::vector<std::string> components;
  for (const std::string& r : sink->Records()) {
    auto j = nlohmann::json::parse(r);
    if (j["message"] == "closing") components.push_back(j["component"]);
  }
  // The records are read in the order they were written, which shows the closing order.
  EXPECT_EQ(components, (std::vector<std::string>{"market database", "system database"}));
  EXPECT_FALSE((*pair)->Close());
}

TEST_F(PairTest, AFailedMarketOpenClosesTheSystemDatabase) {
  Options o = Opts();
  o.Market.LocalFile = dir_.File("missing/quorvane-market.db");
  auto pair = New(metricutil::Factory(), logutil::Logger(), o);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(pair.error().Is(dbutil::ErrFileInaccessible)) << pair.error().Text();
  // The file shows that the system database had been opened, the absent log that it was closed
  // again.
  EXPECT_TRUE(fs::exists(dir_.File("quorvane-system.db")));
  EXPECT_FALSE(IsOpen("quorvane-system.db"));
}

TEST_F(PairTest, AFailedSystemOpenOpensNothing) {
  Options o = Opts();
  o.System.LocalFile = dir_.File("missing/quorvane-system.db");
  auto pair = New(metricutil::Factory(), logutil::Logger(), o);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(pair.error().Is(dbutil::ErrFileInaccessible)) << pair.error().Text();
  // New returns at the system failure before it touches the market database.
  EXPECT_FALSE(fs::exists(dir_.File("quorvane-market.db")));
}

}  // namespace
}  // namespace qv::db
