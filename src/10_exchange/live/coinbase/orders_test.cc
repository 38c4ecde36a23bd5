/*
 * Checks how the Coinbase exchange client reads accounts, lists and looks up orders, and places
 * and cancels them, by running it against a scripted HTTP server. Tests script replies by route on
 * server_ and call Start() before using ex_; replies may be set or changed after that, while
 * settings must go in through Start(). Calls through ex_ return a result or an error, and the
 * tests compare that with the requests server_ recorded, since how often and with what text a
 * request went out matters as much as the answer. The free functions build the JSON bodies, with
 * fixed sizes and prices that the assertions rely on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/drop_proxy.h"
#include "10_exchange/live/coinbase/exchange.h"
#include "10_exchange/live/coinbase/test_util.h"

namespace qv::coinbase {
namespace {

using asset::Symbol;
using testing::Answer;
using testing::Seen;
using Json = nlohmann::json;

using testing::kBTC;
using testing::kETH;
using testing::kSOL;

// Answers a paged route with pages[0] first and pages[i] for the cursor
// "c<i>".
testing::Responder Pages(std::vector<std::string> pages) {
  // The responder keeps no position of its own: the page depends only on the cursor in the
  // request. One instance can therefore serve several listings, and a client that repeats a cursor
  // gets the same page again.
  return [pages = std::move(pages)](const Seen& s) {
    httpserver::Values q;
    (void)httpserver::ParseQueryString(s.query, q);
    std::size_t i = 0;
    // "c1" loses its first character and becomes index 1, so pages[1] is sent. Without a cursor
    // the index stays 0. A cursor with no digits after its first character, such as "again", would
    // make std::stoul throw, so endless listings use a fixed answer and not this function.
    if (auto it = q.find("cursor"); it != q.end()) i = std::stoul(it->second[0].substr(1));
    // A cursor past the last page gets valid JSON with no listing in it, and not an out-of-range
    // read.
    return Answer{.body = i < pages.size() ? pages[i] : R"({"bad":"cursor"})"};
  };
}

// Returns JSON text and not a Json value, because callers splice accounts into a page by string
// concatenation. With the default flags the account counts as a position; setting either flag to
// false makes one that must be left out.
std::string Account(const char* currency, const char* value, bool active = true,
                    bool ready = true) {
  return Json{{"currency", currency},
              {"available_balance", {{"value", value}, {"currency", currency}}},
              {"active", active},
              {"ready", ready}}
      .dump();
}

// Quantity 2, limit price 100.5 and filled size 0.5 are fixed, and tests compare against them. The
// defaults describe an order that the open listing keeps; another time in force or a pending
// cancellation makes one that it drops.
std::string OpenOrder(const char* id, const char* side, const char* tif = "GOOD_UNTIL_CANCELLED",
                      bool pending_cancel = false, const char* product = "BTC-USDC") {
  return Json{{"order_id", id},
              {"product_id", product},
              {"order_configuration",
               {{"limit_limit_gtc", {{"base_size", "2"}, {"limit_price", "100.5"}}}}},
              {"side", side},
              {"time_in_force", tif},
              {"filled_size", "0.5"},
              {"pending_cancel", pending_cancel}}
      .dump();
}

// An empty cursor marks the last page: OrderList({}, "") gives
// {"orders":[],"has_next":false,"cursor":""}. With any other cursor has_next is true, so the two
// fields agree. The cursor must not be null, as its first character is read.
std::string OrderList(std::vector<std::string> orders, const char* cursor) {
  std::string list;
  // The comma goes before each order except the first, which is recognised by the list still being
  // empty.
  for (const std::string& o : orders) list += (list.empty() ? "" : ",") + o;
  return std::string(R"({"orders":[)") + list + R"(],"has_next":)" + (*cursor ? "true" : "false") +
         R"(,"cursor":")" + cursor + R"("})";
}

class CoinbaseOrdersTest : public testing::Fixture {
 protected:
  // Gives access to PrepareOrder, which the tests call on the concrete class. The cast is not
  // checked at run time, so ex_ must already hold a Coinbase Exchange, which means after Start().
  Exchange& Coinbase() { return static_cast<Exchange&>(*ex_); }
};

TEST_F(CoinbaseOrdersTest, AccountInfoIsNeverAnEmptySuccess) {
  Start();
  // Clear() forgets the requests recorded so far but keeps the scripted replies. Whatever Start()
  // sent is dropped here, so the final check speaks only of AccountInfo, which must fail without
  // asking the server.
  server_.Clear();
  Result<exchutil::AccountInfo> info = ex_->AccountInfo(Context());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(errutil::Code(info.error()), 424);
  EXPECT_EQ(info.error().Text(), "coinbase: account information is not available");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CoinbaseOrdersTest, PositionsReadEveryPage) {
  // BTC comes on two pages with different balances, to show which one is kept. USDC has a zero
  // balance and must still appear in the result, unlike ETH, which is inactive, and SOL, which is
  // not ready.
  server_.Respond(
      "GET /accounts",
      Pages({"{\"accounts\":[" + Account("BTC", "0.5") + "," + Account("USDC", "0") + "," +
                 Account("ETH", "9", false) + "," + Account("SOL", "9", true, false) +
                 R"(],"has_next":true,"cursor":"c1"})",
             "{\"accounts\":[" + Account("BTC", "0.75") + R"(],"has_next":true,"cursor":"c2"})",
             // has_next without a cursor ends the listing too.
             "{\"accounts\":[" + Account("XRP", "3") + R"(],"has_next":true,"cursor":""})"}));
  Start();
  Result<exchutil::Positions> got = ex_->Positions(Context());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Inactive and unready accounts give nothing; a later page wins.
  EXPECT_EQ(*got, (exchutil::Positions{{"BTC", {Decimal::MustParse("0.75")}},
                                       {"USDC", {Decimal()}},
                                       {"XRP", {Decimal::FromInt(3)}}}));
  std::vector<Seen> pages = server_.Requests("GET /accounts");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "limit=250");
  // The query is compared as one string, so the order of parameters counts: cursor stands before
  // limit. The limit is repeated with each cursor.
  EXPECT_EQ(pages[1].query, "cursor=c1&limit=250");
  EXPECT_EQ(pages[2].query, "cursor=c2&limit=250");

  // A context that has ended reads no page.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  server_.Clear();
  EXPECT_TRUE(ex_->Positions(ctx).error().Is(ErrCanceled));
  EXPECT_TRUE(server_.Requests().empty());

  // Here "active" is a string where a boolean belongs. One malformed account fails the whole call
  // and is logged, rather than being skipped like an inactive one, so a caller never takes a
  // partial listing for its full positions.
  server_.Answer("GET /accounts", {.body = R"({"accounts":[{"active":"yes"}]})"});
  Result<exchutil::Positions> bad = ex_->Positions(Context());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(deps_.Logged("invalid account payload", "error"));
}

TEST_F(CoinbaseOrdersTest, ListingsEndAfterABoundOfPages) {
  // A service that always answers with another cursor.
  server_.Answer("GET /accounts", {.body = "{\"accounts\":[" + Account("BTC", "1") +
                                           R"(],"has_next":true,"cursor":"again"})"});
  Start();
  server_.Answer("GET /orders/historical/batch",
                 {.body = OrderList({OpenOrder("o1", "BUY")}, "again")});
  // The two listings return different result types, so each case wraps its call in a function that
  // gives back just the error.
  struct Case {
    const char* route;
    std::function<Error()> list;
    const char* want;
  } cases[] = {
      {"GET /accounts", [&]() -> Error { return ex_->Positions(Context()).error(); },
       "coinbase: the account listing runs past 20 pages"},
      {"GET /orders/historical/batch",
       [&]() -> Error {
         return ex_->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen})
             .error();
       },
       "coinbase: the open order listing runs past 20 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    server_.Clear();
    const Error err = c.list();
    EXPECT_EQ(err.Text(), c.want);
    // The code is 502 because the fault lies with the service's answers and not with the caller's
    // request.
    EXPECT_EQ(errutil::Code(err), 502);
    // The limit is exact: the 20th page is still read, and its cursor leads to the error instead
    // of a 21st request.
    EXPECT_EQ(server_.Requests(c.route).size(), 20u);
  }
}

TEST_F(CoinbaseOrdersTest, OrdersListOpenGoodTillCancelledLimitOrders) {
  // As Coinbase does today: "product_ids" filters, the deprecated
  // "product_id" is ignored and the orders of every product come back.
  testing::Responder pages =
      Pages({OrderList({OpenOrder("o1", "BUY"), OpenOrder("o2", "SELL", "IMMEDIATE_OR_CANCEL"),
                        OpenOrder("o3", "SELL", "GOOD_UNTIL_CANCELLED", true)},
                       "c1"),
             OrderList({OpenOrder("o4", "SELL")}, "")});
  // Wraps the paged answer to imitate the product filter. Unless product_ids is exactly BTC-USDC,
  // an ETH-USDC order is added to the page, so a client that relied on the old parameter would
  // return too many orders and fail the size check below.
  server_.Respond("GET /orders/historical/batch", [pages](const Seen& s) {
    httpserver::Values q;
    (void)httpserver::ParseQueryString(s.query, q);
    Answer a = pages(s);
    // Indexing creates an empty entry when the parameter is absent, so a missing filter compares
    // unequal just like a wrong one.
    if (q["product_ids"] != std::vector<std::string>{"BTC-USDC"}) {
      Json j = Json::parse(a.body);
      j["orders"].push_back(
          Json::parse(OpenOrder("eth", "SELL", "GOOD_UNTIL_CANCELLED", false, "ETH-USDC")));
      a.body = j.dump();
    }
    return a;
  });
  Start();
  Result<std::vector<exchutil::Order>> got = ex_->Orders(
      Context(),
      {.Symbol = kBTC, .Side = exchutil::Side::kSell, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Of the four orders two remain: o2 is immediate-or-cancel and o3 is already being cancelled.
  // That leaves o1 from the first page and o4 from the second, in listing order.
  ASSERT_EQ(got->size(), 2u);
  // The request asked for sells, yet this BUY order is kept with its own side. The side filter is
  // applied by the service through order_side, and the client reports the side it was sent without
  // filtering again.
  EXPECT_EQ((*got)[0], (exchutil::Order{.ID = "o1",
                                        .Side = exchutil::Side::kBuy,
                                        .TotalQuantity = Decimal::FromInt(2),
                                        .FilledQuantity = Decimal::MustParse("0.5"),
                                        .Price = Decimal::MustParse("100.5")}));
  EXPECT_EQ((*got)[1].ID, "o4");
  std::vector<Seen> seen = server_.Requests("GET /orders/historical/batch");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query,
            "limit=1000&order_side=SELL&order_status=OPEN&order_types=LIMIT&product_ids=BTC-USDC"
            "&product_type=SPOT");
  EXPECT_EQ(seen[1].query,
            "cursor=c1&limit=1000&order_side=SELL&order_status=OPEN&order_types=LIMIT"
            "&product_ids=BTC-USDC&product_type=SPOT");

  server_.Clear();
  // Only kOpen is accepted here. A filled, partially filled or missing status is refused before a
  // request is made, instead of returning an open listing that does not match the question.
  for (std::optional<exchutil::OrderStatus> status :
       {std::optional(exchutil::OrderStatus::kFilled), std::optional<exchutil::OrderStatus>(),
        std::optional(exchutil::OrderStatus::kPartiallyFilled)}) {
    EXPECT_TRUE(ex_->Orders(Context(), {.Symbol = kBTC, .Status = status})
                    .error()
                    .Is(exchutil::ErrInvalidOrderStatus));
  }
  // 7 is cast in to stand for a value outside the valid sides; it must be refused and not end up
  // in the query.
  EXPECT_TRUE(ex_->Orders(Context(), {.Symbol = kBTC,
                                      .Side = static_cast<exchutil::Side>(7),
                                      .Status = exchutil::OrderStatus::kOpen})
                  .error()
                  .Is(exchutil::ErrInvalidSide));
  EXPECT_TRUE(server_.Requests().empty());

  // A side Coinbase should never send fails the whole listing.
  server_.Answer("GET /orders/historical/batch",
                 {.body = OrderList({OpenOrder("o1", "BUY"), OpenOrder("o9", "HOLD")}, "")});
  EXPECT_TRUE(ex_->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen})
                  .error()
                  .Is(exchutil::ErrInvalidSide));
  EXPECT_TRUE(deps_.Logged("invalid open order side", "error"));

  // So does an order without its id, which could never be cancelled.
  server_.Answer("GET /orders/historical/batch",
                 {.body = OrderList({OpenOrder("o1", "BUY"), OpenOrder("", "SELL")}, "")});
  Result<std::vector<exchutil::Order>> nameless =
      ex_->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().Text(), "invalid open orders payload: invalid order_id");
}

// An order of List Orders in today's shape: every status, the client
// order id we gave it.
std::string ListedOrder(const char* id, const char* client_id, const char* status,
                        const char* filled, const char* product = "BTC-USDC") {
  // As in OpenOrder, quantity 2 and price 100.5 are fixed, here always with side SELL. Status and
  // filled size are separate parameters because the client's view of an order depends on both.
  return Json{
      {"order_id", id},
      {"product_id", product},
      {"user_id", "u-1"},
      {"order_configuration",
       {{"limit_limit_gtc", {{"base_size", "2"}, {"limit_price", "100.5"}, {"post_only", false}}}}},
      {"side", "SELL"},
      {"client_order_id", client_id},
      {"status", status},
      {"time_in_force", "GOOD_UNTIL_CANCELLED"},
      {"created_time", "2026-12-16T10:00:01.123456Z"},
      {"completion_percentage", "0"},
      {"filled_size", filled},
      {"average_filled_price", "100.5"},
      {"number_of_fills", "0"},
      {"filled_value", "0"},
      {"pending_cancel", false},
      {"size_in_quote", false},
      {"total_fees", "0"},
      {"order_type", "LIMIT"},
      {"product_type", "SPOT"}}
      .dump();
}

// Coinbase has no lookup by client order id: the product's orders of every
// status since a little before the placement are listed and searched.
TEST_F(CoinbaseOrdersTest, OrdersAreFoundAgainByOurClientOrderIDInTheListing) {
  Start();
  // A fixed placement time makes the expected start_date predictable.
  const Time placed = Time::FromUnixMilli(1'797'000'000'000);
  struct Case {
    const char* status;
    const char* filled;
    exchutil::OrderStatus want;
  };
  // The filled size matters only while an order is open: OPEN with 0.5 filled is partially filled
  // and OPEN with 0 is open, but CANCELLED with 0.5 stays cancelled. EXPIRED and FAILED also count
  // as cancelled, and PENDING and QUEUED as open, since they may still trade.
  for (const Case& c : {Case{"CANCELLED", "0.5", exchutil::OrderStatus::kCancelled},
                        Case{"EXPIRED", "0", exchutil::OrderStatus::kCancelled},
                        Case{"FAILED", "0", exchutil::OrderStatus::kCancelled},
                        Case{"FILLED", "2", exchutil::OrderStatus::kFilled},
                        Case{"OPEN", "0.5", exchutil::OrderStatus::kPartiallyFilled},
                        Case{"OPEN", "0", exchutil::OrderStatus::kOpen},
                        Case{"PENDING", "0", exchutil::OrderStatus::kOpen},
                        Case{"QUEUED", "0", exchutil::OrderStatus::kOpen}}) {
    SCOPED_TRACE(std::string(c.status) + " " + c.filled);
    server_.Clear();
    // Found on the second page, among others' orders (another product's
    // with the same id, a market order).
    server_.Respond(
        "GET /orders/historical/batch",
        Pages({OrderList({ListedOrder("o-1", "c-other", "FILLED", "2"),
                          ListedOrder("o-2", "c-1", "OPEN", "0", "ETH-USDC"),
                          R"({"order_id":"o-3","client_order_id":"c-x","side":"BUY",)"
                          R"("order_configuration":{"market_market_ioc":{"quote_size":"5"}}})"},
                         "c1"),
               OrderList({ListedOrder("o-4", "c-1", c.status, c.filled)}, "c2")}));
    // Three orders must be passed over first: o-1 has another client id, o-2 has the right id but
    // the wrong product, and o-3 has no limit configuration at all. The last one must not make the
    // listing fail.
    auto got = ex_->OrderByClientID(Context(), kBTC, "c-1", placed);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->order.ID, "o-4");
    EXPECT_EQ(got->order.Side, exchutil::Side::kSell);
    EXPECT_EQ(got->order.TotalQuantity, Decimal::MustParse("2"));
    EXPECT_EQ(got->order.FilledQuantity, Decimal::MustParse(c.filled));
    EXPECT_EQ(got->order.Price, Decimal::MustParse("100.5"));
    std::vector<Seen> asked = server_.Requests("GET /orders/historical/batch");
    // The second page offers cursor "c2", but the search stops at the match, so there are two
    // requests and not three.
    ASSERT_EQ(asked.size(), 2u);
    httpserver::Values q;
    ASSERT_FALSE(httpserver::ParseQueryString(asked[0].query, q));
    EXPECT_EQ(q["product_ids"], std::vector<std::string>{"BTC-USDC"});
    // The window opens five minutes before the placement, in UTC and whole seconds: 1797000000
    // seconds less 300 is 1796999700. The margin keeps an order from being missed when the two
    // clocks differ a little.
    EXPECT_EQ(q["start_date"],
              std::vector<std::string>{placed.Add(-5 * kMinute).UTC().FormatRFC3339Seconds()});
    // Every status: none named.
    EXPECT_EQ(q.count("order_status"), 0u);
    EXPECT_EQ(q.count("cursor"), 0u);
    // Emptied so that nothing from the first query can satisfy the check on the second.
    q.clear();
    ASSERT_FALSE(httpserver::ParseQueryString(asked[1].query, q));
    EXPECT_EQ(q["cursor"], std::vector<std::string>{"c1"});
  }

  // Absent from a complete listing: never placed.
  server_.Clear();
  server_.Respond(
      "GET /orders/historical/batch",
      Pages({OrderList({ListedOrder("o-1", "c-other", "FILLED", "2")}, "c1"), OrderList({}, "")}));
  EXPECT_EQ(ex_->OrderByClientID(Context(), kBTC, "c-1", placed).error(), exchutil::ErrNoSuchOrder);
  // Both pages have to be read before absence may be reported.
  EXPECT_EQ(server_.Requests("GET /orders/historical/batch").size(), 2u);

  // A listing that fails, or never ends, concludes nothing.
  server_.Answer("GET /orders/historical/batch",
                 {.status = 500, .body = R"({"error":"INTERNAL","message":"try later"})"});
  auto failed = ex_->OrderByClientID(Context(), kBTC, "c-1", placed);
  ASSERT_FALSE(failed.has_value());
  // ErrNoSuchOrder says that the order was never placed. Returned after a failed read, it could
  // lead a caller to place the same order a second time.
  EXPECT_FALSE(failed.error().Is(exchutil::ErrNoSuchOrder));
  server_.Clear();
  server_.Answer("GET /orders/historical/batch",
                 {.body = OrderList({ListedOrder("o-1", "c-other", "FILLED", "2")}, "again")});
  auto endless = ex_->OrderByClientID(Context(), kBTC, "c-1", placed);
  ASSERT_FALSE(endless.has_value());
  EXPECT_FALSE(endless.error().Is(exchutil::ErrNoSuchOrder));
  // The search obeys the same limit of 20 pages as the open order listing.
  EXPECT_EQ(server_.Requests("GET /orders/historical/batch").size(), 20u);
  // No create was sent to find out.
  EXPECT_TRUE(server_.Requests("POST /orders").empty());
}

// What order tracking asks of a record that left the open list: Get Order.
TEST_F(CoinbaseOrdersTest, OrdersAreLookedUpByTheirID) {
  Start();
  const char* id = "0b6a5a3c-9d1e-4c36-9f1b-6e0f3e0d1a2b";
  // The id is part of the scripted route, so the reply is reached only if the client puts the id
  // into the path unchanged.
  const std::string route = std::string("GET /orders/historical/") + id;
  struct Case {
    const char* status;
    const char* filled;
    exchutil::OrderStatus want;
  };
  for (const Case& c : {Case{"CANCELLED", "0.5", exchutil::OrderStatus::kCancelled},
                        Case{"EXPIRED", "0", exchutil::OrderStatus::kCancelled},
                        Case{"FILLED", "2", exchutil::OrderStatus::kFilled},
                        Case{"OPEN", "0.5", exchutil::OrderStatus::kPartiallyFilled}}) {
    SCOPED_TRACE(c.status);
    // A single order comes wrapped in an "order" object, unlike the "orders" array of a listing.
    server_.Answer(route,
                   {.body = R"({"order":)" + ListedOrder(id, "c-1", c.status, c.filled) + "}"});
    auto got = ex_->OrderByID(Context(), kBTC, id);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->order.ID, id);
    EXPECT_EQ(got->order.FilledQuantity, Decimal::MustParse(c.filled));
    EXPECT_EQ(got->order.TotalQuantity, Decimal::MustParse("2"));
  }
  // Another product's order is no answer for this symbol.
  server_.Answer(
      route, {.body = R"({"order":)" + ListedOrder(id, "c-1", "FILLED", "2", "ETH-USDC") + "}"});
  EXPECT_FALSE(ex_->OrderByID(Context(), kBTC, id).has_value());
  server_.Answer(route, {.status = 404, .body = R"({"error":"NOT_FOUND","message":"no order"})"});
  // A 404 becomes a named error, so a caller can tell an unknown id from a request that failed for
  // other reasons.
  EXPECT_EQ(ex_->OrderByID(Context(), kBTC, id).error(), exchutil::ErrNoSuchOrderID);
  // An id that would change the path is refused before anything is sent.
  server_.Clear();
  // The first id would climb to another route, the second would begin a query string, and the
  // empty one would leave the path without an id. All three give 400.
  for (const char* bad : {"../accounts", "a?b=c", ""}) {
    EXPECT_EQ(errutil::Code(ex_->OrderByID(Context(), kBTC, bad).error()), 400) << bad;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CoinbaseOrdersTest, PrepareOrderFitsIncrementsAndSkipsZeroBounds) {
  // ETH-USDC: base 0.001 (min 0.001, max 0), price 0.01; BTC-USDC: base
  // 1e-8 (min 1e-8, max 3400); SOL-USDC: every rule zero.
  Start();
  // Quantities are cut down to the increment on both sides: 1.23456 at 0.001 becomes 1.234. The
  // price depends on the side: 100.005 at 0.01 becomes 100.01 for a buy and 100 for a sell. Limits
  // apply as well: 0.0009 is below the ETH minimum of 0.001, and 3400.00000001 is already a
  // multiple of the BTC increment, so fitting cannot bring it under the maximum.
  struct Case {
    Symbol symbol;
    const char* side;
    const char* quantity;
    const char* price;
    const char* want_quantity;  // nullptr: fails with error
    const char* want_price;
    const char* error;
  } cases[] = {
      {kETH, "buy", "1.23456", "100.005", "1.234", "100.01", ""},
      {kETH, "sell", "1.23456", "100.005", "1.234", "100", ""},
      // A zero maximum is no maximum.
      {kETH, "buy", "1000000", "1", "1000000", "1", ""},
      {kETH, "buy", "0.0009", "1", nullptr, nullptr, "quantity is too low"},
      // The price is checked first.
      {kETH, "sell", "0.0009", "0.009", nullptr, nullptr, "price is too low"},
      {kBTC, "buy", "3400.00000001", "1", nullptr, nullptr, "quantity is too high"},
      {kBTC, "buy", "3400", "1", "3400", "1", ""},
      // Nothing to fit and nothing to check.
      {kSOL, "sell", "0.0000001", "0.0000001", "0.0000001", "0.0000001", ""},
      {Symbol("XRP", "USDC"), "buy", "1", "1", nullptr, nullptr, "invalid symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.String() + " " + c.side + " " + c.quantity + " @ " + c.price);
    auto got = Coinbase().PrepareOrder({.Symbol = c.symbol,
                                        .Side = exchutil::ParseSide(c.side).value(),
                                        .Quantity = Decimal::MustParse(c.quantity),
                                        .Price = Decimal::MustParse(c.price)});
    if (c.want_quantity == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_EQ(errutil::Code(got.error()), 400);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Only the second half of the returned pair, the fitted request, is checked. Comparing text
    // also fixes the form of the numbers: a price of 100 must not become "100.00".
    EXPECT_EQ(got->second.Quantity.String(), c.want_quantity);
    EXPECT_EQ(got->second.Price.String(), c.want_price);
  }
}

TEST_F(CoinbaseOrdersTest, PlaceOrderSendsAFittedLimitOrderOnce) {
  // Today's reply: the id only inside "success_response".
  server_.Answer("POST /orders",
                 {.body = R"({"success":true,"success_response":{"order_id":"ord-1",)"
                          R"("product_id":"ETH-USDC","side":"BUY","client_order_id":"c"},)"
                          R"("order_configuration":{"limit_limit_gtc":{"base_size":"1.234",)"
                          R"("limit_price":"100.01","post_only":false}}})"});
  Start();
  Result<exchutil::Order> placed =
      ex_->PlaceOrder(Context(), {.Symbol = kETH,
                                  .Side = exchutil::Side::kBuy,
                                  .Quantity = Decimal::MustParse("1.23456"),
                                  .Price = Decimal::MustParse("100.005")});
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  // The returned order shows what was sent, 1.234 at 100.01, and not what the caller asked for, so
  // later comparisons with the exchange's records agree.
  EXPECT_EQ(*placed, (exchutil::Order{.ID = "ord-1",
                                      .Side = exchutil::Side::kBuy,
                                      .TotalQuantity = Decimal::MustParse("1.234"),
                                      .Price = Decimal::MustParse("100.01")}));
  Seen req = Only("POST /orders");
  EXPECT_EQ(req.refused, "");
  // The token names the method, host and path of this one request, so each request needs a token
  // of its own.
  EXPECT_EQ(req.token.claims["uri"], "POST " + server_.HostAndPath() + "/orders");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // The client order id is generated anew and cannot be known beforehand. It is read from the
  // body, checked for its form, and then used to build the full expected text.
  const Json body = Json::parse(req.body);
  const std::string client_id = body.value("client_order_id", "");
  EXPECT_TRUE(IsSortableID(client_id)) << client_id;
  // An exact text comparison fixes the field order and shows that size and price travel as strings
  // and not as JSON numbers, which could lose digits.
  EXPECT_EQ(req.body, R"({"client_order_id":")" + client_id +
                          R"(","product_id":"ETH-USDC","side":"BUY","order_configuration":)"
                          R"({"limit_limit_gtc":{"base_size":"1.234","limit_price":"100.01"}}})");

  // Every placement has a client order id of its own.
  server_.Clear();
  ASSERT_TRUE(ex_->PlaceOrder(Context(), {.Symbol = kETH,
                                          .Side = exchutil::Side::kBuy,
                                          .Quantity = Decimal::FromInt(1),
                                          .Price = Decimal::FromInt(1)})
                  .has_value());
  const std::string second = Json::parse(Only("POST /orders").body).value("client_order_id", "");
  EXPECT_TRUE(IsSortableID(second)) << second;
  EXPECT_NE(second, client_id);

  // A failed placement is not repeated, even under a retry policy.
  server_.Clear();
  server_.Answer("POST /orders", {.status = 503});
  // This context asks for failed requests to be repeated. Placement must ignore it: after an error
  // the order may already exist, and a repeat would carry the risk of a second one.
  Context retrying = httpclient::WithRetryContext(Context(), httpclient::DefaultRetry());
  EXPECT_FALSE(ex_->PlaceOrder(retrying, {.Symbol = kETH,
                                          .Side = exchutil::Side::kSell,
                                          .Quantity = Decimal::FromInt(1),
                                          .Price = Decimal::FromInt(1)})
                   .has_value());
  EXPECT_EQ(server_.Requests("POST /orders").size(), 1u);
  ExpectNoSecretsLeaked();
}

// Coinbase acts on an order or a cancellation and the connection dies
// before its reply. The reads before it left a kept-alive connection, which
// libcurl would take and, once it died, send the request again on a fresh
// one: each request reaches Coinbase once and fails.
TEST_F(CoinbaseOrdersTest, AnOrderIsNeverSentTwiceWhenItsConnectionDies) {
  server_.Answer("POST /orders",
                 {.body = R"({"success":true,"success_response":{"order_id":"ord-1"}})"});
  server_.Answer("POST /orders/batch_cancel",
                 {.body = R"({"results":[{"success":true,"order_id":"ord-1"}]})"});
  // The proxy stands between client and server, and its address has to be in the configuration
  // before Start(). The server still records what passes through, so a request can count as
  // delivered although its reply was lost.
  httpclient::testing::DropProxy proxy(server_.RESTURL());
  // Only requests other than GET lose their connection, so the reads during Start() succeed and
  // can leave an open connection behind for the order to use.
  proxy.DropWhen([](const httpclient::testing::DropProxy::Seen& s) { return s.method != "GET"; });
  server_.ReachedVia(proxy.Port());
  Start([&](Config& c) { c.RESTURL = proxy.Via(server_.RESTURL()); });

  EXPECT_FALSE(ex_->PlaceOrder(Context(), {.Symbol = kETH,
                                           .Side = exchutil::Side::kBuy,
                                           .Quantity = Decimal::FromInt(1),
                                           .Price = Decimal::FromInt(1)})
                   .has_value());
  // The server did receive the order although the caller saw a failure. A failed PlaceOrder
  // therefore does not prove that no order exists.
  EXPECT_EQ(server_.Requests("POST /orders").size(), 1u);
  // CancelOrder returns an Error, which is true when something went wrong, so this expects a
  // failure.
  EXPECT_TRUE(ex_->CancelOrder(Context(), {.Symbol = kETH, .ID = "ord-1"}));
  EXPECT_EQ(server_.Requests("POST /orders/batch_cancel").size(), 1u);
  for (const Seen& s : server_.Requests()) EXPECT_EQ(s.refused, "") << s.method << " " << s.path;
}

TEST_F(CoinbaseOrdersTest, PlacedOrderIDComesFromEitherPlace) {
  Start();
  // A non-empty id inside "success_response" wins over the top-level one; an empty one there falls
  // back to it. The number 7 is not accepted as an id, since ids are strings.
  struct Case {
    const char* reply;
    const char* want_id;  // nullptr: fails with 400 "order id was not returned"
  } cases[] = {
      {R"({"success":true,"success_response":{"order_id":"new"}})", "new"},
      // The older form, and both at once.
      {R"({"success":true,"order_id":"old"})", "old"},
      {R"({"success":true,"order_id":"old","success_response":{"order_id":"new"}})", "new"},
      {R"({"success":true,"order_id":"old","success_response":{"order_id":""}})", "old"},
      // A success without an id is no order at all.
      {R"({"success":true})", nullptr},
      {R"({"success":true,"order_id":"","success_response":{"product_id":"BTC-USDC"}})", nullptr},
      {R"({"success":true,"success_response":{"order_id":7}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.Answer("POST /orders", {.body = c.reply});
    Result<exchutil::Order> got = ex_->PlaceOrder(Context(), {.Symbol = kBTC,
                                                              .Side = exchutil::Side::kSell,
                                                              .Quantity = Decimal::FromInt(1),
                                                              .Price = Decimal::FromInt(5)});
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "order id was not returned");
      EXPECT_EQ(errutil::Code(got.error()), 400);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->ID, c.want_id);
  }
}

TEST_F(CoinbaseOrdersTest, RefusedOrdersExplainWhy) {
  Start();
  // The reason is the first non-empty of new_order_failure_reason, preview_failure_reason and
  // error; failure_reason serves when there is no error_response. The text in brackets is
  // error_details, or message if that is empty. With nothing to report, the text ends after the
  // colon and space.
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"success":false,"failure_reason":"UNKNOWN_FAILURE_REASON","error_response":{)"
       R"("error":"INSUFFICIENT_FUND","message":"Insufficient balance in source account",)"
       R"("error_details":"","preview_failure_reason":"PREVIEW_INSUFFICIENT_FUND",)"
       R"("new_order_failure_reason":""}})",
       "order placement failed: PREVIEW_INSUFFICIENT_FUND (Insufficient balance in source "
       "account)"},
      {R"({"success":false,"error_response":{"new_order_failure_reason":"INVALID_LIMIT_PRICE",)"
       R"("preview_failure_reason":"X","error_details":"too far","message":"m"}})",
       "order placement failed: INVALID_LIMIT_PRICE (too far)"},
      {R"({"success":false,"error_response":{"error":"E"}})", "order placement failed: E"},
      {R"({"success":false,"failure_reason":"F"})", "order placement failed: F"},
      {R"({"success":false})", "order placement failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.Answer("POST /orders", {.body = c.reply});
    Result<exchutil::Order> got = ex_->PlaceOrder(Context(), {.Symbol = kBTC,
                                                              .Side = exchutil::Side::kSell,
                                                              .Quantity = Decimal::FromInt(1),
                                                              .Price = Decimal::FromInt(5)});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(errutil::Code(got.error()), 400);
  }
  server_.Clear();
  EXPECT_TRUE(ex_->PlaceOrder(Context(), {.Symbol = kBTC,
                                          .Side = exchutil::Side::kNone,
                                          .Quantity = Decimal::FromInt(1),
                                          .Price = Decimal::FromInt(5)})
                  .error()
                  .Is(exchutil::ErrInvalidSide));
  // An order without a side is refused before anything is sent.
  EXPECT_TRUE(server_.Requests().empty());

  // An array is valid JSON but not the object a reply should be, so it must give an error and a
  // log entry, not an order.
  server_.Answer("POST /orders", {.body = "[]"});
  EXPECT_FALSE(ex_->PlaceOrder(Context(), {.Symbol = kBTC,
                                           .Side = exchutil::Side::kBuy,
                                           .Quantity = Decimal::FromInt(1),
                                           .Price = Decimal::FromInt(5)})
                   .has_value());
  EXPECT_TRUE(deps_.Logged("invalid order creation payload", "error"));
}

TEST_F(CoinbaseOrdersTest, CancelOrderReadsItsOwnResult) {
  Start();
  // The result is found by order id and not by position. In the first case the failed entry for
  // "x" is passed over and "o1" succeeds; in the third a success for "o2" says nothing about "o1",
  // so the call fails.
  struct Case {
    const char* reply;
    const char* want;  // "" for success
    // 0 means that the code is not checked, which covers both success and the unreadable reply.
    int code;
  } cases[] = {
      {R"({"results":[{"success":false,"order_id":"x"},{"success":true,"order_id":"o1"}]})", "", 0},
      {R"({"results":[{"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"o1"}]})",
       "order cancellation failed: UNKNOWN_CANCEL_ORDER", 400},
      {R"({"results":[{"success":true,"order_id":"o2"}]})",
       "order cancellation status was not returned", 400},
      {R"({"results":[]})", "order cancellation status was not returned", 400},
      {R"(not json)", "invalid order cancellation payload", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.Clear();
    server_.Answer("POST /orders/batch_cancel", {.body = c.reply});
    Error err = ex_->CancelOrder(Context(), {.Symbol = kBTC, .ID = "o1"});
    EXPECT_EQ(err.Text(), c.want);
    if (c.code != 0) {
      EXPECT_EQ(errutil::Code(err), c.code);
    }
    // A single cancellation still goes out through the batch route, as a list of one.
    EXPECT_EQ(Only("POST /orders/batch_cancel").body, R"({"order_ids":["o1"]})");
  }
}

TEST_F(CoinbaseOrdersTest, PositionPollPublishesPeriodically) {
  server_.Answer("GET /accounts", {.body = "{\"accounts\":[" + Account("BTC", "2") + "]}"});
  // The short period lets the test see several polls without a long wait.
  Start([](Config& c) { c.positions_period = 300 * kMillisecond; });
  testing::Published published(*broker_);
  // Two publications show that the poll repeats. The balance stays at 2 throughout, so an
  // unchanged position is published again and not held back.
  ASSERT_GE(published.WaitFor(2).size(), 2u);
  for (const std::string& e : published.All()) EXPECT_EQ(e, "positions BTC=2");
  EXPECT_TRUE(deps_.Logged("syncing positions", "debug"));
  ASSERT_FALSE(ex_->Close());
  // Counted only after Close() has returned, so polls that ran before then do not matter.
  const std::size_t after_close = server_.Requests("GET /accounts").size();
  // 700 ms covers two periods of 300 ms, so a poll that was still running would show up as an
  // extra request.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server_.Requests("GET /accounts").size(), after_close);  // stopped
  // Destroys the exchange while the local listener still exists; left to the fixture, it would
  // outlive it.
  ex_.reset();
}

}  // namespace
}  // namespace qv::coinbase
