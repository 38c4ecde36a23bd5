/*
 * Covers the symbol type through its text, JSON, SQL and hash-key forms, with tables of accepted
 * and refused texts. The tests also fix the difference between Equal, which compares printed
 * codes, and operator==, which compares fields.
 */
#include "06_records/asset/asset.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace qv::asset {
namespace {

TEST(AssetTest, NewTrimsAndUpperCases) {
  EXPECT_EQ(New("  btc\t"), "BTC");
  EXPECT_EQ(New("1inch"), "1INCH");
  EXPECT_EQ(New(""), "");
}

TEST(SymbolTest, ParseValid) {
  struct Case {
    std::string_view text;
    std::string base, quote, code;
    bool pair;
  };
  // The slash form prints back with "_", and a lone code gets the account quote, which makes it
  // valid but not a pair.
  const Case cases[] = {
      {" BTC_USDT ", "BTC", "USDT", "BTC_USDT", true},
      {"ETH/BTC", "ETH", "BTC", "ETH_BTC", true},
      {"BTC", "BTC", "<account>", "BTC", false},
      {"1INCH_USDT", "1INCH", "USDT", "1INCH_USDT", true},
      {"BTC.B_USDT", "BTC.B", "USDT", "BTC.B_USDT", true},
      {"A,B/C", "A,B", "C", "A,B_C", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseSymbol(c.text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Base(), c.base);
    EXPECT_EQ(s->Quote(), c.quote);
    EXPECT_EQ(s->String(), c.code);
    EXPECT_EQ(s->IsPair(), c.pair);
    EXPECT_FALSE(s->Validate());
  }
}

TEST(SymbolTest, ParseInvalid) {
  // Covers lower case, foreign characters, a second separator and an empty half. Blank text fails
  // because trimming leaves nothing.
  for (std::string_view text : {"btc_usdt", "BTC-USDT", "BTC_USDT_X", "BTC__USDT", "_USDT", "BTC_",
                                "BTC USDT", "", "   ", "BTC_USDT/X", "BTC/", "ÄBC"}) {
    SCOPED_TRACE(text);
    auto s = ParseSymbol(text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), ErrInvalidSymbol);  // the one shared value
  }
  EXPECT_EQ(ErrInvalidSymbol.Text(), "invalid symbol");
}

TEST(SymbolTest, CodeAndValidity) {
  Symbol account = NewSymbol("BTC", "");
  EXPECT_EQ(account.Quote(), "<account>");
  // With no second part to join, the separator must not show up.
  for (std::string_view sep : {"", "-", "_"}) EXPECT_EQ(account.Code(sep), "BTC");
  Symbol pair("ETH", "USDT");
  EXPECT_EQ(pair.Code(""), "ETHUSDT");
  EXPECT_EQ(pair.Code("-"), "ETH-USDT");

  // Symbols with an empty part: invalid, no text, Equal to one another.
  Symbol no_quote("BTC", ""), no_base("", "USDT"), empty;
  for (const Symbol& s : {no_quote, no_base, empty}) {
    EXPECT_EQ(s.Validate(), ErrInvalidSymbol);
    EXPECT_FALSE(s.IsPair());
    EXPECT_EQ(s.String(), "");
    EXPECT_EQ(s.Code("-"), "");
  }
  // Both print as "", which is all that Equal looks at.
  EXPECT_TRUE(no_quote.Equal(no_base));
  EXPECT_FALSE(no_quote == no_base);
  EXPECT_FALSE(pair.Equal(account));
}

TEST(SymbolTest, HashKeyAndJSON) {
  std::unordered_map<Symbol, int> m;
  m[Symbol("BTC", "USDT")] = 1;
  m[Symbol("BTCU", "SDT")] = 2;  // same letters, other split
  EXPECT_EQ(m.size(), 2u);
  // Looked up through the slash form: the key holds the two fields, not the text they were parsed
  // from.
  EXPECT_EQ(m.at(*ParseSymbol("BTC/USDT")), 1);

  nlohmann::ordered_json j = Symbol("ETH", "BTC");
  EXPECT_EQ(j.dump(), R"("ETH_BTC")");
  EXPECT_EQ(*SymbolFromJSON(nlohmann::json("ETH/BTC")), Symbol("ETH", "BTC"));
  EXPECT_EQ(SymbolFromJSON(nlohmann::json(12)).error(), ErrInvalidSymbol);
  // Reading does not upper-case, so "eth" is refused where New would have made it "ETH".
  EXPECT_EQ(SymbolFromJSON(nlohmann::ordered_json("eth")).error(), ErrInvalidSymbol);
}

TEST(SymbolTest, SQLForm) {
  EXPECT_EQ(Symbol("BTC", "USDT").Value(), "BTC_USDT");
  EXPECT_EQ(*ScanSymbol(SQLKind::kText, "BTC_USDT"), Symbol("BTC", "USDT"));
  // Text without a separator must give the same symbol as NewSymbol with an empty quote.
  EXPECT_EQ(*ScanSymbol(SQLKind::kText, "BTC"), NewSymbol("BTC", ""));
  EXPECT_EQ(ScanSymbol(SQLKind::kText, "x").error(), ErrInvalidSymbol);
  // The text alone would parse; the column kind is tested first and decides the error.
  EXPECT_EQ(ScanSymbol(SQLKind::kInteger, "BTC").error(), ErrInvalidSymbolDataType);
  EXPECT_EQ(ErrInvalidSymbolDataType.Text(), "invalid symbol data type");
}

}  // namespace
}  // namespace qv::asset
