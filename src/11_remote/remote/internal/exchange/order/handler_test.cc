// The order API and its topic, over the paper exchange with order tracking
// in the system database.
#include "11_remote/remote/internal/exchange/order/handler.h"

#include <gtest/gtest.h>

#include <map>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/internal/page.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::orders {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

// Each test gets its own Env with one tradable symbol and no active exchange; a test that places
// orders has to activate a configuration first.
class OrderAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.market->symbols = {asset::Symbol("BTC", "USDT")};
    // Holds both order permissions, so a 403 in these tests has another cause unless the test
    // builds a narrower cookie.
    h_ = Env::WithCookie(env_.CookieWith(P::kExchangeOrdersRead | P::kExchangeOrdersWrite));
  }
  Reply Post(const std::string& body) {
    return env_.Call("POST", "/api/exchange/orders", body, h_);
  }
  // Counts in the store directly, so checking that nothing was recorded does not rest on the API
  // under test.
  uint64_t Stored() { return *env_.system->CountOrders(Context()); }

  Env env_;
  testing::Headers h_;
};

// The spaces and capitals in the side are accepted, and the order comes back with "buy". It costs
// 2 x 100 = 200, which the paper balance covers, unlike the 100 x 100 = 10000 of the refused case
// below.
constexpr char kBuy[] = R"({"symbol":"BTC_USDT","side":" BUY ","quantity":"2","price":"100"})";

TEST_F(OrderAPITest, ManualOrders) {
  // No active exchange: refused before the body is read.
  for (const char* body : {kBuy, "not json"}) {
    Reply r = Post(body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.Message(), "operation cannot be performed without an active config");
  }
  // ActivateByID returns an Error that is true on failure, so ASSERT_FALSE means the activation
  // worked.
  ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), env_.AddPaperConfig("paper")));
  auto ws = env_.Dial(Env::WithCookie(env_.CookieWith(P::kExchangeOrdersRead)));
  ASSERT_TRUE(ws);
  // Subscribed before anything is posted, so the update of the first placed order cannot be
  // missed.
  ASSERT_TRUE(Env::Subscribe(**ws, "update@exchange.orders"));

  // The first five are stopped while the body is read: an unknown side, a missing side, a wrong
  // symbol separator, a quantity that is no number and a boolean price. Only the last one reaches
  // the exchange.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"symbol":"BTC_USDT","side":"hold","quantity":"1","price":"1"})", "invalid JSON body"},
      {R"({"symbol":"BTC_USDT","quantity":"1","price":"1"})", "invalid JSON body"},
      {R"({"symbol":"BTC-USDT","side":"buy","quantity":"1","price":"1"})", "invalid JSON body"},
      {R"({"symbol":"BTC_USDT","side":"buy","quantity":"one","price":"1"})", "invalid JSON body"},
      {R"({"symbol":"BTC_USDT","side":"buy","quantity":"1","price":true})", "invalid JSON body"},
      // The exchange's own refusal: more than the balance.
      {R"({"symbol":"BTC_USDT","side":"buy","quantity":"100","price":"100"})",
       "quantity is too big"},
  };
  for (const auto& [body, message] : refused) {
    Reply r = Post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Message(), message) << body;
    EXPECT_FALSE(r.HasHeader("location")) << body;
  }
  // Neither a body error nor the exchange's refusal may leave an order behind.
  EXPECT_EQ(Stored(), 0u);

  Reply placed = Post(kBuy);
  ASSERT_EQ(placed.status, 201) << placed.body;
  nlohmann::json o = placed.JSON();
  std::string id = o["id"];
  EXPECT_TRUE(IsSortableID(id));
  EXPECT_EQ(placed.Header("location"), "/api/exchange/orders/" + id);
  EXPECT_EQ(o["manual"], true);
  EXPECT_EQ(o["side"], "buy");
  EXPECT_EQ(o["symbol"], "BTC_USDT");
  EXPECT_EQ(o["identity"]["id"], env_.exchanges->ActiveConfig()->Identity.ID);
  // The first message on the socket has to be this order's, which also shows that the refused
  // requests published no update before it.
  nlohmann::json update = NextMessage(**ws);
  EXPECT_EQ(update["topic"], "pub~update@exchange.orders");
  EXPECT_EQ(update["payload"]["id"], id);
  EXPECT_EQ(update["payload"]["manual"], true);

  Reply fetched = env_.Call("GET", "/api/exchange/orders/" + id, "", h_);
  EXPECT_EQ(fetched.JSON()["external_id"], o["external_id"]);
  // A well-formed id that no order has gives 404; a malformed one would be a bad request instead.
  EXPECT_EQ(env_.Call("GET", "/api/exchange/orders/" + NewSortableID(), "", h_).status, 404);
  EXPECT_EQ(env_.Call("GET", "/api/exchange/orders/count", "", h_).JSON(),
            nlohmann::json({{"count", 1}}));
  // A listing without a limit is refused rather than given a default.
  EXPECT_EQ(env_.Call("GET", "/api/exchange/orders", "", h_).Message(), "invalid limit");
  Reply page =
      env_.Call("GET", "/api/exchange/orders?limit=5&page=1&filter-manual-eq=true", "", h_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.JSON()["orders"].size(), 1u);
  // Beyond the last page the list is an empty array, not null, and page_count still tells the real
  // total: one order at five a page is one page.
  Reply past = env_.Call("GET", "/api/exchange/orders?limit=5&page=9", "", h_);
  EXPECT_EQ(past.JSON()["orders"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 1);

  auto reader = Env::WithCookie(env_.CookieWith(P::kExchangeOrdersRead));
  // The two permissions are independent: reading alone may not place, and writing alone, checked
  // next, may not read the count.
  EXPECT_EQ(env_.Call("POST", "/api/exchange/orders", kBuy, reader).status, 403);
  EXPECT_EQ(env_.Call("GET", "/api/exchange/orders/count", "",
                      Env::WithCookie(env_.CookieWith(P::kExchangeOrdersWrite)))
                .status,
            403);
}

// While the store refuses orders, a manual order is refused before it is
// sent, and the answer names why: the operator has to mend it.
TEST_F(OrderAPITest, AnOrderThatCannotBeRecordedIsRefusedWithTheCause) {
  ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), env_.AddPaperConfig("paper")));
  // Puts the tracking into its failed state by report alone; the database itself keeps working,
  // which is why Stored can still be asked below.
  env_.manager->OrderTracking()->ReportStoreFailure(NewError("database or disk is full"));
  Reply r = Post(kBuy);
  EXPECT_EQ(r.status, 503);
  // The cause must reach the caller although the status is a 5xx, which depends on Create treating
  // this error apart from the others.
  EXPECT_EQ(r.Message(), "orders cannot be recorded: database or disk is full");
  EXPECT_EQ(Stored(), 0u);
}

// A page's answer is written as text: it must be the dump of the page's JSON
// tree, byte for byte, for full, partial, sorted, filtered and empty pages
// of orders whose texts need escapes or hold invalid UTF-8.
TEST_F(OrderAPITest, PagesAreTheDumpOfTheirJSONTree) {
  ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), env_.AddPaperConfig("paper")));
  const exchutil::Identity identity = env_.exchanges->ActiveConfig()->Identity;
  // A plain text, one with a quote and a backslash, one with control characters, one with valid
  // two-byte UTF-8, and one with invalid bytes: 0xff cannot occur in UTF-8, and 0xc3 lacks the
  // byte that should follow it.
  const char* external[] = {"ex-plain", R"(ex"quote\back)", "ex\n\t\x01", "ex-caf\xc3\xa9",
                            "ex-\xff\xc3"};
  Time t0 = *Time::ParseRFC3339("2024-02-19T12:41:00.120Z");
  // The remainders mix the optional fields over seven orders, so that set and unset values both
  // get written. Odd numbers are buys (three) and even ones sells (four); the tiny price falls on
  // 0, 3 and 6.
  for (int i = 0; i < 7; ++i) {
    order::Order o;
    o.ID = NewSortableID();
    o.Identity = identity;
    // Numbers 5 and 6 reuse the first two texts, and the suffix keeps their external ids distinct.
    o.ExternalID = std::string(external[i % 5]) + (i >= 5 ? "-again" : "");  // unique per identity
    o.Symbol = asset::Symbol("BTC", "USDT");
    o.Side = i % 2 ? exchutil::Side::kBuy : exchutil::Side::kSell;
    o.Price = Decimal::MustParse(i % 3 ? "64000.5" : "0.00000001");
    o.TotalQuantity = Decimal::MustParse("0.25");
    o.FilledQuantity = Decimal::MustParse(i % 2 ? "0.25" : "0");
    // Gives all three states: false for 1, true for 4, and unset for the rest.
    if (i % 3 == 1) o.Cancelled = i % 2 == 0;
    o.Manual = i % 2 == 0;
    // Each order is placed a second before the previous one, so no two share a placing time.
    o.PlacedAt = t0.Add(-i * kSecond);
    if (i % 2) o.AcceptedAt = o.PlacedAt.Add(kMillisecond);
    if (i % 4 == 1) o.ClosedAt = o.PlacedAt.Add(kSecond);
    Error err = env_.system->CreateOrder(Context(), o);
    ASSERT_FALSE(err) << err.Text();
  }
  // A query string with the Query it should parse to. The string goes through the API and the
  // struct straight to the store, so a wrong pairing shows up as differing bodies.
  struct Case {
    const char* query;
    httpserver::Query q;
  };
  // With seven orders, three a page gives 3, 3 and 1, so page 3 is a partial one. Page 9 lies past
  // the end, the manual filter matches exactly the four even orders and fills its page, the buy
  // filter matches three, and no order has the ETH symbol.
  const Case cases[] = {
      {"limit=3&page=1", {.Limit = 3, .Page = 1}},
      {"limit=3&page=3", {.Limit = 3, .Page = 3}},
      {"limit=50&page=1", {.Limit = 50, .Page = 1}},
      {"limit=5&page=9", {.Limit = 5, .Page = 9}},
      {"limit=4&page=1&filter-manual_eq=true",
       {.Limit = 4, .Page = 1, .Filters = {{"manual_eq", "true"}}}},
      {"limit=2&page=2&sort-1-filled_quantity=asc",
       {.Limit = 2, .Page = 2, .SortKeys = {{.Key = "filled_quantity", .Asc = true}}}},
      {"limit=5&page=1&filter-side_eq=buy",
       {.Limit = 5, .Page = 1, .Filters = {{"side_eq", "buy"}}}},
      {"limit=5&page=1&filter-symbol_eq=ETH_USDT",
       {.Limit = 5, .Page = 1, .Filters = {{"symbol_eq", "ETH_USDT"}}}},
  };
  for (const Case& c : cases) {
    Reply r = env_.Call("GET", std::string("/api/exchange/orders?") + c.query, "", h_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.query;
    auto page = env_.system->FetchManyOrders(Context(), c.q);
    ASSERT_TRUE(page.has_value()) << c.query;
    auto tree = PageJSON("orders", page->orders, page->page_count, [](const order::Order& o) {
      nlohmann::ordered_json j;
      order::to_json(j, o);
      return j;
    });
    ASSERT_TRUE(tree.has_value());
    // The dump is compact and replaces invalid UTF-8 with U+FFFD; the default handler would throw
    // on the fifth external id. AppendJSON has to make the same replacements for the bytes to
    // agree.
    EXPECT_EQ(r.body, tree->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << c.query;
  }
}

// Uses its own Env instead of the fixture's, since the limit on unarchived orders is given when
// the Env is built.
TEST(OrderPlacementTest, APlacedOrderIsAlwaysAnsweredAsPlaced) {
  // Keeping one unarchived order, behind one placed in the future: a new
  // order is archived as it is recorded, so its record cannot be read back.
  Env env(testing::EnvOptions{.max_unarchived_orders = 1});
  env.market->symbols = {asset::Symbol("BTC", "USDT")};
  ASSERT_FALSE(env.exchanges->ActivateByID(Context(), env.AddPaperConfig("paper")));
  order::Order later;
  later.ID = NewSortableID();
  later.Identity = env.exchanges->ActiveConfig()->Identity;
  later.ExternalID = "later";
  later.Symbol = asset::Symbol("BTC", "USDT");
  later.Side = exchutil::Side::kBuy;
  // A day ahead, so it stays the newest and takes the only unarchived place when the posted order
  // arrives.
  later.PlacedAt = Now().Add(24 * kHour);
  ASSERT_FALSE(env.system->CreateOrder(Context(), later));

  // The live data permission is for the positions request at the end; placing needs only the write
  // permission, even though the reply shows the order.
  auto h = Env::WithCookie(env.CookieWith(P::kExchangeOrdersWrite | P::kExchangeLiveDataRead));
  Reply r = env.Call("POST", "/api/exchange/orders", kBuy, h);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(r.HasHeader("location"));  // no record to point at
  // The empty id marks the answer built from the placement itself, while the external id still
  // lets the caller find the order at the exchange.
  EXPECT_EQ(r.JSON()["id"], "");
  EXPECT_FALSE(r.JSON()["external_id"].get<std::string>().empty());
  EXPECT_EQ(r.JSON()["total_quantity"], "2");
  EXPECT_EQ(r.JSON()["manual"], true);
  // The order was placed, once: the balance moved.
  EXPECT_EQ(env.Call("GET", "/api/exchange/live/positions", "", h).JSON()["BTC"]["quantity"], "2");
}

TEST_F(OrderAPITest, AnActivationInBetweenPlacesNothing) {
  std::string first = env_.AddPaperConfig("first");
  std::string second = env_.AddPaperConfig("second");
  ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), first));
  // The hook runs after the next Active call, which in Create lies between the two configuration
  // reads. The first read sees "first" and the second sees "second", so the ids differ and the
  // request ends before PlaceOrder.
  env_.exchanges->AfterNextActive(
      [&] { ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), second)); });
  Reply r = Post(kBuy);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Message(), "active exchange changed");
  EXPECT_EQ(Stored(), 0u);
  // The hook fires once, so this attempt finds the same configuration on both reads and is
  // recorded under the newly active identity.
  Reply next = Post(kBuy);
  ASSERT_EQ(next.status, 201);
  EXPECT_EQ(next.JSON()["identity"]["id"], env_.exchanges->ActiveConfig()->Identity.ID);
}

TEST_F(OrderAPITest, APersonResolvesThePlacementsOfUnknownOutcome) {
  ASSERT_FALSE(env_.exchanges->ActivateByID(Context(), env_.AddPaperConfig("paper")));
  const exchutil::Identity identity = env_.exchanges->ActiveConfig()->Identity;
  // Writes an open intent straight into the store, as if a placement had never got its reply, and
  // returns its id. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
  auto intent = [&](Time created) {
    order::Intent i{.ID = NewSortableID(),
                    .Identity = identity,
                    .client_order_id = "c-" + NewSortableID(),
                    .Symbol = asset::Symbol("BTC", "USDT"),
                    .Side = exchutil::Side::kSell,
                    .Quantity = Decimal::MustParse("0.5"),
                    .Price = Decimal::MustParse("101.5"),
                    .Manual = false,
                    .CreatedAt = created,
                    .ClosedAt = std::nullopt,
                    .Outcome = {},
                    .ExternalID = {}};
    EXPECT_FALSE(env_.system->CreateIntent(Context(), i));
    return i.ID;
  };
  // The age decides the status: an intent an hour old is past being in flight, while one created
  // now still is.
  const std::string dismissed = intent(Now().Add(-kHour));
  const std::string found = intent(Now().Add(-kHour).Add(kSecond));
  const std::string flying = intent(Now());
  // Maps each id to its status, so the comparisons below do not depend on the order of the rows.
  auto listed = [&] {
    std::map<std::string, std::string> out;
    Reply r = env_.Call("GET", "/api/exchange/orders/unknown", "", h_);
    EXPECT_EQ(r.status, 200) << r.body;
    // Held: a loop over a part of a temporary outlives it before C++23.
    const nlohmann::json body = r.JSON();
    for (const auto& i : body["intents"]) out[i["id"]] = i["status"];
    return out;
  };
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{dismissed, "outcome unknown"},
                                                          {found, "outcome unknown"},
                                                          {flying, "in flight"}}));

  const std::string base = "/api/exchange/orders/unknown/";
  const std::string body = R"({"exchange_order_id":" ex-found "})";
  struct Refused {
    const char* method;
    std::string id;
    std::string body;
    int status;
  };
  // The unknown and in-flight ids come with a valid body, so the id alone causes the refusal. The
  // last four name an intent that could be resolved, so there the body is the cause.
  const Refused refused[] = {
      {"DELETE", NewSortableID(), "", 404},
      {"DELETE", flying, "", 409},
      {"DELETE", "not-an-id", "", 400},
      {"POST", NewSortableID(), body, 404},
      {"POST", flying, body, 409},
      {"POST", found, "not json", 400},
      {"POST", found, "{}", 400},
      {"POST", found, R"({"exchange_order_id":""})", 400},
      {"POST", found, R"({"exchange_order_id":7})", 400},
  };
  for (const Refused& c : refused) {
    Reply r = env_.Call(c.method, base + c.id, c.body, h_);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.id << " " << c.body << " " << r.body;
  }
  auto reader = Env::WithCookie(env_.CookieWith(P::kExchangeOrdersRead));
  // Reading permission lets a person see these placements but not resolve them, by either method.
  EXPECT_EQ(env_.Call("DELETE", base + dismissed, "", reader).status, 403);
  EXPECT_EQ(env_.Call("POST", base + found, body, reader).status, 403);
  // All three are still open, so none of the refused requests closed an intent on its way to
  // failing.
  EXPECT_EQ(listed().size(), 3u);

  EXPECT_EQ(env_.Call("DELETE", base + dismissed, "", h_).status, 204);
  // The intent is closed now, and a closed one is answered like one that never existed.
  EXPECT_EQ(env_.Call("DELETE", base + dismissed, "", h_).status, 404);

  Reply recorded = env_.Call("POST", base + found, body, h_);
  ASSERT_EQ(recorded.status, 201) << recorded.body;
  nlohmann::json o = recorded.JSON();
  EXPECT_EQ(recorded.Header("location"), "/api/exchange/orders/" + o["id"].get<std::string>());
  // Stored without the surrounding spaces that the request body had.
  EXPECT_EQ(o["external_id"], "ex-found");
  EXPECT_EQ(o["symbol"], "BTC_USDT");
  EXPECT_EQ(o["side"], "sell");
  // Price, quantity, side and symbol come from the intent; the request supplied only the
  // exchange's id.
  EXPECT_EQ(o["price"], "101.5");
  EXPECT_EQ(o["total_quantity"], "0.5");
  EXPECT_EQ(o["identity"]["id"], identity.ID);
  // Reading the order back gives the same document as the reply, which shows that the record was
  // committed and not just answered.
  EXPECT_EQ(env_.Call("GET", "/api/exchange/orders/" + o["id"].get<std::string>(), "", h_).JSON(),
            o);
  // Sending the same resolution again finds no open intent, so a repeated request does not record
  // a second order.
  EXPECT_EQ(env_.Call("POST", base + found, body, h_).status, 404);
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{flying, "in flight"}}));
}

}  // namespace
}  // namespace qv::remote::orders
