/*
 * Tests the reading of entries and the preparation of orders, each mostly from tables of cases.
 * The reading tests patch one valid entry, so a case states only what differs from it, and they
 * tell an entry that is skipped from one that is an error. The order tests derive several rule
 * sets from a common one, so that a case mostly meets the rounding or check it is named after.
 */
#include "10_exchange/live/binance/trading_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::binance {
namespace {

using Json = nlohmann::json;

Decimal Dec(std::string_view text) { return Decimal::MustParse(text); }

// The patch follows JSON merge patch: objects are merged by member, arrays are replaced whole and
// null removes the member. A case that gives "filters" therefore drops all four filters below, and
// one that gives "permissions" drops "SPOT" unless it repeats it.
Json Entry(std::string_view changes) {
  Json e = Json::parse(R"({"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT",
      "baseAssetPrecision":8,"quoteAssetPrecision":6,"isSpotTradingAllowed":true,
      "orderTypes":["LIMIT","LIMIT_MAKER"],"permissions":["SPOT"],"filters":[
        {"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"1000000","tickSize":"0.01"},
        {"filterType":"LOT_SIZE","minQty":"0.00001","maxQty":"9000","stepSize":"0.00001"},
        {"filterType":"MAX_NUM_ORDERS","maxNumOrders":200},
        {"filterType":"MIN_NOTIONAL","minNotional":"10"}]})");
  e.merge_patch(Json::parse(changes));
  return e;
}

TEST(TradingRulesTest, EntriesAreKeptOnlyWhenTradedAsLimitSpot) {
  Result<std::optional<ListedSymbol>> kept = ReadListedSymbol(Entry("{}"));
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->raw, "BTCUSDT");
  EXPECT_EQ((*kept)->symbol, asset::Symbol("BTC", "USDT"));
  // The whole struct is compared, so this also shows that "MAX_NUM_ORDERS" changes nothing and
  // that the maximum notional stays zero. The two precisions differ, so swapping them would fail.
  EXPECT_EQ((*kept)->rules, (TradingRules{.base_precision = 8,
                                          .quote_precision = 6,
                                          .price = {Dec("0.01"), Dec("1000000"), Dec("0.01")},
                                          .quantity = {Dec("0.00001"), Dec("9000"), Dec("0.00001")},
                                          .min_notional = Dec("10")}));

  // Each of these is well formed but not traded, so the outer result must hold a value and the
  // inner optional must be empty. The null case removes "isSpotTradingAllowed" and so tests a
  // missing flag.
  for (const char* skipped :
       {R"({"orderTypes":["LIMIT","MARKET"]})", R"({"permissions":["MARGIN"]})",
        R"({"isSpotTradingAllowed":false})", R"({"isSpotTradingAllowed":null})",
        R"({"orderTypes":["limit","limit_maker"]})",
        // Assets the system cannot name.
        R"({"baseAsset":"bt c"})", R"({"baseAsset":""})"}) {
    Result<std::optional<ListedSymbol>> got = ReadListedSymbol(Entry(skipped));
    ASSERT_TRUE(got.has_value()) << skipped << ": " << got.error().Text();
    EXPECT_FALSE(got->has_value()) << skipped;
  }

  // Today's shapes: an account needs one permission of every set, so spot
  // needs "SPOT" in each; the order value's bounds come from "NOTIONAL".
  struct Today {
    const char* changes;
    bool kept;
    // Parsed only when the entry is kept, so the skipped cases leave it empty.
    const char* min_notional;
    const char* max_notional = "0";
  };
  // An empty "permissions" clears the base entry's "SPOT", so that the sets alone decide. The
  // cases without it keep that "SPOT" and are about the "NOTIONAL" filter. The minimum of 10 comes
  // from the base entry's "MIN_NOTIONAL".
  for (const Today& c : {
           Today{R"({"permissions":[],"permissionSets":[["SPOT","MARGIN"]]})", true, "10"},
           Today{R"({"permissions":[],"permissionSets":[["MARGIN"],["TRD_GRP_002","SPOT"]]})",
                 false, ""},
           Today{
               R"({"permissions":[],"permissionSets":[["SPOT","MARGIN"],["TRD_GRP_002","SPOT"]]})",
               true, "10"},
           Today{R"({"permissions":[],"permissionSets":[["MARGIN"],["LEVERAGED"]]})", false, ""},
           Today{R"({"permissions":[],"permissionSets":[]})", false, ""},
           Today{R"({"permissions":["SPOT"],"permissionSets":[["MARGIN"]]})", true, "10"},
           Today{R"({"permissionSets":[["SPOT"]],"filters":[{"filterType":"NOTIONAL",)"
                 R"("minNotional":"5.5","applyMinToMarket":false,"maxNotional":"9000000",)"
                 R"("applyMaxToMarket":false}]})",
                 true, "5.5", "9000000"},
           Today{R"({"permissionSets":[["SPOT"]],"filters":[{"filterType":"NOTIONAL",)"
                 R"("minNotional":"1","applyMinToMarket":true}]})",
                 true, "1"},
       }) {
    SCOPED_TRACE(c.changes);
    Result<std::optional<ListedSymbol>> got = ReadListedSymbol(Entry(c.changes));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Stops the case on a mismatch, so the inner optional is not read when it is empty.
    ASSERT_EQ(got->has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ((*got)->rules.min_notional, Dec(c.min_notional));
      EXPECT_EQ((*got)->rules.max_notional, Dec(c.max_notional));
    }
  }

  // What no filter gives stays zero.
  Result<std::optional<ListedSymbol>> bare =
      ReadListedSymbol(Entry(R"({"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.5"}]})"));
  // The patch leaves a single filter, which gives only a tick size; the other bounds have nothing
  // to come from.
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->rules.price, (Bounds{.min = {}, .max = {}, .step = Dec("0.5")}));
  EXPECT_TRUE((*bare)->rules.min_notional.IsZero());
  EXPECT_EQ((*bare)->rules.quantity, Bounds{});

  // These must fail as errors, not be skipped. The base entry's "permissions" still hold "SPOT" in
  // the "permissionSets" cases, so a good older member does not excuse a malformed newer one.
  for (const char* bad : {R"({"filters":[{"filterType":"LOT_SIZE","minQty":"abc"}]})",
                          R"({"filters":[{"filterType":"MIN_NOTIONAL","minNotional":true}]})",
                          R"({"filters":{"filterType":"LOT_SIZE"}})", R"({"orderTypes":"LIMIT"})",
                          R"({"baseAssetPrecision":"8"})", R"({"permissionSets":["SPOT"]})",
                          R"({"permissionSets":[[1]]})",
                          R"({"filters":[{"filterType":"NOTIONAL","minNotional":[]}]})",
                          R"({"filters":[{"filterType":"NOTIONAL","maxNotional":true}]})"}) {
    EXPECT_FALSE(ReadListedSymbol(Entry(bad)).has_value()) << bad;
  }
}

TEST(TradingRulesTest, OrdersAreRoundedAndChecked) {
  // Eight places are finer than both steps, so with these rules only the steps round. The minimum
  // quantity is ten steps, which lets a quantity be rounded and still be too low.
  const TradingRules rules{.base_precision = 8,
                           .quote_precision = 8,
                           .price = {Dec("1"), Dec("1000"), Dec("0.05")},
                           .quantity = {Dec("0.01"), Dec("100"), Dec("0.001")},
                           .min_notional = Dec("5")};
  struct Case {
    const char* name;
    TradingRules rules;
    const char* side;
    const char* price;
    const char* quantity;
    const char* want_price;     // or the error's text
    const char* want_quantity;  // empty for an error
  };
  // Two places are coarser than the step of 0.001, which makes the second rounding visible:
  // 0.123456 becomes 0.123, then 0.12.
  TradingRules precise = rules;
  precise.base_precision = 2;
  TradingRules no_max = rules;
  no_max.price.max = Decimal();
  no_max.quantity.max = Decimal();
  TradingRules no_notional = rules;
  no_notional.min_notional = Decimal();
  // Steps and bounds are all zero, so only the precisions act: 100.04 becomes 100 at one place and
  // 0.1234 becomes 0.123 at three.
  TradingRules no_steps{.base_precision = 3, .quote_precision = 1};
  // Built on the rules without steps or bounds, so that only the notional value can refuse an
  // order. Eight places keep a quantity such as 10.001 intact.
  TradingRules notional = no_steps;
  notional.base_precision = 8;
  notional.min_notional = Dec("5");
  // An order of 10 times 0.5 is worth exactly 5: it passes a minimum of 5 and fails this one.
  TradingRules notional_higher = notional;
  notional_higher.min_notional = Dec("5.01");
  TradingRules capped = notional;
  // Again tested on both sides: 10 times 10 is 100 and passes, 10 times 10.001 is 100.01 and does
  // not.
  capped.max_notional = Dec("100");
  // The tie is 100.025 / 0.05 = 2000.5 ticks, which goes up to 2001, or 100.05. The order at price
  // 0.5 is worth 5, enough for the minimum notional, so only its price is wrong. The sell at
  // 1000.05 is a whole number of ticks, so rounding down does not bring it under the maximum of
  // 1000.
  const Case cases[] = {
      {"buy to the nearest tick", rules, "buy", "100.07", "1", "100.05", "1"},
      {"sell down to the tick", rules, "sell", "100.07", "1", "100.05", "1"},
      {"buy rounds up", rules, "buy", "100.08", "1", "100.1", "1"},
      {"sell rounds down", rules, "sell", "100.08", "1", "100.05", "1"},
      {"buy tie goes away from zero", rules, "buy", "100.025", "1", "100.05", "1"},
      {"quantity down to its step", rules, "buy", "100", "0.123456", "100", "0.123"},
      {"then to the base precision", precise, "buy", "100", "0.123456", "100", "0.12"},
      {"zero steps round nothing", no_steps, "buy", "100.04", "0.1234", "100", "0.123"},
      {"price too low", rules, "buy", "0.5", "10", "price is too low", ""},
      {"price too high", rules, "sell", "1000.05", "1", "price is too high", ""},
      {"quantity too low", rules, "buy", "100", "0.0099", "quantity is too low", ""},
      {"quantity too high", rules, "buy", "100", "100.5", "quantity is too high", ""},
      {"zero maximums are not applied", no_max, "buy", "5000", "5000", "5000", "5000"},
      {"notional too low", rules, "buy", "2", "2", "notional value is too low", ""},
      {"zero minimum notional passes any order", no_notional, "buy", "1", "0.01", "1", "0.01"},
      {"at the minimum notional", notional, "buy", "10", "0.5", "10", "0.5"},
      {"below the minimum notional", notional_higher, "buy", "10", "0.5",
       "notional value is too low", ""},
      {"at the maximum notional", capped, "sell", "10", "10", "10", "10"},
      {"above the maximum notional", capped, "buy", "10", "10.001", "notional value is too high",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchutil::PlaceOrderOptions opts{.Symbol = asset::Symbol("BTC", "USDT"),
                                     .Side = exchutil::ParseSide(c.side).value(),
                                     .Quantity = Dec(c.quantity),
                                     .Price = Dec(c.price),
                                     .Manual = true};
    Result<exchutil::PlaceOrderOptions> got = PrepareOrder(c.rules, opts);
    // An empty quantity marks a case that must fail; its want_price then holds the error's text.
    if (*c.want_quantity == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_price);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Comparing texts also fixes how the results print: 100.1, not 100.10.
    EXPECT_EQ(got->Price.String(), c.want_price);
    EXPECT_EQ(got->Quantity.String(), c.want_quantity);
    // The remaining fields must come through unchanged, as PrepareOrder returns the same options
    // it was given apart from price and quantity.
    EXPECT_EQ(got->Symbol, opts.Symbol);
    EXPECT_EQ(got->Side, opts.Side);
    EXPECT_TRUE(got->Manual);
  }
}

}  // namespace
}  // namespace qv::binance
