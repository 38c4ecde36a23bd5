/*
 * Checks the member readers against small JSON literals, judging each read by the error it returns
 * and by what it leaves in the out field. Two policies that share one short error and differ in
 * key folding drive the explicit overloads, so a text such as "bad neg" also shows that the error
 * came from the policy's own function. Out fields are reused between reads, so some checks rely on
 * the value an earlier read left behind.
 */
#include "02_util/jsonutil/member.h"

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
    std::string out = "kept";
    // This overload binds kGenericDecoder, so the expected texts carry the JSON type name as well
    // as the key.
    Error err = ReadString(j, c.key, out);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.key;
    EXPECT_EQ(out, c.want) << c.key;
  }
}

Error Refused(std::string_view key, std::string_view) { return Errorf("bad {}", key); }
constexpr MemberPolicy kFolded{true, &Refused};
constexpr MemberPolicy kExact{false, &Refused};

TEST(MemberTest, KeysByPolicy) {
  const auto j = nlohmann::json::parse(R"({"Mode":"a","mode":"b","LIMIT":"c","x":null})");
  std::string out;
  // An exact key wins over a folded one; folding takes the first match.
  ASSERT_FALSE(ReadString(j, "mode", &out, kFolded));
  EXPECT_EQ(out, "b");
  // No key equals "limit" exactly, so the lookup falls through to the folding scan and finds
  // "LIMIT".
  ASSERT_FALSE(ReadString(j, "limit", &out, kFolded));
  EXPECT_EQ(out, "c");
  out = "kept";
  ASSERT_FALSE(ReadString(j, "limit", &out, kExact));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(FindMember(j, "X", kFolded), nullptr);  // null is absent
  EXPECT_EQ(FindMember(nlohmann::json::array(), "x", kFolded), nullptr);
}

TEST(MemberTest, KindsAndForms) {
  const auto j = nlohmann::json::parse(
      R"({"big":18446744073709551615,"neg":-1,"frac":1.5,"when":"2024-01-02T03:04:05Z",)"
      R"("bad_when":"yesterday","list":["a","b"],"mixed":["a",1],"price":"1.50","flag":1})");
  int64_t i = 0;
  // The value is 2^64 - 1, stored as unsigned; it is compared with the int64_t maximum before the
  // cast, which would otherwise yield -1.
  EXPECT_EQ(ReadInt(j, "big", &i, kExact).Text(), "bad big");
  EXPECT_EQ(ReadInt(j, "frac", &i, kExact).Text(), "bad frac");
  ASSERT_FALSE(ReadInt(j, "neg", &i, kExact));
  EXPECT_EQ(i, -1);
  uint64_t u = 0;
  // A negative number is refused for an unsigned field instead of wrapping round to UINT64_MAX.
  EXPECT_EQ(ReadInt(j, "neg", &u, kExact).Text(), "bad neg");
  ASSERT_FALSE(ReadInt(j, "big", &u, kExact));
  EXPECT_EQ(u, UINT64_MAX);
  int8_t small = 0;
  // An int literal is stored as signed, while a parsed 128 would be unsigned, so this reaches the
  // signed range check: 128 is one past the int8_t maximum of 127.
  EXPECT_EQ(ReadInt(nlohmann::json{{"n", 128}}, "n", &small, kExact).Text(), "bad n");

  Time t;
  ASSERT_FALSE(ReadTime(j, "when", &t, kExact));
  EXPECT_EQ(t, Time::FromCivil(2024, 1, 2, 3, 4, 5, 0));
  EXPECT_EQ(ReadTime(j, "bad_when", &t, kExact).Text(), "bad bad_when");
  std::vector<std::string> list;
  ASSERT_FALSE(ReadStrings(j, "list", &list, kExact));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // The first element is valid, but it went into a local list that is dropped when the number 1
  // fails.
  EXPECT_EQ(ReadStrings(j, "mixed", &list, kExact).Text(), "bad mixed");
  EXPECT_EQ(list.size(), 2u);  // a failed read changes nothing
  Decimal d;
  ASSERT_FALSE(ReadDecimal(j, "price", &d, kExact));
  EXPECT_EQ(d.String(), "1.5");
  bool b = false;
  // The number 1 is not taken for true.
  EXPECT_EQ(ReadBool(j, "flag", &b, kExact).Text(), "bad flag");
}

}  // namespace
}  // namespace qv::jsonutil
