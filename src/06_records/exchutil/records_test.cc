/*
 * These tests pin the words and JSON texts of the exchange records. Most take a value, write it,
 * compare the exact text and read it back, so a changed key, order or number format fails here.
 * Bad input must come back as an error, matched either as a shared error value or by its text.
 */
#include "06_records/exchutil/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::exchutil {
namespace {

// Builds decimals from text, so a value such as 0.1 never passes through a binary double.
Decimal D(std::string_view s) { return Decimal::MustParse(s); }

// Case and outer white space do not matter when a side is read, and blank text counts as no side.
TEST(SideTest, Parse) {
  const std::pair<std::string_view, Side> valid[] = {{" BUY ", Side::kBuy},
                                                     {"sell", Side::kSell},
                                                     {"Sell", Side::kSell},
                                                     {"", Side::kNone},
                                                     {"  ", Side::kNone}};
  for (const auto& [text, want] : valid) {
    auto s = ParseSide(text);
    // Stops the test here, since the next line reads the value out of the result.
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(*s, want);
  }
  // Only outer space is trimmed, so "b uy" fails; "buyy" and "sel" show that a longer or shorter
  // word is no match.
  for (std::string_view bad : {"short", "b uy", "buyy", "sel"}) {
    EXPECT_EQ(ParseSide(bad).error(), ErrInvalidSide) << bad;
  }
  EXPECT_EQ(errutil::Code(ErrInvalidSide), 400);
}

// The words are what JSON, the database and the exchanges carry: each
// value has its own, and each word reads back as its value.
TEST(SideTest, WordsReadBack) {
  const std::pair<Side, std::string_view> words[] = {
      {Side::kNone, ""}, {Side::kBuy, "buy"}, {Side::kSell, "sell"}};
  for (const auto& [side, word] : words) {
    EXPECT_EQ(SideWord(side), word);
    EXPECT_EQ(ParseSide(word), side) << word;
  }
  // Side has a fixed underlying type, so casting 7 is well defined though no enumerator has it.
  EXPECT_EQ(SideWord(static_cast<Side>(7)), "");
}

TEST(OrderStatusTest, WordsReadBack) {
  const std::pair<OrderStatus, std::string_view> words[] = {
      {OrderStatus::kOpen, "open"},
      {OrderStatus::kFilled, "filled"},
      {OrderStatus::kCancelled, "cancelled"},
      {OrderStatus::kPartiallyFilled, "partially_filled"}};
  for (const auto& [status, word] : words) {
    EXPECT_EQ(OrderStatusWord(status), word);
    EXPECT_EQ(ParseOrderStatus(word), status) << word;
  }
  EXPECT_EQ(OrderStatusWord(static_cast<OrderStatus>(9)), "");
  EXPECT_EQ(ParseOrderStatus("closed").error(), ErrInvalidOrderStatus);
}

// Statuses are matched exactly, unlike sides: neither case nor space is forgiven.
TEST(OrderStatusTest, Validate) {
  for (std::string_view s : {"open", "filled", "cancelled", "partially_filled"}) {
    // An empty Error tests as false, so this means the word passed.
    EXPECT_FALSE(ValidateOrderStatus(s)) << s;
  }
  for (std::string_view s : {"", "canceled", "Open", " open", "partially-filled"}) {
    EXPECT_EQ(ValidateOrderStatus(s), ErrInvalidOrderStatus) << s;
  }
  EXPECT_EQ(ErrCooldown.Text(), "exchange needs to cool down");
  EXPECT_EQ(errutil::Code(ErrCooldown), 429);
}

// An absent quantity is written as null rather than left out, and null reads back as absent, not
// as zero.
TEST(OrderTest, JSONWritesAllEightKeys) {
  // The price is given as 10.00 to show that trailing zeros are dropped: it goes out as "10".
  Order o{"42", Side::kBuy, D("2"), D("0.5"), std::nullopt, std::nullopt, D("10.00"), D("9.5")};
  nlohmann::ordered_json j = o;
  // Comparing the whole text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(
      j.dump(),
      R"({"id":"42","side":"buy","total_quantity":"2","filled_quantity":"0.5",)"
      R"("unfilled_quantity":null,"trade_quantity":null,"price":"10","average_price":"9.5"})");
  auto back = OrderFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, o);
  EXPECT_FALSE(back->UnfilledQuantity.has_value());

  // Missing quantities stay absent; numbers read as decimals.
  auto sparse = OrderFromJSON(nlohmann::json::parse(R"({"id":"7","side":"SELL","price":3})"));
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->Side, exchutil::Side::kSell);
  EXPECT_FALSE(sparse->TotalQuantity.has_value());
  EXPECT_EQ(sparse->Price, D("3"));

  // A bad side gives the shared error, while other members name their key: "1e" has an exponent
  // without digits.
  EXPECT_EQ(OrderFromJSON(nlohmann::json::parse(R"({"side":"short"})")).error(), ErrInvalidSide);
  EXPECT_EQ(OrderFromJSON(nlohmann::json::parse(R"({"trade_quantity":"1e"})")).error().Text(),
            "invalid trade_quantity");
  // An id must be text; numbers are accepted for decimals only.
  EXPECT_EQ(OrderFromJSON(nlohmann::json::parse(R"({"id":5})")).error().Text(), "invalid id");
}

TEST(RecordsTest, TradePositionsAndAccountInfoJSON) {
  // 1718013600 is 19884 days and 36000 seconds after the epoch, hence 10:00:00 on 2024-06-10.
  Trade t{D("1.25"), D("3"), Side::kSell, Time::FromUnix(1718013600)};
  nlohmann::ordered_json tj = t;
  EXPECT_EQ(tj.dump(),
            R"({"price":"1.25","quantity":"3","side":"sell","timestamp":"2024-06-10T10:00:00Z"})");
  EXPECT_EQ(*TradeFromJSON(tj), t);

  // USDT is listed first, but the map sorts by asset, so BTC is written first.
  Positions p = {{"USDT", {D("100.5")}}, {"BTC", {D("0.1")}}};
  nlohmann::ordered_json pj = p;
  EXPECT_EQ(pj.dump(), R"({"BTC":{"quantity":"0.1"},"USDT":{"quantity":"100.5"}})");
  EXPECT_EQ(*PositionsFromJSON(pj), p);
  // A default-constructed JSON value is null, which reads as no positions.
  EXPECT_TRUE(PositionsFromJSON(nlohmann::json()).value().empty());
  EXPECT_EQ(PositionsFromJSON(nlohmann::json::parse(R"({"BTC":1})")).error().Text(),
            "invalid positions");

  TickerMap tickers;
  // ETH_BTC goes in first yet comes out second: the writer sorts the keys, because an unordered
  // map has no stable order.
  tickers[asset::Symbol("ETH", "BTC")].Last = D("0.05");
  tickers[asset::Symbol("BTC", "USDT")].Last = D("67000");
  nlohmann::ordered_json tm;
  TickerMapToJSON(tm, tickers);
  EXPECT_EQ(tm.dump(),
            R"({"BTC_USDT":{"last":"67000","ask":"0","bid":"0","change":"0","percent_change":"0",)"
            R"("volume":"0"},"ETH_BTC":{"last":"0.05","ask":"0","bid":"0","change":"0",)"
            R"("percent_change":"0","volume":"0"}})");
  EXPECT_EQ(*TickerMapFromJSON(tm), tickers);
  // Keys must be valid symbols as they stand; the lower-case one fails with the symbol error
  // itself.
  EXPECT_EQ(TickerMapFromJSON(nlohmann::json::parse(R"({"btc_usdt":{}})")).error(),
            asset::ErrInvalidSymbol);

  AccountInfo a{{"USD", D("12.5")}};
  nlohmann::ordered_json aj = a;
  EXPECT_EQ(aj.dump(), R"({"cash":{"asset":"USD","quantity":"12.5"}})");
  EXPECT_EQ(*AccountInfoFromJSON(aj), a);
  // An empty account still writes its full shape.
  EXPECT_EQ(nlohmann::ordered_json(AccountInfo()).dump(),
            R"({"cash":{"asset":"","quantity":"0"}})");
  EXPECT_EQ(AccountInfoFromJSON(nlohmann::json::parse(R"({"cash":"x"})")).error().Text(),
            "invalid cash");
}

}  // namespace
}  // namespace qv::exchutil
