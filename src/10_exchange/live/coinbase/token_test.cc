#include "10_exchange/live/coinbase/token.h"

#include <gtest/gtest.h>

#include <set>

#include "10_exchange/live/coinbase/test_server.h"

namespace qv::coinbase {
namespace {

constexpr char kKeyName[] = "organizations/org-1/apiKeys/key-1";

// The PEM text with every line break written as the two characters "\n".
std::string Escaped(std::string pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(Base64Decode, IsStandardAndStrict) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v YmFy", nullptr},  // no blanks
      {"Zm9vYg", nullptr},     // padding is required
      {"Zm9v-_==", nullptr},   // not the URL alphabet
      {"Zg==Zm9v", nullptr},   // nothing after padding
      {"Z===", nullptr},
      {"Zm=v", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Base64Decode(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_NE(got.error().Text().find("illegal base64 data at input byte"), std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(DecodeSecret, TakesSec1PemWithRealOrEscapedLineBreaks) {
  testing::KeyPair key = testing::NewKeyPair();
  ASSERT_NE(key.pem.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  for (const std::string& secret :
       {key.secret, testing::Base64(Escaped(key.pem)),
        // Text before the first block is skipped, as is its type.
        testing::Base64("key for the bot\n" + key.pem),
        // The PEM text as Coinbase hands it out, pasted as it is.
        key.pem, Escaped(key.pem), "\n  " + key.pem + " \r\n", " \t" + Escaped(key.pem) + "\n",
        // Base64 of any accepted PEM text reads as that text does.
        testing::Base64("\n  " + key.pem + " \r\n"), testing::Base64(" \t" + Escaped(key.pem))}) {
    Result<std::shared_ptr<const PrivateKey>> decoded = DecodeSecret(secret);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    // The decoded key signs what the pair's public key verifies.
    Result<std::string> token = GenerateJWT(**decoded, kKeyName, "", "", "", Now());
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(testing::ParseToken(*token, key).signature_ok);
  }
}

TEST(DecodeSecret, RefusesWhatIsNoSec1P256Key) {
  const testing::KeyPair pkcs8 = testing::NewKeyPair(true);
  const testing::KeyPair p384 = testing::NewKeyPair(false, "P-384");
  const testing::KeyPair good = testing::NewKeyPair();
  ASSERT_TRUE(DecodeSecret(good.pem).has_value());
  struct Case {
    const char* name;
    std::string secret;
    std::string want;  // a part of the error's text
  } cases[] = {
      {"not Base64", "bm90IGEga2V5!", "illegal base64 data at input byte 12"},
      {"no PEM block", testing::Base64("just some text\n"), "could not decode private key"},
      {"PKCS #8", pkcs8.secret, "could not parse the EC private key"},
      {"garbage in a block",
       testing::Base64("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"),
       "could not parse the EC private key"},
      {"another curve", p384.secret, "not on the P-256 curve"},
      // PEM text taken as it is: its faults are the key's, not Base64's.
      {"PEM text of PKCS #8", pkcs8.pem, "could not parse the EC private key"},
      {"PEM text of another curve", p384.pem, "not on the P-256 curve"},
      {"PEM text without its end", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n",
       "could not decode private key"},
      {"a key inside other text", "my key: " + Escaped(p384.pem),
       "illegal base64 data at input byte"},
      // Every request it signed would be refused.
      {"damaged private part", testing::Damaged(good.pem), "does not match its public key"},
      {"damaged private part, Base64", testing::Base64(testing::Damaged(good.pem)),
       "does not match its public key"},
      {"damaged private part, escaped", Escaped(testing::Damaged(good.pem)),
       "does not match its public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const PrivateKey>> got = DecodeSecret(c.secret);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_TRUE(DecodePrivateKey("nothing").error().Is(ErrNoPEMBlock));
}

TEST(GenerateJWT, ClaimsAndSignatureHoldForAnIndependentVerifier) {
  testing::KeyPair key = testing::NewKeyPair();
  auto decoded = DecodeSecret(key.secret);
  ASSERT_TRUE(decoded.has_value());
  const Time now = Time::FromUnix(1708342860, 750000000);  // .75 s is cut off

  Result<std::string> rest = GenerateJWT(**decoded, kKeyName, "GET",
                                         "api.coinbase.com/api/v3/brokerage", "/accounts", now);
  ASSERT_TRUE(rest.has_value());
  testing::Token t = testing::ParseToken(*rest, key);
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_TRUE(t.signature_ok);
  EXPECT_EQ(t.header.dump(), nlohmann::json({{"alg", "ES256"},
                                             {"kid", kKeyName},
                                             {"nonce", t.header.value("nonce", "")},
                                             {"typ", "JWT"}})
                                 .dump());
  // Today's claims: issuer "cdp", 120 s of life, no audience.
  EXPECT_EQ(t.claims, nlohmann::json({{"sub", kKeyName},
                                      {"iss", "cdp"},
                                      {"nbf", 1708342860},
                                      {"exp", 1708342980},
                                      {"uri", "GET api.coinbase.com/api/v3/brokerage/accounts"}}));
  EXPECT_FALSE(t.claims.contains("iat"));
  EXPECT_FALSE(t.claims.contains("jti"));

  // A stream token names no uri; so does any token missing one of its parts.
  std::set<std::string> nonces{t.header.value("nonce", "")};
  for (auto [method, path] : {std::pair{"", ""}, std::pair{"GET", ""}}) {
    Result<std::string> stream = GenerateJWT(**decoded, kKeyName, method, "host/base", path, now);
    ASSERT_TRUE(stream.has_value());
    testing::Token s = testing::ParseToken(*stream, key);
    EXPECT_TRUE(s.signature_ok);
    EXPECT_FALSE(s.claims.contains("uri"));
    EXPECT_EQ(s.claims["iss"], "cdp");
    EXPECT_EQ(s.claims["exp"].get<int64_t>() - s.claims["nbf"].get<int64_t>(), 120);
    const std::string nonce = s.header.value("nonce", "");
    EXPECT_EQ(nonce.size(), 32u) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);  // fresh every time

  // Another key's public half does not verify it.
  EXPECT_FALSE(testing::ParseToken(*rest, testing::NewKeyPair()).signature_ok);
}

}  // namespace
}  // namespace qv::coinbase
