/*
 * Checks how decimals travel through nlohmann documents: written as canonical strings, then read
 * back from strings and numbers. Reading is tried directly with DecimalFromJSON, which returns an
 * error value, and through get<Decimal>(), which throws instead. Plain and ordered documents share
 * the same templates, so both are exercised.
 */
#include "01_vocab/base/decimal_json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DecimalJSONTest, WritesCanonicalString) {
  nlohmann::json j = Decimal::MustParse("1.500");
  EXPECT_EQ(j.dump(), "\"1.5\"");
  nlohmann::ordered_json o = {{"price", Decimal::MustParse("-1e3")}};
  EXPECT_EQ(o.dump(), "{\"price\":\"-1000\"}");
}

TEST(DecimalJSONTest, ReadsStringsAndNumbers) {
  // 18446744073709551615 is above the int64_t maximum, so it goes through the unsigned branch's
  // text path; 42 and -9223372036854775808 convert directly.
  const std::pair<const char*, const char*> cases[] = {
      {R"("43125.67")", "43125.67"},
      {R"("1.5e-3")", "0.0015"},
      // Beyond 128 bits, within Parse's bounds.
      {R"("1234567890123456789012345678901234567890")", "1234567890123456789012345678901234567890"},
      {"42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"-2.5", "-2.5"},
  };
  for (const auto& [doc, want] : cases) {
    const nlohmann::json j = nlohmann::json::parse(doc);
    Result<Decimal> d = DecimalFromJSON(j);
    ASSERT_TRUE(d) << doc << ": " << d.error().Text();
    EXPECT_EQ(d->String(), want) << doc;
    EXPECT_EQ(j.get<Decimal>().String(), want) << doc;
    EXPECT_EQ(DecimalFromJSON(nlohmann::ordered_json::parse(doc))->String(), want) << doc;
  }
}

TEST(DecimalJSONTest, RefusesOtherValues) {
  for (const char* doc : {"null", "true", "[]", "{}", "[\"1\"]"}) {
    Result<Decimal> d = DecimalFromJSON(nlohmann::json::parse(doc));
    ASSERT_FALSE(d) << doc;
    EXPECT_EQ(d.error().Text(), "decimal must be a string or a number") << doc;
  }
  Result<Decimal> bad = DecimalFromJSON(nlohmann::json("1,5"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "can't convert \"1,5\" to decimal");
  // Texts and numbers far outside what money needs, floating numbers too.
  for (const char* doc : {R"("1e99999")", "1e300", "-1e-300", "1e40", R"("1e40")"}) {
    Result<Decimal> d = DecimalFromJSON(nlohmann::json::parse(doc));
    ASSERT_FALSE(d) << doc;
    EXPECT_NE(d.error().Text().find("out of range"), std::string::npos) << d.error().Text();
  }
  // The nlohmann hook reports through nlohmann's own exception.
  EXPECT_THROW(nlohmann::json("abc").get<Decimal>(), nlohmann::json::type_error);
}

TEST(DecimalJSONTest, RoundTripsThroughRecords) {
  const Decimal values[] = {Decimal::MustParse("0.00012345"), Decimal::MustParse("-7"),
                            Decimal::MustParse("1e-40"),
                            Decimal::MustParse("9876543210987654321098765432109876543210.9876")};
  for (const Decimal& v : values) {
    // The last value has a 44-digit coefficient. It survives the dump and parse because it is
    // written as a string; as a bare number it would be read as a double and lose digits.
    const nlohmann::json j = nlohmann::json::parse(nlohmann::json(v).dump());
    EXPECT_EQ(j.get<Decimal>(), v) << j.dump();
  }
}

}  // namespace
}  // namespace qv
