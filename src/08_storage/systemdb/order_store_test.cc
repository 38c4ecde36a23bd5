#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::Q;
using testing::StoreTest;

class OrderStoreTest : public StoreTest {
 protected:
  void SetUp() override { Reopen(0); }
  void Reopen(uint64_t max_unarchived) {
    Options o = Opts();
    o.MaxUnarchivedOrders = max_unarchived;
    Open(o);
    for (auto* id : {&a_, &b_}) {
      *id = exchutil::NewIdentity(id == &a_ ? "binance" : "coinbase").value();
      exchange_scheme::Config c;
      c.ID = NewSortableID();
      c.Name = id->ID;
      c.Scheme = std::make_shared<testing::TestScheme>();
      c.Identity = *id;
      QV_ASSERT_OK(db_->CreateExchangeConfig(Context(), c));
    }
  }

  order::Order Order(const exchutil::Identity& id, std::string external, Time placed,
                     std::string_view filled = "0") {
    order::Order o;
    o.ID = NewSortableID();
    o.Identity = id;
    o.ExternalID = std::move(external);
    o.Symbol = asset::ParseSymbol("BTC_USDT").value();
    o.Side = exchutil::Side::kBuy;
    o.Price = Decimal::MustParse("64123.12345678901234567890");
    o.TotalQuantity = Decimal::MustParse("10");
    o.FilledQuantity = Decimal::MustParse(filled);
    o.PlacedAt = placed;
    return o;
  }

  std::vector<std::string> External(const httpserver::Query& q) {
    std::vector<std::string> out;
    auto page = db_->FetchManyOrders(Context(), q);
    EXPECT_TRUE(page) << page.error().Text();
    if (page) {
      for (const auto& o : page->orders) out.push_back(o.ExternalID);
    }
    return out;
  }

  exchutil::Identity a_, b_;
};

TEST_F(OrderStoreTest, ArchivesAllButTheNewestOverAllIdentities) {
  Reopen(2);
  Context ctx;
  clock_.Set(Time::FromUnix(2'000'000'100));
  order::Order first = Order(a_, "1", At(1));
  QV_ASSERT_OK(db_->CreateOrder(ctx, first));
  QV_ASSERT_OK(db_->CreateOrder(ctx, Order(b_, "2", At(2))));
  QV_ASSERT_OK(db_->CreateOrder(ctx, Order(a_, "3", At(3))));
  EXPECT_EQ(External(Q()), (std::vector<std::string>{"3", "2"}));

  // Archived: gone from fetches, still counted.
  EXPECT_TRUE(db_->FetchOrderByID(ctx, first.ID).error().Is(errutil::ErrNoRows));
  EXPECT_TRUE(db_->FetchOrderByExternalID(ctx, a_.ID, "1").error().Is(errutil::ErrNoRows));
  EXPECT_EQ(db_->CountOrders(ctx).value(), 3u);
  // Its external id keeps its one record: a second is refused by name.
  EXPECT_TRUE(db_->CreateOrder(ctx, Order(a_, "1", At(4))).Is(order::ErrRecordExists));
  EXPECT_EQ(db_->CountOrders(ctx).value(), 3u);

  // Placed before the kept ones: archived by its own insert.
  clock_.Set(Time::FromUnix(2'000'000'200));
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
  EXPECT_EQ(stamps, (std::vector<std::string>{sqlutil::FormatTime(Time::FromUnix(2'000'000'200)),
                                              sqlutil::FormatTime(Time::FromUnix(2'000'000'100))}));

  // Archived rows still take updates by id.
  first.FilledQuantity = Decimal::MustParse("1");
  QV_ASSERT_OK(db_->UpdateOrder(ctx, first));
}

TEST_F(OrderStoreTest, NoBoundArchivesNothing) {
  Context ctx;
  for (int i = 0; i < 4; i++)
    QV_ASSERT_OK(db_->CreateOrder(ctx, Order(a_, std::to_string(i), At(i))));
  EXPECT_EQ(External(Q()).size(), 4u);
}

TEST_F(OrderStoreTest, RoundTripsAndUpdates) {
  Context ctx;
  order::Order o = Order(a_, "x1", At(5), "0.00000001");
  QV_ASSERT_OK(db_->CreateOrder(ctx, o));
  auto got = db_->FetchOrderByExternalID(ctx, a_.ID, "x1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, o.ID);
  EXPECT_EQ(got->Price.String(), "64123.1234567890123456789");
  EXPECT_EQ(got->FilledQuantity.String(), "0.00000001");
  EXPECT_EQ(got->Symbol.String(), "BTC_USDT");
  EXPECT_EQ(got->Identity.Type, "binance");
  EXPECT_EQ(got->Identity.CreatedAt, a_.CreatedAt);
  EXPECT_FALSE(got->Cancelled.has_value());
  EXPECT_FALSE(got->AcceptedAt.has_value());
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
  EXPECT_EQ(got->Cancelled, false);
  EXPECT_EQ(got->FilledQuantity.String(), "10");
  EXPECT_EQ(got->Price.String(), "64123.1234567890123456789");

  order::Order absent = Order(a_, "none", At(1));
  QV_ASSERT_OK(db_->UpdateOrder(ctx, absent));
  // Unknown identity, repeated external id: refused.
  order::Order orphan = Order(a_, "y", At(1));
  orphan.Identity.ID = NewSortableID();
  EXPECT_TRUE(db_->CreateOrder(ctx, orphan));
  EXPECT_TRUE(db_->CreateOrder(ctx, Order(a_, "x1", At(1))));
  EXPECT_EQ(db_->CountOrders(ctx).value(), 1u);
}

TEST_F(OrderStoreTest, Filters) {
  Context ctx;
  auto open = Order(a_, "open", At(1), "2.5");
  open.AcceptedAt = At(1);
  auto filled = Order(a_, "filled", At(2), "10");
  filled.AcceptedAt = At(2);
  filled.ClosedAt = At(3);
  filled.Cancelled = false;
  auto cancelled = Order(b_, "cancelled", At(3), "0");
  cancelled.Side = exchutil::Side::kSell;
  cancelled.Cancelled = true;
  cancelled.ClosedAt = At(4);
  cancelled.Manual = true;
  cancelled.Symbol = asset::ParseSymbol("ETH_BTC").value();
  auto pending = Order(b_, "pending", At(4), "9.5");
  for (const auto* o : {&open, &filled, &cancelled, &pending}) {
    QV_ASSERT_OK(db_->CreateOrder(ctx, *o));
  }

  struct Case {
    std::map<std::string, std::string> filters;
    std::vector<std::string> want;  // newest placement first
  };
  const std::string t3 = At(3).FormatRFC3339();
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
    // Pages of one: the count of every match, identity filters included.
    q.Limit = 1;
    auto page = db_->FetchManyOrders(ctx, q);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page_count, c.want.size()) << c.filters.begin()->first;
  }

  struct Bad {
    std::string key, value;
    Error want;
  };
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
    ASSERT_FALSE(got) << c.key << "=" << c.value;
    EXPECT_TRUE(got.error().Is(c.want)) << c.key << ": " << got.error().Text();
  }

  httpserver::Query q = Q();
  q.SortKeys = {{"filled_quantity", false}};
  EXPECT_EQ(External(q), (std::vector<std::string>{"filled", "pending", "open", "cancelled"}));
  q.SortKeys = {{"closed_at", true}, {"placed_at", false}};
  EXPECT_EQ(External(q), (std::vector<std::string>{"pending", "open", "filled", "cancelled"}));
  q.SortKeys = {{"price", true}};
  EXPECT_TRUE(db_->FetchManyOrders(ctx, q).error().Is(httpserver::ErrInvalidSortKey));
}

// Pages past the first start at their first row's key instead of skipping
// rows: every page of every page size is the same slice of the whole list as
// one read of it gives, ties of placement time included (the id decides),
// with the same page count, for the default order, other orders and
// filters, up to the empty page past the end. A page read again gives its
// remembered key, and after a commit (more orders, one of them in the middle
// of the list) every page follows.
TEST_F(OrderStoreTest, PagesAreSlicesOfTheWholeList) {
  Context ctx;
  auto add = [&](int i, int minute) {
    // Groups of three share a placement time.
    auto o = Order(i % 3 ? a_ : b_, "o" + std::to_string(i), At(minute), std::to_string(i % 5));
    o.Side = i % 4 ? exchutil::Side::kBuy : exchutil::Side::kSell;
    if (i % 6 == 0) o.Cancelled = true;
    QV_ASSERT_OK(db_->CreateOrder(ctx, o));
  };
  for (int i = 0; i < 23; ++i) add(i, i / 3);
  auto ids = [](const order::OrderPage& p) {
    std::vector<std::string> out;
    for (const auto& o : p.orders) out.push_back(o.ID);
    return out;
  };
  struct Case {
    std::map<std::string, std::string> filters;
    std::vector<httpserver::SortKey> sort;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{}, {{"placed_at", false}}},
      {{}, {{"placed_at", true}}},
      {{}, {{"filled_quantity", false}}},
      {{{"side_eq", "buy"}}, {}},
      {{{"cancelled_eq", "false"}}, {{"placed_at", false}}},
      {{{"identity_type_eq", "binance"}}, {}},
      {{{"identity_id_eq", b_.ID}, {"filled_quantity_ge", "2"}}, {}},
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      for (int i = 23; i < 30; ++i) add(i, i % 2 ? 3 : 9);
      // The last pages read come first: their keys are the ones still
      // remembered.
      std::reverse(cases.begin(), cases.end());
    }
    for (const Case& c : cases) {
      httpserver::Query all = Q();
      all.Filters = c.filters;
      all.SortKeys = c.sort;
      all.Limit = 1000;
      auto whole = db_->FetchManyOrders(ctx, all);
      ASSERT_TRUE(whole) << whole.error().Text();
      std::vector<std::string> want = ids(*whole);
      ASSERT_FALSE(want.empty());
      for (uint64_t limit : {1, 2, 3, 7, 50}) {
        uint64_t pages = (want.size() + limit - 1) / limit;
        for (uint64_t page = 1; page <= pages + 1; ++page) {
          httpserver::Query q = all;
          q.Limit = limit;
          q.Page = page;
          std::size_t from = std::min<std::size_t>((page - 1) * limit, want.size());
          std::size_t to = std::min<std::size_t>(from + limit, want.size());
          for (int again = 0; again < 2; ++again) {
            auto got = db_->FetchManyOrders(ctx, q);
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(ids(*got), std::vector<std::string>(want.begin() + from, want.begin() + to))
                << "round " << round << " limit " << limit << " page " << page << " filters "
                << c.filters.size();
            EXPECT_EQ(got->page_count, pages) << "limit " << limit << " page " << page;
          }
        }
      }
    }
  }
}

// A page read runs on a read connection: it does not wait for a writer's
// open transaction, and sees only what was committed.
TEST_F(OrderStoreTest, PagesDoNotWaitForTheWriter) {
  Context ctx;
  QV_ASSERT_OK(db_->CreateOrder(ctx, Order(a_, "committed", At(1))));
  dbutil::Database* file = db_->sql().AsDatabase();
  ASSERT_NE(file, nullptr);
  auto tx = file->Begin(ctx, dbutil::TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(ctx, "UPDATE orders SET external_id = 'renamed'"));
  // Bounded, so that a read that waited fails instead of hanging the test.
  auto [bounded, cancel] = WithTimeout(ctx, 20 * kSecond);
  auto page = db_->FetchManyOrders(bounded, Q());
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->orders.size(), 1u);
  EXPECT_EQ(page->orders[0].ExternalID, "committed");
  ASSERT_FALSE((*tx)->Rollback());
}

order::Intent NewIntent(const exchutil::Identity& id, Time at, std::string client_id) {
  order::Intent i;
  i.ID = NewSortableID();
  i.Identity = id;
  i.client_order_id = std::move(client_id);
  i.Symbol = asset::ParseSymbol("ETH_USDT").value();
  i.Side = exchutil::Side::kSell;
  i.Quantity = Decimal::MustParse("1.25");
  i.Price = Decimal::MustParse("3000.5");
  i.Manual = true;
  i.CreatedAt = at;
  return i;
}

std::vector<std::string> ClientIDs(const Result<std::vector<order::Intent>>& list) {
  std::vector<std::string> out;
  EXPECT_TRUE(list) << list.error().Text();
  if (list) {
    for (const auto& i : *list) out.push_back(i.client_order_id);
  }
  return out;
}

TEST_F(OrderStoreTest, IntentsStayOpenUntilClosedAndClosedOnesGoWithTheArchive) {
  Reopen(2);
  QV_ASSERT_OK(db_->CreateIntent(Context(), NewIntent(a_, At(1), "a1")));
  QV_ASSERT_OK(db_->CreateIntent(Context(), NewIntent(b_, At(2), "b1")));
  const order::Intent a2 = NewIntent(a_, At(3), "a2");
  QV_ASSERT_OK(db_->CreateIntent(Context(), a2));

  EXPECT_EQ(ClientIDs(db_->FetchOpenIntents(Context(), "")),
            (std::vector<std::string>{"a1", "b1", "a2"}));
  auto of_a = db_->FetchOpenIntents(Context(), a_.ID);
  EXPECT_EQ(ClientIDs(of_a), (std::vector<std::string>{"a1", "a2"}));
  ASSERT_TRUE(of_a && of_a->size() == 2);
  const order::Intent& read = (*of_a)[1];
  EXPECT_EQ(read.ID, a2.ID);
  EXPECT_EQ(read.Identity, a_);
  EXPECT_EQ(read.Symbol, a2.Symbol);
  EXPECT_EQ(read.Side, exchutil::Side::kSell);
  EXPECT_EQ(read.Quantity, a2.Quantity);
  EXPECT_EQ(read.Price, a2.Price);
  EXPECT_TRUE(read.Manual);
  EXPECT_EQ(read.CreatedAt, At(3));

  // Closing is once: a second close does not rewrite the outcome.
  QV_ASSERT_OK(db_->CloseIntent(Context(), a2.ID, order::kIntentPlaced, "ex-7"));
  QV_ASSERT_OK(db_->CloseIntent(Context(), a2.ID, order::kIntentNotPlaced, ""));
  EXPECT_EQ(ClientIDs(db_->FetchOpenIntents(Context(), a_.ID)), std::vector<std::string>{"a1"});
  std::string outcome;
  QV_ASSERT_OK(db_->sql().QueryRow(
      Context(), "SELECT outcome || ' ' || external_id FROM order_intents WHERE id = $1",
      {dbutil::Value::TextRef(a2.ID)}, [&](const dbutil::Row& r) {
        outcome.assign(r.Text(0));
        return Error();
      }));
  EXPECT_EQ(outcome, "placed ex-7");

  // The archive keeps two orders, so two closed intents; open ones stay.
  for (int n = 0; n < 3; ++n) {
    order::Intent i = NewIntent(a_, At(10 + n), "c" + std::to_string(n));
    QV_ASSERT_OK(db_->CreateIntent(Context(), i));
    QV_ASSERT_OK(db_->CloseIntent(Context(), i.ID, order::kIntentNotPlaced, ""));
  }
  QV_ASSERT_OK(db_->CreateOrder(Context(), Order(a_, "x", At(20))));
  std::vector<std::string> left;
  QV_ASSERT_OK(db_->sql().Query(Context(),
                                "SELECT client_order_id FROM order_intents ORDER BY created_at", {},
                                [&](const dbutil::Row& r) {
                                  left.emplace_back(r.Text(0));
                                  return Error();
                                }));
  EXPECT_EQ(left, (std::vector<std::string>{"a1", "b1", "c1", "c2"}));
}

TEST_F(OrderStoreTest, TheRecordOfAnIntentIsOneNoClosedIntentNames) {
  // An ETH sell intent at 100 s; its placement has up to 10 s.
  order::Intent i = NewIntent(a_, At(100), "i");
  QV_ASSERT_OK(db_->CreateIntent(Context(), i));
  auto eth_sell = [&](const char* external, int at, const exchutil::Identity& id) {
    order::Order o = Order(id, external, At(at));
    o.Symbol = i.Symbol;
    o.Side = exchutil::Side::kSell;
    return o;
  };
  auto found = [&]() -> std::string {
    auto o = db_->FetchIntentRecord(Context(), i, 10 * kSecond);
    if (!o) return o.error().Is(errutil::ErrNoRows) ? "none" : o.error().Text();
    return o->ExternalID;
  };
  EXPECT_EQ(found(), "none");
  // Outside the window, of another identity or side: never the one.
  QV_ASSERT_OK(db_->CreateOrder(Context(), eth_sell("early", 99, a_)));
  QV_ASSERT_OK(db_->CreateOrder(Context(), eth_sell("late", 111, a_)));
  QV_ASSERT_OK(db_->CreateOrder(Context(), eth_sell("other identity", 101, b_)));
  order::Order buy = eth_sell("buy", 101, a_);
  buy.Side = exchutil::Side::kBuy;
  QV_ASSERT_OK(db_->CreateOrder(Context(), buy));
  EXPECT_EQ(found(), "none");
  // Two candidates: the older, until a closed intent names it.
  QV_ASSERT_OK(db_->CreateOrder(Context(), eth_sell("second", 105, a_)));
  QV_ASSERT_OK(db_->CreateOrder(Context(), eth_sell("first", 103, a_)));
  EXPECT_EQ(found(), "first");
  order::Intent other = NewIntent(a_, At(102), "o");
  QV_ASSERT_OK(db_->CreateIntent(Context(), other));
  QV_ASSERT_OK(db_->CloseIntent(Context(), other.ID, order::kIntentPlaced, "first"));
  EXPECT_EQ(found(), "second");
}

TEST_F(OrderStoreTest, ARecordAndItsIntentsCloseCommitTogether) {
  order::Intent i = NewIntent(a_, At(1), "i");
  QV_ASSERT_OK(db_->CreateIntent(Context(), i));
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    auto tx = db_->BeginTx(Context());
    ASSERT_TRUE(tx) << tx.error().Text();
    QV_ASSERT_OK((*tx)->CreateOrder(Context(), Order(a_, "ex-1", At(2))));
    QV_ASSERT_OK((*tx)->CloseIntent(Context(), i.ID, order::kIntentPlaced, "ex-1"));
    if (commit) {
      QV_ASSERT_OK((*tx)->Commit());
    } else {
      QV_ASSERT_OK((*tx)->Rollback());
    }
    EXPECT_EQ(db_->FetchOrderByExternalID(Context(), a_.ID, "ex-1").has_value(), commit);
    EXPECT_EQ(ClientIDs(db_->FetchOpenIntents(Context(), a_.ID)).size(), commit ? 0u : 1u);
  }
}

// An intent created in a transaction is stored by its commit, beside the
// records sharing it, and never without it.
TEST_F(OrderStoreTest, AnIntentInATransactionIsStoredByItsCommit) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    const std::string name = commit ? "kept" : "dropped";
    auto tx = db_->BeginTx(Context());
    ASSERT_TRUE(tx) << tx.error().Text();
    QV_ASSERT_OK((*tx)->CreateIntent(Context(), NewIntent(a_, At(1), name)));
    QV_ASSERT_OK((*tx)->CreateOrder(Context(), Order(a_, "ex-" + name, At(2))));
    if (commit) {
      QV_ASSERT_OK((*tx)->Commit());
    } else {
      QV_ASSERT_OK((*tx)->Rollback());
    }
    EXPECT_EQ(ClientIDs(db_->FetchOpenIntents(Context(), a_.ID)),
              commit ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
    EXPECT_EQ(db_->FetchOrderByExternalID(Context(), a_.ID, "ex-" + name).has_value(), commit);
  }
}

// A filter on the side or a flag reads the symbol's or the unarchived
// rows, never every order ever placed with that side or flag.
TEST_F(OrderStoreTest, SideAndFlagFiltersReadNarrowRows) {
  struct Case {
    const char* where;
    const char* index;
  };
  const Case cases[] = {
      {"symbol = 'BTC_USDT' AND side = 'buy' AND closed_at IS NULL", "orders_symbol"},
      {"side = 'sell'", "orders_archived_at"},
      {"manual = 1", "orders_archived_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string plan;
    QV_ASSERT_OK(db_->sql().Query(
        Context(),
        std::string("EXPLAIN QUERY PLAN SELECT id FROM orders WHERE archived_at IS NULL AND ") +
            c.where + " ORDER BY accepted_at DESC LIMIT 50",
        {}, [&](const dbutil::Row& r) {
          plan.append(r.Text(3)).append("; ");
          return Error();
        }));
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index + " "), std::string::npos) << plan;
  }
}

// The trims as they were first written: every unarchived order and closed
// intent past the newest `limit`, found by skipping the newest ones. The
// store's answers are held to these.
constexpr char kWalkArchive[] =
    "UPDATE orders SET archived_at = $1 WHERE rowid IN (SELECT rowid FROM orders "
    "INDEXED BY orders_unarchived_placed_at WHERE archived_at IS NULL "
    "ORDER BY placed_at DESC LIMIT -1 OFFSET $2)";
constexpr char kWalkTrim[] =
    "DELETE FROM order_intents WHERE rowid IN (SELECT rowid FROM order_intents "
    "INDEXED BY order_intents_closed WHERE closed_at IS NOT NULL "
    "ORDER BY created_at DESC LIMIT -1 OFFSET $1)";

// Every side a record or an intent is written with reads back as itself;
// a stored word that is no side fails the read with the side's error, and
// leaves the row as it is.
TEST_F(OrderStoreTest, StoredSidesReadBackAndAnUnknownOneFails) {
  int n = 0;
  for (exchutil::Side side : {exchutil::Side::kBuy, exchutil::Side::kSell, exchutil::Side::kNone}) {
    SCOPED_TRACE(exchutil::SideWord(side));
    ++n;
    order::Order o = Order(a_, "s" + std::to_string(n), At(n));
    o.Side = side;
    QV_ASSERT_OK(db_->CreateOrder(Context(), o));
    EXPECT_EQ(db_->FetchOrderByID(Context(), o.ID).value().Side, side);
    order::Intent i = NewIntent(b_, At(n), "i" + std::to_string(n));
    i.Side = side;
    QV_ASSERT_OK(db_->CreateIntent(Context(), i));
    auto open = db_->FetchOpenIntents(Context(), b_.ID);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->back().Side, side);
  }

  Exec("UPDATE orders SET side = 'short' WHERE external_id = 's1'");
  Exec("UPDATE order_intents SET side = 'hold' WHERE client_order_id = 'i1'");
  auto order = db_->FetchOrderByExternalID(Context(), a_.ID, "s1");
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error(), exchutil::ErrInvalidSide);
  auto intents = db_->FetchOpenIntents(Context(), b_.ID);
  ASSERT_FALSE(intents.has_value());
  EXPECT_EQ(intents.error(), exchutil::ErrInvalidSide);
  EXPECT_EQ(db_->CountOrders(Context()).value(), 3u);
  EXPECT_EQ(db_->FetchOrderByExternalID(Context(), a_.ID, "s2").value().Side,
            exchutil::Side::kSell);
}

class OrderTrimTest : public OrderStoreTest {
 protected:
  // Every order with its archiving time, every intent with its closing
  // time.
  std::vector<std::string> Rows(dbutil::Executor& e) {
    std::vector<std::string> out;
    EXPECT_FALSE(e.Query(
        Context(),
        "SELECT 'o ' || external_id || ' ' || IFNULL(archived_at, '-') FROM orders UNION ALL "
        "SELECT 'i ' || client_order_id || ' ' || IFNULL(closed_at, '-') FROM order_intents "
        "ORDER BY 1",
        {}, [&](const dbutil::Row& r) {
          out.emplace_back(r.Text(0));
          return Error();
        }));
    return out;
  }

  std::vector<int64_t> Counts(dbutil::Executor& e, std::string_view sql) {
    std::vector<int64_t> out;
    EXPECT_FALSE(e.QueryRow(Context(), sql, {}, [&](const dbutil::Row& r) {
      out = {r.Int64(0), r.Int64(1)};
      return Error();
    }));
    return out;
  }

  // The file's counts are the tables' own.
  void ExpectCountsRight(DB& db) {
    EXPECT_EQ(Counts(db.sql(), "SELECT unarchived_orders, closed_intents FROM order_counts"),
              Counts(db.sql(),
                     "SELECT (SELECT COUNT(*) FROM orders WHERE archived_at IS NULL), "
                     "(SELECT COUNT(*) FROM order_intents WHERE closed_at IS NOT NULL)"));
  }

  // Places o through db (whose limit is `limit`) and expects the rows the
  // walks give from the same start: the insert and the walks run first in
  // a transaction that is rolled back.
  void Place(DB& db, uint64_t limit, const order::Order& o) {
    clock_.Set(clock_.Now().Add(kSecond));
    Context ctx;
    std::vector<std::string> want;
    {
      auto tx = db.sql().AsDatabase()->Begin(ctx, dbutil::TxMode::kImmediate);
      ASSERT_TRUE(tx) << tx.error().Text();
      QV_ASSERT_OK((*tx)->Exec(
          ctx,
          "INSERT INTO orders VALUES ($1, $2, $3, 'BTC_USDT', 'buy', '1', '1', '0', NULL, 0, $4, "
          "NULL, NULL, NULL)",
          {dbutil::Value::TextRef(o.ID), dbutil::Value::TextRef(o.Identity.ID),
           dbutil::Value::TextRef(o.ExternalID), dbutil::Value::Time(o.PlacedAt)}));
      if (limit > 0) {
        QV_ASSERT_OK((*tx)->Exec(ctx, kWalkArchive,
                                 {dbutil::Value::Time(clock_.Now()), static_cast<int64_t>(limit)}));
        QV_ASSERT_OK((*tx)->Exec(ctx, kWalkTrim, {static_cast<int64_t>(limit)}));
      }
      want = Rows(**tx);
      QV_ASSERT_OK((*tx)->Rollback());
    }
    QV_ASSERT_OK(db.CreateOrder(ctx, o));
    EXPECT_EQ(Rows(db.sql()), want) << "placing " << o.ExternalID;
  }
  void Place(std::string external, int placed) {
    Place(*db_, limit_, Order(placed % 2 ? a_ : b_, std::move(external), At(placed)));
    ExpectCountsRight(*db_);
  }
  void Reopen(uint64_t limit) {
    limit_ = limit;
    OrderStoreTest::Reopen(limit);
  }

  void Intent(std::string client_id, int created, bool close) {
    order::Intent i = NewIntent(a_, At(created), std::move(client_id));
    QV_ASSERT_OK(db_->CreateIntent(Context(), i));
    if (close) QV_ASSERT_OK(db_->CloseIntent(Context(), i.ID, order::kIntentPlaced, "x"));
  }

  uint64_t limit_ = 0;
};

// Whatever changed the rows since the last order (this store, raw
// statements, another store on the same file with its own limit, a reopen
// with another limit), the next order archives and trims exactly the rows
// the walks would, ties of time included.
TEST_F(OrderTrimTest, ArchivesAndTrimsTheRowsTheWalksWould) {
  Reopen(3);
  Intent("open1", 1, false);
  // Not reached, then reached, then one past with every insert; some placed
  // before every kept one, some at the same time as others.
  for (int n = 0; n < 6; ++n) {
    Intent("c" + std::to_string(n), 10 + n / 2, true);
    Place("o" + std::to_string(n), n == 4 ? 0 : 10 + n / 2);
  }
  Intent("open2", 2, false);

  struct Case {
    const char* name;
    std::string sql;  // run on the file before the next order
  };
  for (const Case& c : std::vector<Case>{
           {"none", ""},
           {"archived by another statement",
            "UPDATE orders SET archived_at = '2001-01-01T00:00:00.000000000Z' WHERE external_id IN "
            "('o5', 'o3')"},
           {"unarchived by hand", "UPDATE orders SET archived_at = NULL"},
           {"unarchived rows deleted",
            "DELETE FROM orders WHERE archived_at IS NULL AND external_id < 'o3'"},
           {"archived rows deleted", "DELETE FROM orders WHERE archived_at IS NOT NULL"},
           {"archiving time rewritten",
            "UPDATE orders SET archived_at = '2002-01-01T00:00:00.000000000Z' WHERE archived_at IS "
            "NOT NULL"},
           {"closed intents deleted",
            "DELETE FROM order_intents WHERE client_order_id IN ('c4', 'c5')"},
           {"intents reopened",
            "UPDATE order_intents SET closed_at = NULL WHERE client_order_id < 'c3'"},
           {"intents closed by hand",
            "UPDATE order_intents SET closed_at = '2003-01-01T00:00:00.000000000Z'"},
           {"closed intents inserted",
            "INSERT INTO order_intents SELECT id || 'x', fk_exchange_identities_id_belongs_to, "
            "client_order_id || 'x', symbol, side, quantity, price, manual, created_at, "
            "created_at, outcome, external_id FROM order_intents"},
           {"archived order inserted",
            "INSERT INTO orders SELECT id || 'x', fk_exchange_identities_id_belongs_to, "
            "external_id || 'x', symbol, side, price, total_quantity, filled_quantity, cancelled, "
            "manual, placed_at, accepted_at, closed_at, '2004-01-01T00:00:00.000000000Z' FROM "
            "orders"},
           {"unarchived orders inserted",
            "INSERT INTO orders SELECT id || 'y', fk_exchange_identities_id_belongs_to, "
            "external_id || 'y', symbol, side, price, total_quantity, filled_quantity, cancelled, "
            "manual, placed_at, accepted_at, closed_at, NULL FROM orders"},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) Exec(c.sql);
    ExpectCountsRight(*db_);
    Intent(std::string("k ") + c.name, 20, true);
    Place(std::string("p ") + c.name, 20);
    Place(std::string("q ") + c.name, 5);
  }

  // Another store on the file (a second program) with a limit of its own:
  // each keeps its own number, counting the other's rows.
  {
    Options o = Opts();
    o.MaxUnarchivedOrders = 5;
    auto other = New(o);
    ASSERT_TRUE(other) << other.error().Text();
    QV_ASSERT_OK((*other)->sql().Exec(Context(), "UPDATE orders SET archived_at = NULL"));
    for (int n = 0; n < 3; ++n) {
      Place(**other, 5, Order(a_, "other" + std::to_string(n), At(30 + n)));
      Place("mine" + std::to_string(n), 30);
    }
    ExpectCountsRight(**other);
  }

  // No limit archives nothing and counts on; a limit set again at the next
  // open archives all but the newest at once; a higher one waits.
  Reopen(0);
  Exec("UPDATE orders SET archived_at = NULL");
  for (int n = 0; n < 4; ++n) Place("unbounded" + std::to_string(n), 40 + n);
  Reopen(2);
  Place("bounded", 41);
  Reopen(4);
  Place("higher", 50);
  Place("higher again", 50);

  // A file whose counts row is gone gets the walks.
  Exec("DELETE FROM order_counts");
  Exec("UPDATE orders SET archived_at = NULL");
  Place(*db_, limit_, Order(a_, "uncounted", At(60)));
}

// The unfiltered page counts its pages by the file's counts: the same
// page count as a filter that keeps every unarchived order gets by
// counting, while orders are archived, archived back by hand, and once the
// counts row is gone.
TEST_F(OrderTrimTest, UnfilteredPagesAreCountedAsTheFilteredOnes) {
  Reopen(4);
  auto pages = [&](bool filtered) -> uint64_t {
    httpserver::Query q;
    q.Limit = 2;
    q.Page = 1;
    if (filtered) q.Filters = {{"manual_eq", "false"}};
    auto page = db_->FetchManyOrders(Context(), q);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->page_count : 0;
  };
  auto expect_same = [&](uint64_t want, const char* when) {
    EXPECT_EQ(pages(false), want) << when;
    EXPECT_EQ(pages(true), want) << when;
  };
  for (int n = 0; n < 7; ++n) Place("o" + std::to_string(n), n);
  expect_same(2, "four of seven unarchived");
  Exec("UPDATE orders SET archived_at = NULL");
  expect_same(4, "all seven archived back");
  Exec("DELETE FROM order_counts");
  expect_same(4, "without the counts row");
}

// A file from before the counts: the migration counts the rows it holds, and
// the next order archives and trims as the walks would.
TEST_F(OrderTrimTest, AnOlderFileIsCountedWhenMigrated) {
  Reopen(0);
  for (int n = 0; n < 5; ++n) {
    Intent("c" + std::to_string(n), n, n != 2);
    Place("o" + std::to_string(n), n);
  }
  Exec("UPDATE orders SET archived_at = '2001-01-01T00:00:00.000000000Z' WHERE external_id = 'o1'");
  // As written by the program before the counts.
  for (const char* sql :
       {"DROP TRIGGER orders_count_insert", "DROP TRIGGER orders_count_delete",
        "DROP TRIGGER orders_count_update", "DROP TRIGGER order_intents_count_insert",
        "DROP TRIGGER order_intents_count_delete", "DROP TRIGGER order_intents_count_update",
        "DROP TABLE order_counts",
        "DELETE FROM migrations WHERE id = '20261217090000_order_counts.sql'"}) {
    Exec(sql);
  }
  Exec("UPDATE orders SET archived_at = NULL WHERE external_id = 'o0'");

  Reopen(2);
  EXPECT_EQ(Counts(db_->sql(), "SELECT unarchived_orders, closed_intents FROM order_counts"),
            (std::vector<int64_t>{4, 4}));
  ExpectCountsRight(*db_);
  Place("after", 3);
  Place("after again", 9);
}

TEST_F(OrderStoreTest, AWriteProbeFailsWithTheStoresCauseOnAFullFile) {
  // The file may not grow past its size now: as a full disk, for SQLite.
  int64_t pages = 0;
  QV_ASSERT_OK(db_->sql().QueryRow(Context(), "PRAGMA page_count", {}, [&](const dbutil::Row& r) {
    pages = r.Int64(0);
    return Error();
  }));
  Exec("PRAGMA max_page_count = " + std::to_string(pages));
  Error err = db_->ProbeWrite(Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("database or disk is full"), std::string::npos) << err.Text();
  // Nothing was left behind by the failed probe.
  int64_t probes = -1;
  QV_ASSERT_OK(db_->sql().QueryRow(Context(), "SELECT COUNT(*) FROM write_probes", {},
                                   [&](const dbutil::Row& r) {
                                     probes = r.Int64(0);
                                     return Error();
                                   }));
  EXPECT_EQ(probes, 0);
  // Room again: the probe goes through.
  Exec("PRAGMA max_page_count = 1000000");
  QV_ASSERT_OK(db_->ProbeWrite(Context()));
}

// The probe writes what a placement writes, so a fault of either table is
// found before an order is sent, and it leaves no row and no count behind.
TEST_F(OrderTrimTest, TheWriteProbeTriesThePlacementTablesAndLeavesNothing) {
  const std::string counts = "SELECT unarchived_orders, closed_intents FROM order_counts";
  const std::vector<int64_t> before = Counts(db_->sql(), counts);
  ASSERT_EQ(before.size(), 2u);
  for (std::string table : {"orders", "order_intents"}) {
    SCOPED_TRACE(table);
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused by the table'); END");
    Error err = db_->ProbeWrite(Context());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("refused by the table"), std::string::npos) << err.Text();
    Exec("DROP TRIGGER refuse");
  }
  QV_ASSERT_OK(db_->ProbeWrite(Context()));
  EXPECT_EQ(Counts(db_->sql(), counts), before);
  EXPECT_EQ(Rows(db_->sql()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::systemdb
