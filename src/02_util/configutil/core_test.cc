/*
 * Checks how a Core is made, renamed, updated and written as JSON, and how keyword text is tidied.
 * The cases reuse one object from step to step, so a later expectation depends on the name and
 * times that earlier calls left. Failures are compared with fixed error values and the JSON output
 * with its exact text.
 */
#include "02_util/configutil/core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"

namespace qv::configutil {
namespace {

TEST(CoreTest, NewCoreAndNames) {
  auto c = NewCore("main-1.beta");
  ASSERT_TRUE(c);
  EXPECT_TRUE(IsSortableID(c->ID));
  EXPECT_EQ(c->CreatedAt, c->UpdatedAt);
  EXPECT_EQ(c->CreatedAt, c->UsedAt);
  // The refused names hold a space, no characters, a non-ASCII letter and a slash; the accepted
  // name above shows that digits, '-' and '.' pass.
  for (std::string_view bad : {"main 1", "", "naïve", "a/b"}) {
    auto b = NewCore(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), ErrInvalidName) << bad;
  }
  EXPECT_EQ(errutil::Code(ErrInvalidFileType), 400);
  EXPECT_EQ(errutil::Code(ErrFrozenConfig), 403);
}

TEST(CoreTest, SetNameAndApplyInput) {
  Core c = *NewCore("alpha");
  // With a name already set, an empty name means no change and reports false. The same call on a
  // Core without a name fails, as the last check shows.
  EXPECT_EQ(*c.SetName(""), false);
  EXPECT_EQ(c.Name, "alpha");
  EXPECT_EQ(*c.SetName("alpha"), false);
  EXPECT_EQ(c.SetName("bad name").error(), ErrInvalidName);
  EXPECT_EQ(c.Name, "alpha");
  EXPECT_EQ(*c.SetName("beta"), true);

  Time before = c.UpdatedAt;
  auto s = c.ApplyInput(CoreInput{""});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Name);
  EXPECT_GE(c.UpdatedAt, before);
  Time stamped = c.UpdatedAt;
  EXPECT_FALSE(c.ApplyInput(CoreInput{"x y"}));
  EXPECT_EQ(c.UpdatedAt, stamped);  // a failure stamps nothing

  Core empty;
  EXPECT_EQ(empty.SetName("").error(), ErrInvalidName);
}

TEST(CoreTest, JSONAndKeywordText) {
  Core c;
  c.ID = "0123456789abcdefghij";
  c.CreatedAt = Time::FromUnix(1700000000, 500000000);
  c.UpdatedAt = Time::FromUnix(1700000001);
  c.UsedAt = Time::FromUnix(1700000002);
  c.Name = "n";
  nlohmann::ordered_json j = c;
  // Fractions of a second are trimmed: 500000000 ns prints as .5, and a whole second prints no
  // fraction.
  EXPECT_EQ(j.dump(),
            R"({"id":"0123456789abcdefghij","created_at":"2023-11-14T22:13:20.5Z",)"
            R"("updated_at":"2023-11-14T22:13:21Z","used_at":"2023-11-14T22:13:22Z","name":"n"})");
  Core back;
  ASSERT_FALSE(CoreFromJSON(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back.CreatedAt, c.CreatedAt);
  EXPECT_EQ(back.Name, "n");
  EXPECT_TRUE(CoreFromJSON(nlohmann::json::parse(R"({"created_at":5})"), back));
  EXPECT_TRUE(CoreFromJSON(nlohmann::json::parse(R"({"created_at":"yesterday"})"), back));

  String s = nlohmann::json(" Binance\t").get<String>();
  EXPECT_EQ(s, "binance");
  EXPECT_EQ(nlohmann::json(s).dump(), R"("binance")");
  // The bytes C2 A0 are a no-break space, so trimming has to reach beyond the ASCII blanks.
  EXPECT_EQ(CleanString("\xc2\xa0 MiXed \n"), "mixed");
  String raw;
  raw.UnmarshalText("  X-Y ");
  EXPECT_EQ(raw.MarshalText(), "x-y");
}

}  // namespace
}  // namespace qv::configutil
