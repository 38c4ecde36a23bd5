/*
 * Tests the valid range, the bit operations and the JSON conversion of permission sets, including
 * the exact error texts.
 */
#include "06_records/user/permissions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::user {
namespace {

TEST(PermissionsTest, ValidityAndAllow) {
  // One value just below the range, one just above it, and a negative one; ToJSON must refuse each
  // with the same error as Validate.
  for (int64_t bits : {int64_t{0}, int64_t{0x10000}, int64_t{-1}}) {
    EXPECT_EQ(Permissions(bits).Validate(), ErrInvalidPermission) << bits;
    auto j = Permissions(bits).ToJSON();
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Text(), "invalid permission");
  }
  EXPECT_FALSE(Permissions(0xffff).Validate());
  EXPECT_FALSE(Permissions(1).Validate());

  Permissions p(0x20);
  // 0x60 asks for 0x20 or 0x40, and holding 0x20 alone is enough.
  EXPECT_TRUE(p.IsAllowed(0x60));
  EXPECT_FALSE(p.IsAllowed(0x40));
  p.Allow(0x40 | 0x8);
  // 0x20 | 0x40 | 0x8 is 0x68; taking 0x20 away then leaves 0x48.
  EXPECT_EQ(p.bits(), 0x68);
  p.Disallow(0x20);
  EXPECT_EQ(p.bits(), 0x48);
}

TEST(PermissionsTest, Keywords) {
  EXPECT_EQ(Permissions(0x24).ToJSON()->dump(), R"(["logs-read","engine-state-read"])");
  // 0xfffc is every valid bit except 0x1 and 0x2, so its size matches the whole keyword table.
  EXPECT_EQ(Permissions(0xfffc).ToJSON()->size(), 14u);

  struct Case {
    std::string json;
    int64_t bits;
    std::string error;  // empty: success
  };
  std::vector<Case> cases = {
      {R"(["users-read","users-read"])", 0x8, ""},
      {R"(["exchange-identities-read","logs-read"])", 0x8004, ""},
      {"[]", 0, ""},
      {"null", 0, ""},
      {R"(["Users-Read"])", 0, "invalid permission"},
      {R"(["users-read","nope"])", 0x8, "invalid permission"},
      {"8", 0, "json: cannot unmarshal number into a list of permission keywords"},
      {"[1]", 0, "json: cannot unmarshal number into a permission keyword"},
  };
  for (const Case& c : cases) {
    Permissions p;
    Error err = p.AddFromJSON(nlohmann::json::parse(c.json));
    EXPECT_EQ(err.Text(), c.error) << c.json;
    // The bits are compared only on success; rows with an error check the text alone.
    if (c.error.empty()) {
      EXPECT_EQ(p.bits(), c.bits) << c.json;
    }
  }
  Permissions p;
  // The table compares texts; this checks that the error equals the ErrInvalidPermission value
  // itself.
  EXPECT_EQ(p.AddFromJSON(nlohmann::json::parse(R"(["Users-Read"])")), ErrInvalidPermission);
}

}  // namespace
}  // namespace qv::user
