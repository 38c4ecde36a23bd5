/*
 * Tests how the system database stores, archives, updates and filters orders. The fixture opens
 * the database with a chosen bound on unarchived orders and stores one exchange config for each of
 * two identities, which the orders then refer to. Tests build orders in memory, store them through
 * db_ and mostly compare the external ids a fetch returns, in order, because those are short and
 * chosen by the test. Times come from At with small offsets, so placement order is easy to read
 * from the numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/httpserver/errors.h"
#include "internal/db/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::Q;
using testing::StoreTest;

class OrderStoreTest : public StoreTest {
 protected:
  void SetUp() override { Reopen(0); }
  // Opens the database with the given bound and gives a_ and b_ new identities. SetUp has already
  // done this once with 0, so a test that wants another bound must call it before building orders,
  // which copy the identity.
  void Reopen(uint64_t max_unarchived) {
    Options o = Opts();
    o.MaxUnarchivedOrders = max_unarchived;
    Open(o);
    // a_ becomes the "binance" identity and b_ the "coinbase" one; the filter cases on identity
    // type rely on this split.
    for (auto* id : {&a_, &b_}) {
      *id = exchutil::NewIdentity(id == &a_ ? "binance" : "coinbase").value();
      exchange::Config c;
      c.ID = NewSortableID();
      c.Name = id->ID;
      c.Scheme = std::make_shared<testing::TestScheme>();
      c.Identity = *id;
      // An order whose identity is not stored is refused, so both must exist before a test creates
      // orders.
      QV_ASSERT_OK(db_->CreateExchangeConfig(Context(), c));
    }
  }

  // Builds an order without storing it. AcceptedAt, ClosedAt and Cancelled stay unset, and the
  // caller sets them when a test needs them.
  order::Order Order(const exchutil::Identity& id, std::string external, Time placed,
                     std::string_view filled = "0") {
    order::Order o;
    o.ID = NewSortableID();
    o.Identity = id;
    o.ExternalID = std::move(external);
    o.Symbol = asset::ParseSymbol("BTC_USDT").value();
    o.Side = "buy";
    o.Price = Decimal::MustParse("64123.12345678901234567890");
    o.TotalQuantity = Decimal::MustParse("10");
    o.FilledQuantity = Decimal::MustParse(filled);
    o.PlacedAt = placed;
    return o;
  }

  // Returns the external ids of the fetched page in the order received. It uses EXPECT because
  // ASSERT macros work only in functions returning void; a failed fetch is reported and gives an
  // empty list.
  std::vector<std::string> External(const httpserver::Query& q) {
    std::vector<std::string> out;
    auto page = db_->FetchManyOrders(Context(), q);
    EXPECT_TRUE(page) << page.error().Text();
    if (page) {
      for (const auto& o : page->Orders) out.push_back(o.ExternalID);
    }
    return out;
  }

  exchutil::Identity a_, b_;
};

TEST_F(OrderStoreTest, ArchivesAllButTheNewestOverAllIdentities) {
  Reopen(2);
  Context ctx;
  // A fixed clock makes the archive time predictable. The third insert below exceeds the bound of
  // 2 and archives order "1" at this time.
  clock_.Set(Time::FromUnix(2'000'000'100));
  order::Order first = Order(a_, "1", At(1));
  QV_ASSERT_OK(db_->CreateOrder(ctx, first));
  QV_ASSERT_OK(db_->CreateOrder(ctx, Order(b_, "2", At(2))));
  QV_ASSERT_OK(db_->CreateOrder(ctx, Order(a_, "3", At(3))));
  // The kept orders belong to different identities, "3" to a_ and "2" to b_, so the bound covers
  // all identities together rather than each one.
  EXPECT_EQ(External(Q()), (std::vector<std::string>{"3", "2"}));

  // Archived: gone from fetches, still counted.
  EXPECT_TRUE(db_->FetchOrderByID(ctx, first.ID).error().Is(errutil::ErrNoRows));
  EXPECT_TRUE(db_->FetchOrderByExternalID(ctx, a_.ID, "1").error().Is(errutil::ErrNoRows));
  EXPECT_EQ(db_->CountOrders(ctx).value(), 3u);

  // Placed before the kept ones: archived by its own insert.
  clock_.Set(Time::FromUnix(2'000'000'200));
  // At(0) is older than both kept orders, so this newest insert is the one that goes over the
  // bound.
  order::Order late = Order(b_, "old", At(0));
  QV_ASSERT_OK(db_->CreateOrder(ctx, late));
  EXPECT_EQ(External(Q()), (std::vector<std::string>{"3", "2"}));

  // Each row keeps the time it was archived at.
  std::vector<std::string> stamps;
  QV_ASSERT_OK(db_->sql().Query(
      ctx, "SELECT archived_at FROM orders WHERE archived_at IS NOT NULL ORDER BY placed_at", {},
      [&](const dbutil::Row& r) {
        stamps.emplace_back(r.Text(0));
        return Error();
      }));
  // Sorted by placement, "old" at At(0) comes before "1" at At(1), so the later stamp is first.
  // The second archiving must not have overwritten the stamp ending in 100.
  EXPECT_EQ(stamps, (std::vector<std::string>{sqlutil::FormatTime(Time::FromUnix(2'000'000'200)),
                                              sqlutil::FormatTime(Time::FromUnix(2'000'000'100))}));

  // Archived rows still take updates by id.
  first.FilledQuantity = Decimal::MustParse("1");
  QV_ASSERT_OK(db_->UpdateOrder(ctx, first));
}

// SetUp opened the database with a bound of 0, which means no limit, so all four orders stay
// visible.
TEST_F(OrderStoreTest, NoBoundArchivesNothing) {
  Context ctx;
  for (int i = 0; i < 4; i++)
    QV_ASSERT_OK(db_->CreateOrder(ctx, Order(a_, std::to_string(i), At(i))));
  EXPECT_EQ(External(Q()).size(), 4u);
}

// Stores an order, reads it back by both keys, then checks which columns an update changes and
// which writes are refused.
TEST_F(OrderStoreTest, RoundTripsAndUpdates) {
  Context ctx;
  order::Order o = Order(a_, "x1", At(5), "0.00000001");
  QV_ASSERT_OK(db_->CreateOrder(ctx, o));
  auto got = db_->FetchOrderByExternalID(ctx, a_.ID, "x1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, o.ID);
  // The price has more digits than a double can hold, so a detour through floating point would
  // show here. Only the trailing zero of the input is dropped.
  EXPECT_EQ(got->Price.String(), "64123.1234567890123456789");
  EXPECT_EQ(got->FilledQuantity.String(), "0.00000001");
  EXPECT_EQ(got->Symbol.String(), "BTC_USDT");
  EXPECT_EQ(got->Identity.Type, "binance");
  EXPECT_EQ(got->Identity.CreatedAt, a_.CreatedAt);
  EXPECT_FALSE(got->Cancelled.has_value());
  EXPECT_FALSE(got->AcceptedAt.has_value());
  // External ids are looked up within one identity, so "x1" of a_ is not found under b_.
  EXPECT_TRUE(db_->FetchOrderByExternalID(ctx, b_.ID, "x1").error().Is(errutil::ErrNoRows));

  o.AcceptedAt = At(6);
  o.ClosedAt = At(7);
  o.Cancelled = false;
  o.FilledQuantity = Decimal::MustParse("10");
  o.Price = Decimal::MustParse("1");  // not an updated column
  QV_ASSERT_OK(db_->UpdateOrder(ctx, o));
  got = db_->FetchOrderByID(ctx, o.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AcceptedAt, At(6));
  EXPECT_EQ(got->ClosedAt, At(7));
  // An unset optional does not equal false, so this also proves that false was stored as a value
  // and not left unset.
  EXPECT_EQ(got->Cancelled, false);
  EXPECT_EQ(got->FilledQuantity.String(), "10");
  EXPECT_EQ(got->Price.String(), "64123.1234567890123456789");

  order::Order absent = Order(a_, "none", At(1));
  // Updating an order that was never stored reports no error and, as the count at the end shows,
  // adds no row.
  QV_ASSERT_OK(db_->UpdateOrder(ctx, absent));
  // Unknown identity, repeated external id: refused.
  order::Order orphan = Order(a_, "y", At(1));
  orphan.Identity.ID = NewSortableID();
  EXPECT_TRUE(db_->CreateOrder(ctx, orphan));
  // The id is new, so the refusal comes from the external id "x1" that a_ already has.
  EXPECT_TRUE(db_->CreateOrder(ctx, Order(a_, "x1", At(1))));
  EXPECT_EQ(db_->CountOrders(ctx).value(), 1u);
}

// Four orders differ in identity, side, times, filled quantity and cancellation, so that each
// filter picks out a recognizable subset. Accepted values are checked by the ids returned, refused
// ones by the error.
TEST_F(OrderStoreTest, Filters) {
  Context ctx;
  auto open = Order(a_, "open", At(1), "2.5");
  open.AcceptedAt = At(1);
  auto filled = Order(a_, "filled", At(2), "10");
  filled.AcceptedAt = At(2);
  filled.ClosedAt = At(3);
  filled.Cancelled = false;
  auto cancelled = Order(b_, "cancelled", At(3), "0");
  cancelled.Side = "sell";
  cancelled.Cancelled = true;
  cancelled.ClosedAt = At(4);
  cancelled.Manual = true;
  cancelled.Symbol = asset::ParseSymbol("ETH_BTC").value();
  // Never accepted, closed or cancelled: it shows how filters treat unset columns.
  auto pending = Order(b_, "pending", At(4), "9.5");
  for (const auto* o : {&open, &filled, &cancelled, &pending}) {
    QV_ASSERT_OK(db_->CreateOrder(ctx, *o));
  }

  struct Case {
    std::map<std::string, std::string> filters;
    std::vector<std::string> want;  // newest placement first
  };
  const std::string t3 = At(3).FormatRFC3339();
  // An unset Cancelled counts as false, so "pending" matches "cancelled_eq" false. An unset time
  // matches neither "_ge" nor "_le": "closed_at_le" gives only "filled". Time bounds are
  // inclusive, as "filled" closed exactly at t3. A blank side matches nothing, unlike the unknown
  // side "hold" below, which is an error.
  for (const Case& c : std::vector<Case>{
           {{{"cancelled_eq", "false"}}, {"pending", "filled", "open"}},
           {{{"cancelled_eq", "T"}}, {"cancelled"}},
           // What order tracking asks for its open orders.
           {{{"closed_eq", "0"}, {"accepted_eq", "1"}, {"cancelled_eq", "f"}}, {"open"}},
           {{{"side_eq", " SELL "}}, {"cancelled"}},
           {{{"side_eq", "  "}}, {}},
           {{{"manual_eq", "True"}}, {"cancelled"}},
           {{{"symbol_eq", "ETH/BTC"}}, {"cancelled"}},
           {{{"symbol_includes", "usdt"}}, {"pending", "filled", "open"}},
           // Compared as numbers: 10 > 9.5 although "10" < "9.5" as text.
           {{{"filled_quantity_gt", "9"}}, {"pending", "filled"}},
           {{{"filled_quantity_gt", "0"}}, {"pending", "filled", "open"}},
           {{{"filled_quantity_ge", "10.0"}}, {"filled"}},
           {{{"filled_quantity_le", "2.5"}}, {"cancelled", "open"}},
           {{{"closed_at_ge", t3}}, {"cancelled", "filled"}},
           {{{"closed_at_le", t3}}, {"filled"}},
           {{{"accepted_at_ge", At(2).FormatRFC3339()}}, {"filled"}},
           {{{"accepted_at_le", "2100-01-01T00:00:00+05:00"}}, {"filled", "open"}},
           {{{"identity_id_eq", b_.ID}}, {"pending", "cancelled"}},
           {{{"identity_type_eq", "binance"}}, {"filled", "open"}},
           {{{"identity_type_includes", "COIN"}}, {"pending", "cancelled"}},
           {{{"identity_codename_eq", a_.Codename}}, {"filled", "open"}},
           {{{"identity_codename_includes", b_.Codename}}, {"pending", "cancelled"}},
       }) {
    httpserver::Query q = Q();
    q.Filters = c.filters;
    EXPECT_EQ(External(q), c.want) << c.filters.begin()->first << "=" << c.filters.begin()->second;
  }

  struct Bad {
    std::string key, value;
    Error want;
  };
  // A known key with an unusable value and an unknown key give different errors.
  // "filled_quantity_lt" is an unknown key although the "_le", "_gt" and "_ge" forms exist.
  for (const Bad& c : std::vector<Bad>{
           {"cancelled_eq", "yes", httpserver::ErrInvalidFilterValue},
           {"side_eq", "hold", httpserver::ErrInvalidFilterValue},
           {"symbol_eq", "btc-usdt", httpserver::ErrInvalidFilterValue},
           {"identity_id_eq", "abc", httpserver::ErrInvalidFilterValue},
           {"filled_quantity_gt", "lots", httpserver::ErrInvalidFilterValue},
           {"closed_at_ge", "yesterday", httpserver::ErrInvalidFilterValue},
           {"identity_type_eq", "", httpserver::ErrInvalidFilterValue},
           {"filled_quantity_lt", "1", httpserver::ErrInvalidFilterKey},
           {"price_eq", "1", httpserver::ErrInvalidFilterKey},
       }) {
    httpserver::Query q = Q();
    q.Filters = {{c.key, c.value}};
    auto got = db_->FetchManyOrders(ctx, q);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got) << c.key << "=" << c.value;
    EXPECT_TRUE(got.error().Is(c.want)) << c.key << ": " << got.error().Text();
  }

  httpserver::Query q = Q();
  // False means descending. The order 10, 9.5, 2.5, 0 is numeric; as text, "9.5" would come first.
  q.SortKeys = {{"filled_quantity", false}};
  EXPECT_EQ(External(q), (std::vector<std::string>{"filled", "pending", "open", "cancelled"}));
  // Unset closing times sort first in ascending order. "pending" and "open" tie there, so the
  // second key decides, newest placement first: At(4) before At(1).
  q.SortKeys = {{"closed_at", true}, {"placed_at", false}};
  EXPECT_EQ(External(q), (std::vector<std::string>{"pending", "open", "filled", "cancelled"}));
  q.SortKeys = {{"price", true}};
  EXPECT_TRUE(db_->FetchManyOrders(ctx, q).error().Is(httpserver::ErrInvalidSortKey));
}

}  // namespace
}  // namespace qv::systemdb
