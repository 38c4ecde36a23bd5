/*
 * Checks the parts of the connector that need no connection: reading and validating its
 * configuration, signing requests and translating interval codes. Signatures and payloads are
 * compared with fixed texts, so a change in encoding or parameter order fails here.
 */
#include "10_exchange/live/binance/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/validation/errors.h"
#include "10_exchange/live/binance/interval_codes.h"
#include "10_exchange/live/binance/signature.h"

namespace qv::binance {
namespace {

using Json = nlohmann::json;

// The input has its members in another order and an extra "url"; the output must be in the
// writer's order, without the extra one and with the addresses unchanged.
TEST(BinanceConfigTest, ReadsValidatesAndWritesBack) {
  Result<Config> c = ConfigFromJSON(Json::parse(R"({"type":"binance","secret":"s","key":"k",
      "url":"https://evil.example"})"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE(c->Validate());
  EXPECT_EQ(c->Type(), "binance");
  EXPECT_EQ(*c->MarshalJSON(), R"({"key":"k","secret":"s","type":"binance"})");
  // Nothing in JSON moves the addresses.
  EXPECT_EQ(c->Options.RESTURL, "https://api.binance.com/api/v3");
  EXPECT_EQ(c->Options.StreamURL, "wss://stream.binance.com:9443/ws");
  EXPECT_EQ(c->Options.APIStreamURL, "wss://ws-api.binance.com:443/ws-api/v3");
  // An object with credentials and an empty one must give the same target.
  EXPECT_EQ(SecretTarget(Json::parse(*c->MarshalJSON())), SecretTarget(Json::object()));

  struct Case {
    const char* json;
    const char* errors;
  };
  // Both inputs parse; the blanks surface only in Validate, which reports them together, as the
  // first case with its two messages shows.
  for (const Case& bad : {Case{R"({})", R"({"key":"cannot be blank","secret":"cannot be blank"})"},
                          Case{R"({"key":"k"})", R"({"secret":"cannot be blank"})"}}) {
    Result<Config> config = ConfigFromJSON(Json::parse(bad.json));
    ASSERT_TRUE(config.has_value());
    Error err = config->Validate();
    const auto* errors = err.As<validation::Errors>();
    ASSERT_NE(errors, nullptr) << err.Text();
    EXPECT_EQ(errors->MarshalJSON(), bad.errors);
  }
  for (const char* bad : {R"({"key":1})", R"({"secret":[]})", R"("k")"}) {
    Result<Config> config = ConfigFromJSON(Json::parse(bad));
    ASSERT_FALSE(config.has_value()) << bad;
    // rfind with position 0 is a starts-with test. The third input is valid JSON but a bare
    // string, so it fails the object check rather than a member's.
    EXPECT_EQ(config.error().Text().rfind("invalid ", 0), 0u) << config.error().Text();
  }
}

// Binance's documented example of a signed request.
// The WebSocket API signs the percent-encoded parameters: a symbol of
// non-ASCII characters, and any reserved character, are signed encoded.
TEST(BinanceSignatureTest, WebSocketPayloadsArePercentEncoded) {
  // Parameters come out sorted by name, and "signature" is left out because it cannot sign itself.
  // A space becomes %20, not "+", while the unreserved "-_.~" stay as they are. The first
  // character of the symbol is three UTF-8 bytes, hence %E5%B8%81.
  EXPECT_EQ(SignedPayload({{"symbol", "\u5e01\u5b89\u4eba\u751fUSDT"},
                           {"apiKey", "k-_.~9"},
                           {"note", "a b&c=d/%+"},
                           {"signature", "left out"}}),
            "apiKey=k-_.~9&note=a%20b%26c%3Dd%2F%25%2B&"
            "symbol=%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9FUSDT");
  EXPECT_EQ(SignedPayload({{"recvWindow", "5000"}, {"timestamp", "1"}}),
            "recvWindow=5000&timestamp=1");
}

TEST(BinanceSignatureTest, MatchesTheDocumentedExample) {
  // The query text is signed exactly as given: symbol stays first, unsorted.
  EXPECT_EQ(Signature("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                      "recvWindow=5000&timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(BinanceIntervalsTest, CodesTranslateBothWays) {
  const std::pair<const char*, const char*> pairs[] = {
      {"1min", "1m"},     {"3mins", "3m"},  {"5mins", "5m"},  {"15mins", "15m"}, {"30mins", "30m"},
      {"1hour", "1h"},    {"2hours", "2h"}, {"4hours", "4h"}, {"6hours", "6h"},  {"8hours", "8h"},
      {"12hours", "12h"}, {"1day", "1d"},   {"3days", "3d"},  {"1week", "1w"},   {"1month", "1M"},
  };
  for (const auto& [keyword, code] : pairs) {
    EXPECT_EQ(*FormatInterval(chartutil::Interval(keyword)), code) << keyword;
    EXPECT_EQ(ParseInterval(code)->String(), keyword) << code;
  }
  // Exact and case-sensitive: "1M" is a month, "1m" a minute.
  for (const char* code : {"1y", "1H", "60m", "", "1min"}) {
    // "60m" lasts as long as "1h" but is no code, and "1min" is the keyword, not the code.
    EXPECT_EQ(ParseInterval(code).error(), chartutil::ErrInvalidInterval) << code;
  }
  // An interval can be known to the system and still have no Binance code.
  EXPECT_EQ(FormatInterval(chartutil::Interval("1year")).error(), chartutil::ErrInvalidInterval);

  std::vector<std::string> offered;
  for (const chartutil::Interval& i : *OfferedIntervals()) offered.push_back(i.String());
  // "4hours" translates both ways above but is not among the offered intervals.
  EXPECT_EQ(offered, (std::vector<std::string>{"1min", "3mins", "5mins", "15mins", "30mins",
                                               "1hour", "2hours", "6hours", "8hours", "12hours",
                                               "1day", "3days", "1week", "1month"}));
}

}  // namespace
}  // namespace qv::binance
