/*
 * Runs order-placer outcomes against fake market data and checks what reaches the exchange as well
 * as what the run reports. Placer builds the outcomes from JSON, so the registered decoder is
 * exercised too. Exec takes price and balance from a FakeInput, which records the request in
 * placed and receives the published values under outcomes.p; request, report JSON and context data
 * must agree on the same sizing. Validation and binding are checked without placing an order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::outcome {
namespace {

using outcometest::Decode;
using outcometest::Dump;
using stratutil::Value;

Decimal D(const char* text) { return Decimal::MustParse(text); }

// The fixed context id p is what the outcomes.p lookups below rely on. Arguments go into the JSON
// unescaped, so they must not contain quotes or backslashes. Quantity is sent as a string, which
// keeps its decimal digits out of a floating-point number.
OutcomePtr Placer(bool percent, const std::string& quantity, const std::string& side,
                  const std::string& price = "last") {
  auto o = Decode(R"({"type":"order-placer","context_id":"p","percent":)" +
                  std::string(percent ? "true" : "false") + R"(,"quantity":")" + quantity +
                  R"(","side":")" + side + R"(","price":")" + price + R"("})");
  EXPECT_TRUE(o.has_value()) << o.error().Text();
  return o ? *o : nullptr;
}

TEST(OrderPlacerTest, SizesTheOrderFromWhatIsAvailable) {
  struct Case {
    const char* name;
    bool percent;
    const char* quantity;
    const char* side;
    const char* price_field;
    asset::Symbol symbol;
    const char* want;  // the placed quantity
    const char* want_price;
  };
  const asset::Symbol pair("BTC", "USDT");
  // Worked from 1000 USDT and 1.5 BTC. Buying 50 percent spends 500, and 500 / 20000 = 0.025. A
  // fixed 0.1 would cost 2000, so it is cut to 1000 / 20000 = 0.05, while 0.01 costs 200 and
  // passes unchanged. Sales are sized from the base: 33.3 percent of 1.5 is 0.4995, and a fixed 2
  // is cut to 1.5.
  const Case cases[] = {
      {"buy half of the quote", true, "50", "buy", "last", pair, "0.025", "20000"},
      {"buy capped by the quote", false, "0.1", "buy", "last", pair, "0.05", "20000"},
      {"buy within the quote", false, "0.01", "buy", "last", pair, "0.01", "20000"},
      {"buy priced at the ask", false, "1", "buy", "ask", pair, "0.04", "25000"},
      {"buy priced at the bid", true, "100", "buy", "bid", pair, "0.0625", "16000"},
      {"sell everything", true, "100", "sell", "last", pair, "1.5", "20000"},
      {"sell capped by the base", false, "2", "sell", "last", pair, "1.5", "20000"},
      {"sell a third", true, "33.3", "sell", "last", pair, "0.4995", "20000"},
      // An account-wide symbol pays from the account's cash (500), not a position.
      {"buy from cash", true, "100", "buy", "last", asset::Symbol("BTC", "<account>"), "0.025",
       "20000"},
      {"buy from cash without quote", true, "100", "buy", "last", asset::Symbol("BTC", ""), "0.025",
       "20000"},
  };
  for (const Case& c : cases) {
    outcometest::FakeInput in(c.symbol);
    in.ticker = chartutil::Ticker{.Last = D("20000"), .Ask = D("25000"), .Bid = D("16000")};
    // This amount must differ from the 500 of cash below, or the cash cases could not tell their
    // source: 500 / 20000 gives 0.025, the position would give 0.05.
    in.positions["USDT"].Quantity = D("1000");
    in.positions["BTC"].Quantity = D("1.5");
    in.account = exchutil::AccountInfo{.Cash = {.Asset = "USD", .Quantity = D("500")}};
    OutcomePtr o = Placer(c.percent, c.quantity, c.side, c.price_field);
    ReportPtr r = o->Exec(in);
    ASSERT_EQ(in.placed.size(), 1u) << c.name << ": " << Dump(*r);
    const exchutil::PlaceOrderOptions& placed = in.placed[0];
    EXPECT_EQ(placed.Quantity.String(), c.want) << c.name;
    EXPECT_EQ(placed.Price.String(), c.want_price) << c.name;
    EXPECT_EQ(exchutil::SideWord(placed.Side), c.side) << c.name;
    EXPECT_EQ(placed.Symbol, c.symbol) << c.name;
    EXPECT_FALSE(placed.Manual);
    EXPECT_EQ(Dump(*r), std::string(R"({"type":"order-placer","id":"o1","quantity":")") + c.want +
                            R"(","price":")" + c.want_price + R"("})")
        << c.name;
    EXPECT_FALSE(r->Failed());
    EXPECT_EQ(in.Published("outcomes.p.id"), Value(std::string("o1"))) << c.name;
    EXPECT_EQ(in.Published("outcomes.p.quantity"), Value(D(c.want))) << c.name;
    EXPECT_EQ(in.Published("outcomes.p.price"), Value(D(c.want_price))) << c.name;
  }
}

// The requested quantity has to exceed what 100 USDT buys, or no quotient would show: 1000 units
// at 3 cost 3000, so the order is cut to 100 / 3, whose endless digits stop after sixteen
// decimals.
TEST(OrderPlacerTest, DivisionKeepsSixteenPlaces) {
  outcometest::FakeInput in;
  in.ticker = chartutil::Ticker{.Last = D("3")};
  in.positions["USDT"].Quantity = D("100");
  Placer(false, "1000", "buy")->Exec(in);
  ASSERT_EQ(in.placed.size(), 1u);
  EXPECT_EQ(in.placed[0].Quantity.String(), "33.3333333333333333");
}

// The placed count tells how far a run got: 0 when the price or the balance cannot be had, 1 when
// the exchange refuses, because FakeInput records a request before it returns place_error.
TEST(OrderPlacerTest, FailuresPlaceNothingAfterThem) {
  tooltest::CrashCapture crashes;
  struct Case {
    const char* name;
    const char* side;
    void (*arrange)(outcometest::FakeInput&);
    const char* want;  // the report's error
    size_t placed;
  };
  const Case cases[] = {
      {"ticker", "buy",
       [](outcometest::FakeInput& in) { in.ticker = Fail(errutil::NewStatus(404, "no ticker")); },
       "no ticker", 0},
      {"positions", "sell",
       [](outcometest::FakeInput& in) {
         in.positions_error = errutil::NewStatus(429, "exchange needs to cool down");
       },
       "exchange needs to cool down", 0},
      {"account", "buy",
       [](outcometest::FakeInput& in) {
         // An account-wide symbol makes the buy pay from the account's cash, so the failure set
         // next lies on the path in use.
         in.symbol = asset::Symbol("BTC", "<account>");
         in.account = Fail(qv::NewError("socket closed"));
       },
       "internal error", 0},
      {"zero ask", "buy",
       [](outcometest::FakeInput& in) { in.ticker = chartutil::Ticker{.Last = D("10")}; },
       "invalid price", 0},
      {"zero ask sell", "sell",
       [](outcometest::FakeInput& in) { in.ticker = chartutil::Ticker{.Last = D("10")}; },
       "invalid price", 0},
      {"refused", "sell",
       [](outcometest::FakeInput& in) {
         in.place_error = errutil::NewStatus(400, "quantity below the minimum");
       },
       "quantity below the minimum", 1},
      {"interrupted", "sell", [](outcometest::FakeInput& in) { in.place_error = qv::ErrCanceled; },
       "interrupted", 1},
  };
  for (const Case& c : cases) {
    outcometest::FakeInput in;
    // The outcome is priced at the ask. The zero ask cases replace this ticker with one that sets
    // only Last, which leaves Ask at zero; the sale must fail as well, though its size does not
    // depend on the price.
    in.ticker = chartutil::Ticker{.Last = D("10"), .Ask = D("5")};
    in.positions["USDT"].Quantity = D("100");
    c.arrange(in);
    ReportPtr r = Placer(true, "10", c.side, "ask")->Exec(in);
    EXPECT_EQ(Dump(*r), std::string(R"({"type":"order-placer","error":")") + c.want + "\"}")
        << c.name;
    EXPECT_TRUE(r->Failed());
    EXPECT_EQ(r->IsInterrupted(), std::string(c.want) == "interrupted") << c.name;
    EXPECT_EQ(in.placed.size(), c.placed) << c.name;
    EXPECT_EQ(in.Published("outcomes.p.error"), Value(std::string(c.want))) << c.name;
    EXPECT_FALSE(in.Published("outcomes.p.id").has_value()) << c.name;
  }
  // Of these cases just the account one reaches crash reporting. It arrives with its original
  // text, which the report replaced with the internal error wording.
  EXPECT_EQ(crashes.Texts(), (std::vector<std::string>{"socket closed"}));
}

TEST(OrderPlacerTest, ValidationAndBinding) {
  struct Case {
    bool percent;
    const char* quantity;
    const char* side;
    const char* price;
    const char* want;
  };
  // The limit of 100 belongs to percentages: 150 fails with percent set and passes without it. A
  // blank side, volume and percent_change all survive decoding, so refusing them is left to
  // Validate.
  const Case cases[] = {
      {false, "0.5", "buy", "last", ""},
      {true, "100", "sell", "bid", ""},
      {false, "0", "buy", "last", "quantity: must be greater than 0."},
      {false, "-1", "buy", "ask", "quantity: must be greater than 0."},
      {true, "150", "buy", "last", "quantity: must be no greater than 100."},
      {false, "150", "buy", "last", ""},
      {false, "1", "", "last", "side: cannot be blank."},
      {false, "1", "buy", "volume", "price: must be a valid value."},
      {false, "1", "buy", "percent_change", "price: must be a valid value."},
  };
  for (const Case& c : cases) {
    qv::Error err = Placer(c.percent, c.quantity, c.side, c.price)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.quantity << " " << c.side << " " << c.price;
  }
  // The joined messages follow the alphabetical order of the field names, not the member order of
  // the encoding.
  auto bare = Decode(R"({"type":"order-placer"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->Validate().Text(),
            "price: cannot be blank; quantity: must be greater than 0; side: cannot be blank.");

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(Placer(false, "1", "sell")->Bind(bind));
  EXPECT_EQ(bind.subscriptions, (std::set<std::string>{"account", "positions", "ticker"}));
}

}  // namespace
}  // namespace qv::outcome
