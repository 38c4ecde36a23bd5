#include "06_records/exchange/scheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "02_util/validation/errors.h"
#include "06_records/exchange/config.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchange/scheme_test_util.h"
#include "10_exchange/live/binance/config.h"
#include "10_exchange/live/coinbase/config.h"
#include "10_exchange/live/custom/config.h"
#include "10_exchange/paper/paper.h"

namespace qv::exchange {
namespace {

TEST(ProducerScheme, ReadsByTypeKeyword) {
  auto s = ReadScheme(R"({"type":"  BiNaNcE ","key":"k","secret":"s","extra":1})");
  EXPECT_EQ(s->Type(), "binance");
  auto* keyed = dynamic_cast<const KeyedConfig*>(s->producer().get());
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(keyed->key, "k");
  EXPECT_EQ(keyed->secret, "s");

  auto placeholder = ReadScheme(R"({"type":"__placeholder__","success":true})");
  EXPECT_EQ(placeholder->Type(), "__placeholder__");

  for (const char* bad : {R"({"type":"kraken"})", R"({"key":"k"})", R"({"type":5})"}) {
    exchange_scheme::ProducerScheme scheme(TestKinds());
    EXPECT_TRUE(scheme.UnmarshalJSON(bad).Is(exchange_scheme::ErrUnknownType)) << bad;
    EXPECT_EQ(scheme.producer(), nullptr);
  }
  exchange_scheme::ProducerScheme scheme(TestKinds());
  Error no_source = scheme.UnmarshalJSON(R"({"type":"paper","cash":{"asset":"USD"}})");
  ASSERT_TRUE(no_source);
  EXPECT_NE(no_source.Text().find("end of input"), std::string::npos) << no_source.Text();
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
  EXPECT_EQ(s->build_info().Name, "old");

  std::string text = *s->Value();
  nlohmann::ordered_json info;
  buildinfo::to_json(info, buildinfo::Info());
  const std::string sorted_info = nlohmann::json::parse(info.dump()).dump();
  EXPECT_EQ(text, R"({"build_info":)" + sorted_info +
                      R"(,"cash":{"asset":"USD","quantity":"5"},)"
                      R"("source":{"key":"k","secret":"s","type":"coinbase"},"type":"paper"})");

  // The database pair: only BLOBs are read back.
  exchange_scheme::ProducerScheme scanned(TestKinds());
  EXPECT_TRUE(scanned.Scan(sqlutil::Value::Kind::kText, text)
                  .Is(exchange_scheme::ErrInvalidSchemeDataType));
  ASSERT_FALSE(scanned.Scan(sqlutil::Value::Kind::kBlob, text));
  EXPECT_EQ(*scanned.Value(), text);
  EXPECT_EQ(scanned.build_info(), buildinfo::Info());
}

// The table below the stores names no connector: a stored "binance" or
// "paper" scheme reads only once the exchange layer has added its kinds, and
// then every kind reads, "paper" with its source.
TEST(ProducerKinds, ConnectorsAreAddedAbove) {
  const std::vector<std::string> stored = {
      R"({"type":"binance","key":"k","secret":"s"})",
      R"({"type":"coinbase","key":"k","secret":"s"})",
      R"({"type":"custom","url":{"http":"https://x.example/api","ws":"wss://x.example/ws"}})",
      R"({"type":"paper","cash":{"asset":"USD","quantity":"5"},)"
      R"("source":{"type":"binance","key":"k","secret":"s"}})",
  };
  auto plain = std::make_shared<const exchange_scheme::ProducerKinds>();
  auto full = std::shared_ptr<const exchange_scheme::ProducerKinds>(ConnectorKinds());
  for (const std::string& text : stored) {
    exchange_scheme::ProducerScheme below(plain);
    EXPECT_TRUE(below.UnmarshalJSON(text).Is(exchange_scheme::ErrUnknownType)) << text;
    exchange_scheme::ProducerScheme above(full);
    EXPECT_FALSE(above.UnmarshalJSON(text)) << text;
  }
  exchange_scheme::ProducerScheme placeholder(plain);
  EXPECT_FALSE(placeholder.UnmarshalJSON(R"({"type":"__placeholder__"})"));

  // A "paper" source the table does not know fails as before.
  exchange_scheme::ProducerScheme orphan(full);
  EXPECT_TRUE(orphan
                  .UnmarshalJSON(R"({"type":"paper","cash":{"asset":"USD","quantity":"5"},)"
                                 R"("source":{"type":"nope"}})")
                  .Is(exchange_scheme::ErrUnknownType));
}

// The kinds every store reader gets, with the real custom connector's
// configuration.
TEST(ProducerScheme, CustomIsBuiltIn) {
  auto kinds = std::shared_ptr<const exchange_scheme::ProducerKinds>(ConnectorKinds());
  auto read = [&](std::string_view text) {
    auto s = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    EXPECT_FALSE(s->UnmarshalJSON(text)) << text;
    return s;
  };
  auto stored = read(R"({"type":"Custom","url":{"http":"https://x.example/api",)"
                     R"("ws":"wss://x.example/ws"},"key":"k","secret":"s"})");
  auto* custom = dynamic_cast<const custom::Config*>(stored->producer().get());
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->URL.ws, "wss://x.example/ws");
  EXPECT_EQ(custom->Secret, "s");
  EXPECT_FALSE(stored->Validate());

  auto clean = stored->WithoutSecrets();
  ASSERT_TRUE(clean.has_value());
  auto j = SchemeJSON(**clean);
  j.erase("build_info");
  EXPECT_EQ(j.dump(), R"({"type":"custom","url":{"http":"https://x.example/api",)"
                      R"("ws":"wss://x.example/ws"}})");

  struct Case {
    const char* name;
    const char* update;
    const char* want_key;
    const char* want_secret;
  };
  const Case cases[] = {
      {"same addresses",
       R"({"type":"custom","url":{"http":"https://x.example/api",)"
       R"("ws":"wss://x.example/ws"}})",
       "k", "s"},
      {"new key only",
       R"({"type":"custom","url":{"http":"https://x.example/api",)"
       R"("ws":"wss://x.example/ws"},"key":"k2"})",
       "k2", "s"},
      {"other REST address",
       R"({"type":"custom","url":{"http":"https://evil.example/api",)"
       R"("ws":"wss://x.example/ws"}})",
       "", ""},
      {"other stream address",
       R"({"type":"custom","url":{"http":"https://x.example/api",)"
       R"("ws":"wss://evil.example/ws"}})",
       "", ""},
      {"stream dropped", R"({"type":"custom","url":{"http":"https://x.example/api"}})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filled = read(c.update)->WithSecretsOf(*stored);
    ASSERT_TRUE(filled.has_value()) << filled.error().Text();
    auto* got = dynamic_cast<const custom::Config*>((*filled)->producer().get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Key, c.want_key);
    EXPECT_EQ(got->Secret, c.want_secret);
  }
}

// Over-long fields are field errors at their keys, as other bad values;
// fields at the bound pass.
TEST(ProducerScheme, FieldsHaveUpperBounds) {
  auto kinds = std::shared_ptr<const exchange_scheme::ProducerKinds>(ConnectorKinds());
  const std::string key(512, 'k'), secret(4096, 'A'), url = "https://x/" + std::string(2038, 'p');
  auto scheme = [](const nlohmann::json& j) { return j.dump(); };
  struct Case {
    std::string text;
    nlohmann::json errors;  // null: valid
  };
  const Case cases[] = {
      {scheme({{"type", "binance"}, {"key", key}, {"secret", secret}}), nullptr},
      {scheme({{"type", "binance"}, {"key", key + "k"}, {"secret", secret + "A"}}),
       {{"key", "the length must be no more than 512"},
        {"secret", "the length must be no more than 4096"}}},
      // A secret within its bound is decoded too: 4,096 "A"s are no key.
      {scheme({{"type", "coinbase"}, {"key", key + "k"}, {"secret", secret}}),
       {{"key", "the length must be no more than 512"},
        {"secret", "could not decode private key"}}},
      {scheme({{"type", "coinbase"}, {"key", "k"}, {"secret", secret + "AAAA"}}),
       {{"secret", "the length must be no more than 4096"}}},
      {scheme({{"type", "custom"}, {"url", {{"http", url}, {"ws", "wss://x/y"}}}}), nullptr},
      {scheme({{"type", "custom"},
               {"url", {{"http", url + "p"}, {"ws", "wss://x/" + std::string(2048, 'p')}}},
               {"key", key + "k"},
               {"secret", secret + "A"}}),
       {{"url",
         {{"http", "the length must be no more than 2048"},
          {"ws", "the length must be no more than 2048"}}},
        {"key", "the length must be no more than 512"},
        {"secret", "the length must be no more than 4096"}}},
      {scheme({{"type", "paper"},
               {"cash", {{"asset", "USDT"}, {"quantity", "1"}}},
               {"source", {{"type", "binance"}, {"key", key + "k"}, {"secret", "s"}}}}),
       {{"key", "the length must be no more than 512"}}},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    ASSERT_FALSE(s->UnmarshalJSON(c.text)) << c.text.substr(0, 80);
    Error err = s->Validate();
    const auto* errors = err.As<validation::Errors>();
    nlohmann::json got = errors ? errors->JSON() : err ? nlohmann::json(err.Text()) : nullptr;
    EXPECT_EQ(got, c.errors) << c.text.substr(0, 80);
  }
}

// The real Binance configuration: its addresses are the program's, so
// stored credentials always follow an update that leaves them empty.
TEST(ProducerScheme, BinanceIsBuiltIn) {
  auto kinds = std::shared_ptr<const exchange_scheme::ProducerKinds>(ConnectorKinds());
  auto read = [&](std::string_view text) {
    auto s = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    EXPECT_FALSE(s->UnmarshalJSON(text)) << text;
    return s;
  };
  auto stored = read(R"({"type":" BINANCE ","key":"k","secret":"s"})");
  auto* binance = dynamic_cast<const binance::Config*>(stored->producer().get());
  ASSERT_NE(binance, nullptr);
  EXPECT_EQ(binance->Key, "k");
  EXPECT_FALSE(stored->Validate());

  auto clean = stored->WithoutSecrets();
  ASSERT_TRUE(clean.has_value());
  auto j = SchemeJSON(**clean);
  j.erase("build_info");
  EXPECT_EQ(j.dump(), R"({"key":"","secret":"","type":"binance"})");
  EXPECT_TRUE((*clean)->Validate());  // both are required

  struct Case {
    const char* update;
    const char* want_key;
    const char* want_secret;
  };
  for (const Case& c : {Case{R"({"type":"binance"})", "k", "s"},
                        Case{R"({"type":"binance","key":"k2"})", "k2", "s"},
                        Case{R"({"type":"binance","key":"k2","secret":"s2"})", "k2", "s2"}}) {
    SCOPED_TRACE(c.update);
    auto filled = read(c.update)->WithSecretsOf(*stored);
    ASSERT_TRUE(filled.has_value()) << filled.error().Text();
    auto* got = dynamic_cast<const binance::Config*>((*filled)->producer().get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Key, c.want_key);
    EXPECT_EQ(got->Secret, c.want_secret);
  }
}

// The real Coinbase configuration: its secrets are hidden from answers and
// carried over to an update, including in a paper exchange's source.
TEST(ProducerScheme, CoinbaseIsBuiltIn) {
  // Base64 of a P-256 key's PEM text made for this test: validation decodes it.
  const std::string secret =
      "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUVudTFVbC9CYjQwZEhHRTVDOXR2c211dHA2bDY0"
      "WmUwQXZ4ODVxaG1USDFvQW9HQ0NxR1NNNDkKQXdFSG9VUURRZ0FFZmxzR1JnZXJ6RVpaeThZYVJqcXpKbFdvc3AzK2dx"
      "TE1oVGNzV0JscWhwRUZiRkdCZzZ1QQpTSFIzZmpLajlvLzVXN3I1Y3JWcGk2dTRPK3BNSERJUVBnPT0KLS0tLS1FTkQg"
      "RUMgUFJJVkFURSBLRVktLS0tLQo=";
  auto kinds = std::shared_ptr<const exchange_scheme::ProducerKinds>(ConnectorKinds());
  auto read = [&](std::string_view text) {
    auto s = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    EXPECT_FALSE(s->UnmarshalJSON(text)) << text;
    return s;
  };
  auto stored =
      read(R"({"type":"COINBASE","key":"organizations/o/apiKeys/k","secret":")" + secret + R"("})");
  auto* coinbase = dynamic_cast<const coinbase::Config*>(stored->producer().get());
  ASSERT_NE(coinbase, nullptr);
  EXPECT_EQ(coinbase->Key, "organizations/o/apiKeys/k");
  EXPECT_EQ(coinbase->RESTURL, coinbase::kRESTURL);  // JSON cannot move it
  EXPECT_FALSE(stored->Validate());

  auto clean = stored->WithoutSecrets();
  ASSERT_TRUE(clean.has_value());
  auto j = SchemeJSON(**clean);
  j.erase("build_info");
  EXPECT_EQ(j.dump(), R"({"key":"","secret":"","type":"coinbase"})");
  // An update that leaves both empty keeps them; a new key keeps the secret.
  for (auto [update, want_key] : {std::pair{R"({"type":"coinbase"})", "organizations/o/apiKeys/k"},
                                  {R"({"type":"coinbase","key":"k2"})", "k2"}}) {
    auto filled = read(update)->WithSecretsOf(*stored);
    ASSERT_TRUE(filled.has_value());
    auto* got = dynamic_cast<const coinbase::Config*>((*filled)->producer().get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Key, want_key);
    EXPECT_EQ(got->Secret, secret);
    EXPECT_FALSE((*filled)->Validate());
  }
  auto paper = read(R"({"type":"paper","cash":{"asset":"USDC","quantity":"1"},)"
                    R"("source":{"type":"coinbase","key":"k","secret":"c2s="}})");
  auto paper_update = read(R"({"type":"paper","cash":{"asset":"USDC","quantity":"2"},)"
                           R"("source":{"type":"coinbase","key":"","secret":""}})");
  auto filled = paper_update->WithSecretsOf(*paper);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(SchemeJSON(**filled)["source"]["secret"], "c2s=");
}

}  // namespace
}  // namespace qv::exchange
