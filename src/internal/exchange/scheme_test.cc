/*
 * Tests how ProducerScheme picks a producer configuration by the "type" keyword of its JSON, and
 * how it writes that configuration back. The cases cover refused input, which must leave no
 * producer behind, and the round trip through Value and Scan.
 */
#include "internal/exchange/scheme.h"

#include <gtest/gtest.h>

#include "internal/exchange/config.h"
#include "internal/exchange/paper/paper.h"
#include "internal/exchange/scheme_test_util.h"

namespace qv::exchange {
namespace {

TEST(ProducerScheme, ReadsByTypeKeyword) {
  // The keyword is trimmed and lower-cased before the lookup, and the unknown "extra" field is
  // ignored.
  auto s = ReadScheme(R"({"type":"  BiNaNcE ","key":"k","secret":"s","extra":1})");
  EXPECT_EQ(s->Type(), "binance");
  auto* keyed = dynamic_cast<const KeyedConfig*>(s->producer().get());
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(keyed->key, "k");
  EXPECT_EQ(keyed->secret, "s");

  auto placeholder = ReadScheme(R"({"type":"__placeholder__","success":true})");
  EXPECT_EQ(placeholder->Type(), "__placeholder__");

  // An unknown, a missing and a non-string type must all end in the same error.
  for (const char* bad : {R"({"type":"kraken"})", R"({"key":"k"})", R"({"type":5})"}) {
    ProducerScheme scheme(TestKinds());
    EXPECT_TRUE(scheme.UnmarshalJSON(bad).Is(ErrUnknownType)) << bad;
    EXPECT_EQ(scheme.producer(), nullptr);
  }
  // One scheme takes all the failing inputs that follow, so the last check shows that none of them
  // left a producer.
  ProducerScheme scheme(TestKinds());
  Error no_source = scheme.UnmarshalJSON(R"({"type":"paper","cash":{"asset":"USD"}})");
  ASSERT_TRUE(no_source);
  EXPECT_NE(no_source.Text().find("end of input"), std::string::npos) << no_source.Text();
  // An Error converts to true when it holds a failure, so EXPECT_TRUE here means that the input
  // was refused.
  EXPECT_TRUE(scheme.UnmarshalJSON(R"({"type":"binance","build_info":{"version":"x.y"}})"));
  EXPECT_TRUE(scheme.UnmarshalJSON("[1]"));
  EXPECT_TRUE(scheme.UnmarshalJSON("{"));
  // A broken scheme does not echo its credentials.
  Error broken = scheme.UnmarshalJSON(R"({"type":"binance","secret":"s3cr3t)");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.Text().find("s3cr3t"), std::string::npos) << broken.Text();
  EXPECT_EQ(scheme.producer(), nullptr);
}

TEST(ProducerScheme, WritesSortedWithTheRunningBuild) {
  auto s = ReadScheme(R"({"type":"paper","cash":{"quantity":"5","asset":"USD"},
      "build_info":{"env":"prod","name":"old","version":"0.0.1"},
      "source":{"type":"coinbase","secret":"s","key":"k"}})");
  auto* paper = dynamic_cast<const paper::Config*>(s->producer().get());
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(paper->source->Type(), "coinbase");
  // Reading keeps the build info found in the text; the running build's info replaces it only on
  // writing.
  EXPECT_EQ(s->build_info().Name, "old");

  std::string text = *s->Value();
  nlohmann::ordered_json info;
  buildinfo::to_json(info, buildinfo::Info());
  // nlohmann::json keeps object keys sorted while ordered_json keeps insertion order, so parsing
  // the dump again yields the sorted form the output must have.
  const std::string sorted_info = nlohmann::json::parse(info.dump()).dump();
  EXPECT_EQ(text, R"({"build_info":)" + sorted_info +
                      R"(,"cash":{"asset":"USD","quantity":"5"},)"
                      R"("source":{"key":"k","secret":"s","type":"coinbase"},"type":"paper"})");

  // The database pair: only BLOBs are read back.
  ProducerScheme scanned(TestKinds());
  EXPECT_TRUE(scanned.Scan(sqlutil::Value::Kind::kText, text).Is(ErrInvalidSchemeDataType));
  ASSERT_FALSE(scanned.Scan(sqlutil::Value::Kind::kBlob, text));
  // Writing what was just read must give the same bytes, so the sorted form is stable.
  EXPECT_EQ(*scanned.Value(), text);
  EXPECT_EQ(scanned.build_info(), buildinfo::Info());
}

}  // namespace
}  // namespace qv::exchange
