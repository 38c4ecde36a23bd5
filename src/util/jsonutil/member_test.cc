/*
 * Checks ReadString against one parsed object that holds a string, a null and two members of other
 * types.
 */
#include "util/jsonutil/member.h"

#include <gtest/gtest.h>

namespace qv::jsonutil {
namespace {

TEST(MemberTest, ReadString) {
  const auto j = nlohmann::json::parse(R"({"name":"btc","none":null,"count":3,"list":[]})");
  struct Case {
    const char* key;
    std::string want;  // the field after the read, which starts as "kept"
    const char* error;
  };
  for (const Case& c :
       {Case{"name", "btc", ""}, Case{"none", "kept", ""}, Case{"missing", "kept", ""},
        Case{"count", "kept", "json: cannot unmarshal number into field count"},
        Case{"list", "kept", "json: cannot unmarshal array into field list"}}) {
    // Each case starts from fresh non-empty text, so a failed or skipped read that cleared the
    // field would show.
    std::string out = "kept";
    Error err = ReadString(j, c.key, out);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.key;
    EXPECT_EQ(out, c.want) << c.key;
  }
}

}  // namespace
}  // namespace qv::jsonutil
