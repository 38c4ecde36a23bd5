/*
 * Table tests that run each input through the two canonicalizing functions and compare the result
 * with the wanted text, or with nothing for a refused input.
 */
#include "internal/db/marketdb/market_keys.h"

#include <gtest/gtest.h>

namespace qv::marketdb {
namespace {

// The refused inputs each break one rule: "BTC__USDT" has a second separator, "BTC_" has nothing
// after it, and "BTC USDT" has a blank that trimming cannot reach.
TEST(MarketKeysTest, CanonicalSymbol) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {" BTC_USDT ", "BTC_USDT"},   {"ETH/BTC", "ETH_BTC"},       {"BTC", "BTC"},
      {"1INCH_USDT", "1INCH_USDT"}, {"BTC.B_USDT", "BTC.B_USDT"}, {"btc_usdt", std::nullopt},
      {"BTC-USDT", std::nullopt},   {"BTC_USDT_X", std::nullopt}, {"BTC__USDT", std::nullopt},
      {"_USDT", std::nullopt},      {"BTC_", std::nullopt},       {"BTC USDT", std::nullopt},
      {"BTC_USDT/X", std::nullopt}, {"", std::nullopt},           {"  ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalSymbol(c.text), c.want) << c.text;
}

// "1mins" and "1days" are short enough but not in the table; "12hoursx" has 8 characters and is
// refused by length alone.
TEST(MarketKeysTest, CanonicalInterval) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  } cases[] = {
      {" 4Hour ", "4hours"},      {"3DAY", "3days"},       {"1Min", "1min"},
      {"12hours", "12hours"},     {"1year", "1year"},      {"1month", "1month"},
      {"1week", "1week"},         {"30min", "30mins"},     {"1mins", std::nullopt},
      {"2h", std::nullopt},       {"1days", std::nullopt}, {"", std::nullopt},
      {"12hoursx", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalInterval(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv::marketdb
