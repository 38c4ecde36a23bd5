#include "10_exchange/live/coinbase/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "02_util/validation/errors.h"
#include "10_exchange/live/coinbase/test_server.h"

namespace qv::coinbase {
namespace {

TEST(CoinbaseConfig, JSONAndValidation) {
  Result<Config> c =
      ConfigFromJSON(nlohmann::json::parse(R"({"type":"coinbase","secret":"c2VjcmV0","key":"k",)"
                                           R"("extra":1})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Key, "k");
  EXPECT_EQ(c->Secret, "c2VjcmV0");
  EXPECT_EQ(c->RESTURL, kRESTURL);
  EXPECT_EQ(c->StreamURL, kStreamURL);
  EXPECT_EQ(c->UserStreamURL, "wss://advanced-trade-ws-user.coinbase.com");
  EXPECT_EQ(*c->MarshalJSON(), R"({"key":"k","secret":"c2VjcmV0","type":"coinbase"})");
  EXPECT_EQ(c->Type(), "coinbase");
  c->Secret = testing::NewKeyPair().secret;
  EXPECT_FALSE(c->Validate());

  EXPECT_EQ(errutil::Code(ConfigFromJSON(nlohmann::json::parse(R"({"key":1})")).error()), 400);

  struct Case {
    const char* json;
    const char* want;  // the validation errors as JSON
  } cases[] = {
      {R"({})", R"({"key":"cannot be blank","secret":"cannot be blank"})"},
      {R"({"key":"k","secret":"not base64!"})", R"({"secret":"must be encoded in Base64"})"},
      {R"({"key":"k","secret":"my key: -----BEGIN EC PRIVATE KEY-----"})",
       R"({"secret":"must be encoded in Base64"})"},
      {R"({"secret":"c2VjcmV0"})",
       R"({"key":"cannot be blank","secret":"could not decode private key"})"},
      // Base64 or PEM text that holds no usable key: the decoder's reason.
      {R"({"key":"k","secret":"c2VjcmV0"})", R"({"secret":"could not decode private key"})"},
      {R"({"key":"k","secret":"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----"})",
       R"j({"secret":"could not parse the EC private key (SEC 1)"})j"},
  };
  for (const Case& tc : cases) {
    Result<Config> bad = ConfigFromJSON(nlohmann::json::parse(tc.json));
    ASSERT_TRUE(bad.has_value());
    Error err = bad->Validate();
    ASSERT_TRUE(err) << tc.json;
    const auto* errs = err.As<validation::Errors>();
    ASSERT_NE(errs, nullptr) << err.Text();
    EXPECT_EQ(errs->MarshalJSON(), tc.want);
  }
}

// The exchange layer answers a failed validation with 400 and these
// errors by field.
TEST(CoinbaseConfig, ValidationRefusesADamagedKey) {
  const testing::KeyPair key = testing::NewKeyPair();
  for (const std::string& secret :
       {testing::Damaged(key.pem), testing::Base64(testing::Damaged(key.pem))}) {
    Config c;
    c.Key = "k";
    c.Secret = secret;
    Error err = c.Validate();
    ASSERT_TRUE(err);
    const auto* errs = err.As<validation::Errors>();
    ASSERT_NE(errs, nullptr) << err.Text();
    EXPECT_EQ(errs->MarshalJSON(),
              R"({"secret":"the EC private key does not match its public key"})");
  }
}

TEST(CoinbaseConfig, SecretMayBeThePEMTextAsCoinbaseHandsItOut) {
  const testing::KeyPair key = testing::NewKeyPair();
  std::string escaped;
  for (char ch : key.pem) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  for (const std::string& secret : {key.pem, escaped, "  " + key.pem + "\n\n", key.secret}) {
    SCOPED_TRACE(secret);
    // As the JSON of a pasted key file reads: the escapes become line breaks
    // or, escaped once more, stay as the two characters.
    Result<Config> c = ConfigFromJSON(nlohmann::json{{"key", "k"}, {"secret", secret}});
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->Validate());
    Result<std::shared_ptr<exchutil::Adapter>> ex = c->Produce({});
    ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  }
}

TEST(CoinbaseConfig, ProduceDecodesTheKeyFirst) {
  Config c;
  c.Key = "k";
  c.Secret = testing::NewKeyPair().secret;
  Result<std::shared_ptr<exchutil::Adapter>> ex = c.Produce({});
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  EXPECT_TRUE((*ex)->Symbols()->empty());  // idle: nothing fetched
  EXPECT_FALSE((*ex)->Close());            // never initialised: returns at once

  // A secret that holds no key: no connector, a 400 the user can act on.
  c.Secret = testing::Base64("no key in here");
  Result<std::shared_ptr<exchutil::Adapter>> bad = c.Produce({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errutil::Code(bad.error()), 400);
  EXPECT_EQ(errutil::Message(bad.error()), "could not decode private key");
}

// The user stream's address is set in code only, so JSON never moves it;
// what code sets is checked as the other stream addresses of the system.
TEST(CoinbaseConfig, UserStreamURLIsAWebSocketAddress) {
  Result<Config> read = ConfigFromJSON(nlohmann::json::parse(
      R"({"key":"k","secret":"c2VjcmV0","user_stream_url":"ws://127.0.0.1:9"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->UserStreamURL, kUserStreamURL);
  EXPECT_EQ(*read->MarshalJSON(), R"({"key":"k","secret":"c2VjcmV0","type":"coinbase"})");

  const std::string secret = testing::NewKeyPair().secret;
  struct Case {
    std::string url;
    const char* want;  // the validation errors as JSON; empty when valid
  } cases[] = {
      {"wss://advanced-trade-ws-user.coinbase.com", ""},
      {"ws://127.0.0.1:8080", ""},
      {"WSS://example.com/user?x=1", ""},
      {"wss://h/" + std::string(2040, 'p'), ""},  // 2,048 bytes
      {"wss://h/" + std::string(2041, 'p'),
       R"({"user_stream_url":"the length must be no more than 2048"})"},
      {"", R"({"user_stream_url":"cannot be blank"})"},
      {"https://advanced-trade-ws-user.coinbase.com",
       R"({"user_stream_url":"must be a ws or wss address"})"},
      {"file:///etc/passwd", R"({"user_stream_url":"must be a ws or wss address"})"},
      {"advanced-trade-ws-user.coinbase.com",
       R"({"user_stream_url":"must be a valid request URI"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url.substr(0, 60));
    Config c;
    c.Key = "k";
    c.Secret = secret;
    c.UserStreamURL = tc.url;
    Error err = c.Validate();
    if (std::string_view(tc.want).empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    const auto* errs = err.As<validation::Errors>();
    ASSERT_NE(errs, nullptr) << err.Text();
    EXPECT_EQ(errs->MarshalJSON(), tc.want);
  }
}

// The key goes to Coinbase's REST address and its two stream hosts, and a
// configuration can name no other.
TEST(CoinbaseConfig, SecretsAlwaysGoToCoinbase) {
  EXPECT_EQ(SecretTarget(nlohmann::json::parse(R"({"key":"a","secret":"b"})")),
            SecretTarget(nlohmann::json::parse(
                R"({"key":"c","url":"https://evil.example","user_stream_url":"wss://evil"})")));
  EXPECT_EQ(SecretTarget({}),
            nlohmann::json({{"http", "https://api.coinbase.com/api/v3/brokerage"},
                            {"ws", "wss://advanced-trade-ws.coinbase.com"},
                            {"ws_user", "wss://advanced-trade-ws-user.coinbase.com"}}));
}

}  // namespace
}  // namespace qv::coinbase
