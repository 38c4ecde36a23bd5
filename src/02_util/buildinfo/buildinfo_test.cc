/*
 * Covers version parsing and the build information made from it. The version cases set the strict
 * parser against the tolerant one, which accepts looser texts and returns them in normal form. The
 * remaining tests build values with FromSettings, so they do not depend on how the test program
 * was built; only the last one looks at Info().
 */
#include "02_util/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::buildinfo {
namespace {

TEST(SemVerTest, StrictAndTolerant) {
  auto v = SemVer::Parse("1.0.4-rc.1+aurora.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "1.0.4-rc.1+aurora.7");
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  // Among the refused forms are too few or too many numbers, leading zeros, empty identifiers, a
  // "v" prefix and a blank inside.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3",
                          "v1.2.3", "1.2.3-a b", "1.2.x"}) {
    EXPECT_FALSE(SemVer::Parse(bad).has_value()) << bad;
  }
  // Each input breaks a strict rule that ParseTolerant relaxes: prefix, missing numbers,
  // surrounding blanks or leading zeros.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"v1.2", "1.2.0"},
               {" 1 ", "1.0.0"},
               {"01.002.3", "1.2.3"},
               {"1.2-beta+x", "1.2.0-beta+x"},
               {"V2.0.0", "2.0.0"}};
  for (const auto& c : cases) {
    auto got = SemVer::ParseTolerant(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->String(), c.want);
  }
  EXPECT_FALSE(SemVer::ParseTolerant("garbage").has_value());
}

TEST(BuildInfoTest, FromSettings) {
  BuildInfo info =
      FromSettings("prod", "quorvane", "1.0.4+aurora", "0123abcd", "2024-02-19T11:41:00Z");
  EXPECT_EQ(info.VersionName(), "aurora");
  EXPECT_EQ(info.PlainVersion(), "1.0.4");
  EXPECT_EQ(info.String(), "quorvane 1.0.4+aurora (0123abcd; 2024-02-19 11:41 UTC)");

  // The empty timestamp does not parse, so the zero time stays and is formatted as year 1.
  BuildInfo short_version = FromSettings("dev", "q", "v1.2", "c", "");
  EXPECT_EQ(short_version.PlainVersion(), "1.2.0");
  EXPECT_EQ(short_version.VersionName(), "unknown");
  EXPECT_TRUE(short_version.Timestamp.IsZero());
  EXPECT_EQ(short_version.FormattedTimestamp(), "0001-01-01 00:00 UTC");

  // Unreadable settings still give a usable value.
  BuildInfo bad = FromSettings("prod", "q", "not a version", "c", "yesterday");
  EXPECT_EQ(bad.Version.String(), "0.0.0");
  EXPECT_TRUE(bad.Timestamp.IsZero());

  BuildInfo pre = FromSettings("prod", "q", "1.0.4-rc.1+aurora", "c", "");
  EXPECT_EQ(pre.PlainVersion(), "1.0.4-rc.1");
}

TEST(BuildInfoTest, JSONRoundTrip) {
  BuildInfo info =
      FromSettings("prod", "quorvane", "1.0.4+aurora", "0123abcd", "2024-02-19T11:41:00Z");
  nlohmann::ordered_json j = info;
  EXPECT_EQ(
      j.dump(),
      R"({"env":"prod","name":"quorvane","version":"1.0.4+aurora","commit":"0123abcd","timestamp":"2024-02-19T11:41:00Z"})");
  auto back = BuildInfoFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, info);
  // Valid for FromSettings but not for the strict JSON reader.
  j["version"] = "v1.2";
  EXPECT_FALSE(BuildInfoFromJSON(j).has_value());
  EXPECT_FALSE(BuildInfoFromJSON(nlohmann::ordered_json::array()).has_value());
}

TEST(BuildInfoTest, ThisBuild) {
  // Only what holds for every build is checked, since the actual settings vary.
  EXPECT_FALSE(Info().Name.empty());
  EXPECT_EQ(IsDevEnv(), Info().Env == "dev");
}

}  // namespace
}  // namespace qv::buildinfo
