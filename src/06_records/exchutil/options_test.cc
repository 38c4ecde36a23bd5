/*
 * Tests the option records from two sides: tables of inputs with the message Validate must return,
 * and JSON text written, read back and rejected. The tables mix single faults with rows holding
 * several, which fix the order of the checks. Shared errors are also compared as values, because
 * callers can test for them directly, while errors made per call are compared by message.
 */
#include "06_records/exchutil/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::exchutil {
namespace {

using asset::Symbol;
using chartutil::Interval;

Decimal Dec(std::string_view s) { return Decimal::MustParse(s); }

// The listed pairs have a direction, which lets a row use USDT_BTC as an unlisted symbol though
// both its assets appear here.
const std::vector<Symbol> kSymbols = {Symbol("BTC", "USDT"), Symbol("ETH", "BTC")};
const std::vector<Interval> kIntervals = {Interval("1min"), Interval("1hour")};

// The message of err ("" for none); shared errors are also checked by identity.
std::string Msg(const Error& err) { return err ? err.Text() : ""; }

TEST(OptionsTest, CandleOptions) {
  struct Case {
    Symbol symbol;
    std::string_view interval;
    int64_t limit;
    uint64_t max;
    std::string_view want;
  };
  // The limit rows sit on the edges: 100 of 100 passes, 101 fails, and with a maximum of 0 even a
  // limit of 1 fails.
  const Case cases[] = {
      {Symbol("BTC", "USDT"), "1min", 100, 100, ""},
      {Symbol("BTC", "USDT"), "1hour", 1, 100, ""},
      {Symbol("BTC", "USDT"), "1min", 0, 100, "invalid limit"},
      {Symbol("BTC", "USDT"), "1min", -5, 100, "invalid limit"},
      {Symbol("BTC", "USDT"), "1min", 101, 100, "invalid limit"},
      {Symbol("BTC", "USDT"), "1min", 1, 0, "invalid limit"},
      {Symbol("BTC", "USDT"), "5mins", 1, 100, "invalid interval"},
      // A valid symbol the exchange does not list fails before the interval.
      {Symbol("XRP", "USDT"), "5mins", 0, 100, "invalid symbol"},
      {Symbol("BTC", ""), "1min", 1, 100, "invalid symbol"},
      {Symbol("USDT", "BTC"), "1min", 1, 100, "invalid symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.String() + " " + std::string(c.interval) + " " + std::to_string(c.limit));
    // EnsureLimit is true in each row, and the rows that expect no error show that Validate does
    // not object to it.
    CandleOptions o{c.symbol, Interval(c.interval), Time(), c.limit, true};
    Error err = o.Validate(kIntervals, kSymbols, c.max);
    EXPECT_EQ(Msg(err), c.want);
    // The status code is checked for shared and per-call errors alike.
    if (err) {
      EXPECT_EQ(errutil::Code(err), 400);
    }
    if (c.want == "invalid symbol") {
      EXPECT_EQ(err, asset::ErrInvalidSymbol);
    }
    if (c.want == "invalid interval") {
      EXPECT_EQ(err, chartutil::ErrInvalidInterval);
    }
  }
}

TEST(OptionsTest, PlaceOrderOptions) {
  struct Case {
    Symbol symbol;
    Side side;
    std::string quantity, price;
    std::string_view want;
  };
  // Rows with more than one fault show which check wins: quantity and price both "0" report the
  // quantity, and the DOGE row, wrong in every field, reports the symbol.
  const Case cases[] = {
      {Symbol("BTC", "USDT"), Side::kBuy, "1", "2", ""},
      {Symbol("BTC", "USDT"), Side::kSell, "0.001", "0.5", ""},
      {Symbol("BTC", "USDT"), Side::kNone, "1", "2", "invalid side"},
      {Symbol("BTC", "USDT"), static_cast<Side>(7), "1", "2", "invalid side"},  // no side at all
      {Symbol("BTC", "USDT"), Side::kBuy, "0", "0", "invalid quantity"},
      {Symbol("BTC", "USDT"), Side::kBuy, "-1", "2", "invalid quantity"},
      {Symbol("BTC", "USDT"), Side::kBuy, "1", "0", "invalid price"},
      {Symbol("DOGE", "USDT"), Side::kNone, "0", "0", "invalid symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SideWord(c.side)) + " " + c.quantity + " " + c.price);
    PlaceOrderOptions o{c.symbol, c.side, Dec(c.quantity), Dec(c.price), false};
    Error err = o.Validate(kSymbols);
    EXPECT_EQ(Msg(err), c.want);
    if (c.want == "invalid side") {
      EXPECT_EQ(err, ErrInvalidSide);
    }
  }
}

TEST(OptionsTest, OrderAndCancelOptions) {
  struct Case {
    Side side;
    std::optional<OrderStatus> status;
    std::string_view want;
  };
  // Unlike placing an order, a query accepts kNone as its side. A missing status and a number
  // outside the enum end in the same error.
  const Case cases[] = {
      {Side::kNone, OrderStatus::kOpen, ""},
      {Side::kSell, OrderStatus::kPartiallyFilled, ""},
      {static_cast<Side>(7), OrderStatus::kOpen, "invalid side"},
      {Side::kBuy, std::nullopt, "invalid order status"},
      {Side::kBuy, static_cast<OrderStatus>(9), "invalid order status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SideWord(c.side)) + "/" +
                 std::string(c.status ? OrderStatusWord(*c.status) : "none"));
    OrderOptions o{Symbol("ETH", "BTC"), Time(), Time(), 0, c.side, c.status};
    EXPECT_EQ(Msg(o.Validate(kSymbols)), c.want);
  }
  // A default record has no usable symbol and no status; the symbol is checked first, so its error
  // is the one returned.
  EXPECT_EQ(OrderOptions{}.Validate(kSymbols), asset::ErrInvalidSymbol);

  // Error converts to true when it holds a failure, so EXPECT_FALSE means the id was accepted,
  // surrounding spaces included.
  EXPECT_FALSE(CancelOptions(Symbol("BTC", "USDT"), " Ab1 ").Validate(kSymbols));
  EXPECT_EQ(Msg(CancelOptions(Symbol("BTC", "USDT"), " \t ").Validate(kSymbols)), "invalid id");
  EXPECT_EQ(Msg(CancelOptions(Symbol("BTC", "USDT"), "").Validate(kSymbols)), "invalid id");
  EXPECT_EQ(CancelOptions(Symbol("BTC", "EUR"), "1").Validate(kSymbols), asset::ErrInvalidSymbol);
}

TEST(OptionsTest, JSON) {
  CandleOptions c{Symbol("BTC", "USDT"), Interval("1hour"), Time::FromUnix(1718013600), 50, true};
  EXPECT_EQ(
      nlohmann::ordered_json(c).dump(),
      R"({"symbol":"BTC_USDT","interval":"1hour","end_time":"2024-06-10T10:00:00Z","limit":50})");
  auto cback = CandleOptionsFromJSON(nlohmann::json::parse(nlohmann::ordered_json(c).dump()));
  ASSERT_TRUE(cback.has_value());
  // Compared field by field because EnsureLimit is true in c but is not written, so the record
  // read back has it false and == would fail.
  EXPECT_EQ(cback->Symbol, c.Symbol);
  EXPECT_EQ(cback->Interval, c.Interval);
  EXPECT_EQ(cback->EndTime, c.EndTime);
  EXPECT_EQ(cback->Limit, 50);
  EXPECT_FALSE(cback->EnsureLimit);

  // Quantity "1.50" comes out as "1.5": the decimal is written without its trailing zero. Manual
  // is true here and must not show in the text.
  PlaceOrderOptions p{Symbol("ETH", "BTC"), Side::kSell, Dec("1.50"), Dec("0.05"), true};
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"symbol":"ETH_BTC","side":"sell","quantity":"1.5","price":"0.05"})");
  // Reading is looser than writing: a slash may separate the symbol, the side may have spaces and
  // capitals, and the price may be a bare JSON number.
  auto pback =
      PlaceOrderOptionsFromJSON(nlohmann::json::parse(R"({"symbol":"ETH/BTC","side":" Sell ",)"
                                                      R"("quantity":"1.5","price":0.05})"));
  ASSERT_TRUE(pback.has_value());
  EXPECT_EQ(*pback,
            (PlaceOrderOptions{Symbol("ETH", "BTC"), Side::kSell, Dec("1.5"), Dec("0.05"), false}));

  // The start is the zero Time and the end is Unix second 0. They are different moments, written
  // as year 1 and 1970, so an unbounded start cannot be confused with the epoch.
  OrderOptions o{Symbol("BTC", "USDT"), Time(), Time::FromUnix(0), 10, Side::kNone,
                 OrderStatus::kOpen};
  EXPECT_EQ(nlohmann::ordered_json(o).dump(),
            R"({"symbol":"BTC_USDT","start_time":"0001-01-01T00:00:00Z",)"
            R"("end_time":"1970-01-01T00:00:00Z","limit":10,"side":"","status":"open"})");
  // Every field of OrderOptions is serialised, so whole records can be compared after the round
  // trip.
  EXPECT_EQ(*OrderOptionsFromJSON(nlohmann::json::parse(nlohmann::ordered_json(o).dump())), o);
  EXPECT_EQ(nlohmann::ordered_json(CancelOptions{Symbol("BTC", "USDT"), "x1"}).dump(),
            R"({"symbol":"BTC_USDT","id":"x1"})");

  // Each text has one bad member and leaves out the others. A missing symbol therefore raises no
  // error of its own, or the later messages could not appear. The limit is neither rounded from
  // 1.5 nor converted from the string "1".
  for (auto [text, message] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"symbol":"btc"})", "invalid symbol"},
           {R"({"interval":"1days"})", "invalid interval"},
           {R"({"limit":1.5})", "invalid limit"},
           {R"({"limit":"1"})", "invalid limit"},
           {R"({"end_time":"now"})", "invalid end_time"}}) {
    auto r = CandleOptionsFromJSON(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), message);
  }
  // This Limit is unsigned, so -1 must be refused and not wrap round to a huge count.
  EXPECT_EQ(OrderOptionsFromJSON(nlohmann::json::parse(R"({"limit":-1})")).error().Text(),
            "invalid limit");
  EXPECT_EQ(PlaceOrderOptionsFromJSON(nlohmann::json::parse(R"({"side":1})")).error(),
            ErrInvalidSide);

  // The status: the empty word is none given (as written), another word
  // fails where it is read.
  OrderOptions none{Symbol("BTC", "USDT"), Time(), Time(), 0, Side::kBuy, std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(none)["status"], "");
  EXPECT_EQ(*OrderOptionsFromJSON(nlohmann::json::parse(nlohmann::ordered_json(none).dump())),
            none);
  EXPECT_EQ(OrderOptionsFromJSON(nlohmann::json::parse(R"({"status":"closed"})")).error(),
            ErrInvalidOrderStatus);
  // Status words are matched exactly, so "Open" fails where the side " Sell " was accepted.
  EXPECT_EQ(OrderOptionsFromJSON(nlohmann::json::parse(R"({"status":"Open"})")).error(),
            ErrInvalidOrderStatus);
  // A value that is not a string fails in the string reader, before the status parser, and so
  // carries the member's name: "invalid status", not "invalid order status".
  EXPECT_EQ(OrderOptionsFromJSON(nlohmann::json::parse(R"({"status":1})")).error().Text(),
            "invalid status");
}

}  // namespace
}  // namespace qv::exchutil
