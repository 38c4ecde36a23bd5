/*
 * Drives the engine and exchange configuration methods of the store through `db_`, from the shared
 * fixture, and checks what reads back. The two helpers build configurations whose ids and times
 * come from a chosen instant, so the expected orders follow from the `At` arguments. Tests write
 * through the store, then compare what fetches, lists and counts return; raw SQL through `Exec`
 * puts rows into states the typed methods would not write. The exchange tests also follow an
 * identity from fresh to stored: it is inserted together with the first configuration that carries
 * it, and stops being fresh once that transaction commits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::LevelOf;
using testing::Q;
using testing::StoreTest;
using testing::TestScheme;

// The id is made from the creation time, so ids and creation times agree in order. The time of use
// is a separate argument, which lets a test make the last used configuration differ from the last
// created one.
config::Config EngineConfig(std::string name, int level, Time created, Time used) {
  config::Config c;
  c.ID = NewSortableIDAt(created);
  c.Name = std::move(name);
  c.CreatedAt = c.UpdatedAt = created;
  c.UsedAt = used;
  c.Scheme = std::make_shared<TestScheme>(level);
  return c;
}

// One instant serves as creation, update and use, so among configurations made here the last used
// is the one with the latest time. A fresh identity passed in stays fresh until a create or update
// commits it.
exchange_scheme::Config ExchangeConfig(std::string name, exchutil::Identity id, Time created) {
  exchange_scheme::Config c;
  c.ID = NewSortableIDAt(created);
  c.Name = std::move(name);
  c.CreatedAt = c.UpdatedAt = c.UsedAt = created;
  c.Scheme = std::make_shared<TestScheme>(7);
  c.Identity = std::move(id);
  return c;
}

// Keeps the page's order, so comparing the result checks sorting as well as membership.
std::vector<std::string> Names(const config::ConfigPage& p) {
  std::vector<std::string> out;
  for (const auto& c : p.configs) out.push_back(c.Name);
  return out;
}

using EngineConfigStoreTest = StoreTest;

TEST_F(EngineConfigStoreTest, WritesReadsAndFetchesLastUsed) {
  Context ctx;
  // On an empty table the fetch itself reports ErrNoRows; DetectError turns that into the general
  // ErrNotFound.
  auto missing = db_->FetchLastUsedEngineConfig(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errutil::ErrNoRows));
  EXPECT_TRUE(db_->DetectError(missing.error()).Is(errutil::ErrNotFound));

  // The older configuration is the one used later, 50 against 10, so a fetch that went by creation
  // time would return "beta" and fail below.
  config::Config a = EngineConfig("alpha", 1, At(0), At(50));
  config::Config b = EngineConfig("beta", 2, At(1), At(10));
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, a));
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, b));

  auto last = db_->FetchLastUsedEngineConfig(ctx);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Name, "alpha");
  EXPECT_EQ(last->UsedAt, At(50));
  EXPECT_EQ(LevelOf(last->Scheme), 1);

  // Moving the time of use to 90 puts this row past alpha's 50, so the same update that renames it
  // also makes it the last used. The id and creation time are left alone and must survive.
  b.Name = "gamma";
  b.Scheme = std::make_shared<TestScheme>(9);
  b.UsedAt = b.UpdatedAt = At(90);
  QV_ASSERT_OK(db_->UpdateEngineConfig(ctx, b));
  auto by_id = db_->FetchEngineConfigByID(ctx, b.ID);
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->Name, "gamma");
  EXPECT_EQ(by_id->CreatedAt, At(1));
  EXPECT_EQ(LevelOf(by_id->Scheme), 9);
  EXPECT_EQ(db_->FetchLastUsedEngineConfig(ctx)->Name, "gamma");
  EXPECT_TRUE(db_->FetchEngineConfigByName(ctx, "beta").error().Is(errutil::ErrNoRows));

  // Taken names are refused, by exact bytes.
  Error dup = db_->CreateEngineConfig(ctx, EngineConfig("alpha", 0, At(2), At(2)));
  EXPECT_TRUE(db_->DetectError(dup).Is(ErrNameInUse)) << dup.Text();
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, EngineConfig("Alpha", 0, At(3), At(3))));

  // A configuration without a scheme is refused with configutil's own error, which needs no
  // translation by DetectError.
  config::Config no_scheme = EngineConfig("delta", 0, At(4), At(4));
  no_scheme.Scheme.reset();
  EXPECT_TRUE(db_->CreateEngineConfig(ctx, no_scheme).Is(configutil::ErrInvalidScheme));

  // Deleting a name that no row has is a success, not ErrNoRows. Of the three rows stored by now
  // (alpha, gamma, Alpha), the next two deletes leave gamma, hence the count of 1.
  QV_ASSERT_OK(db_->DeleteEngineConfigByName(ctx, "nobody"));
  QV_ASSERT_OK(db_->DeleteEngineConfigByName(ctx, "Alpha"));
  QV_ASSERT_OK(db_->DeleteEngineConfigByID(ctx, a.ID));
  EXPECT_EQ(db_->CountEngineConfigs(ctx).value(), 1u);
}

TEST_F(EngineConfigStoreTest, ListsWithFiltersSortsAndOmissions) {
  Context ctx;
  // Equal creation times: the id breaks the tie, newest first.
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, EngineConfig("b_one", 1, At(0), At(0))));
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, EngineConfig("a%two", 2, At(1), At(0))));
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, EngineConfig("bxone", 3, At(2), At(0))));

  // Two rows to a page, newest first by default. Three rows make two pages, and the page count
  // covers the whole table, not just the rows returned.
  auto all = db_->FetchManyEngineConfigs(ctx, Q(2));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"bxone", "a%two"}));
  EXPECT_EQ(all->page_count, 2u);
  EXPECT_EQ(LevelOf(all->configs[0].Scheme), 3);

  httpserver::Query q = Q();
  // Ascending by name: "a" sorts before "b", and "_" before "x", which puts "b_one" ahead of
  // "bxone".
  q.SortKeys = {{"name", true}};
  // An omitted scheme leaves a null pointer in the configuration, so readers of such a page must
  // not dereference it.
  q.Omissions = {"scheme"};
  auto sorted = db_->FetchManyEngineConfigs(ctx, q);
  ASSERT_TRUE(sorted) << sorted.error().Text();
  EXPECT_EQ(Names(*sorted), (std::vector<std::string>{"a%two", "b_one", "bxone"}));
  for (const auto& c : sorted->configs) EXPECT_EQ(c.Scheme, nullptr);

  // "%" and "_" match themselves; kebab-case keys reach the store as snake case.
  q = Q();
  // As a LIKE wildcard "_" would match any character and return all three rows; taken literally it
  // is found in "b_one" alone.
  q.Filters = {{"name-includes", "_"}};
  EXPECT_EQ(Names(db_->FetchManyEngineConfigs(ctx, q).value()),
            (std::vector<std::string>{"b_one"}));

  // Each case fills in either the filter or the sort key; an empty string leaves that part out of
  // the query.
  struct Bad {
    std::string filter, value, sort;
    Error want;
  };
  // In turn: a known filter key with an empty value, a key this list does not take, and a column
  // that cannot be sorted by.
  for (const Bad& c : std::vector<Bad>{
           {"name_includes", "", "", httpserver::ErrInvalidFilterValue},
           {"name_eq", "x", "", httpserver::ErrInvalidFilterKey},
           {"", "", "scheme", httpserver::ErrInvalidSortKey},
       }) {
    httpserver::Query bad = Q();
    if (!c.filter.empty()) bad.Filters = {{c.filter, c.value}};
    if (!c.sort.empty()) bad.SortKeys = {{c.sort, true}};
    auto got = db_->FetchManyEngineConfigs(ctx, bad);
    ASSERT_FALSE(got) << c.filter << c.sort;
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Text();
  }
}

// A scheme must be stored as a blob. The text written here is well-formed JSON, so it is the
// storage type that gets refused, not the content.
TEST_F(EngineConfigStoreTest, RefusesASchemeStoredAsText) {
  Context ctx;
  config::Config c = EngineConfig("alpha", 1, At(0), At(0));
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, c));
  Exec("UPDATE engine_configs SET scheme = '{\"level\":1}'");
  auto one = db_->FetchEngineConfigByID(ctx, c.ID);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(testing::kTestSchemeTypeError));
  // One bad scheme fails the whole list, unlike a cycle's report, which fails alone.
  EXPECT_FALSE(db_->FetchManyEngineConfigs(ctx, Q()));
  // Without the scheme the row still lists.
  httpserver::Query q = Q();
  q.Omissions = {"scheme"};
  EXPECT_TRUE(db_->FetchManyEngineConfigs(ctx, q));
}

// Without a scheme maker the store hands back the stored JSON as it is, compared here byte for
// byte. Text is still refused, now with config's own error in place of the test scheme's.
TEST_F(EngineConfigStoreTest, RawSchemeKeepsTheJSONAndRefusesText) {
  Options o = Opts();
  o.engine_scheme = nullptr;  // the default raw form
  Open(o);
  Context ctx;
  config::Config c = EngineConfig("alpha", 0, At(0), At(0));
  c.Scheme = std::make_shared<sqlutil::RawDocument>(config::ErrInvalidSchemeDataType,
                                                    R"({"engine":{"a":1}})");
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, c));
  auto got = db_->FetchEngineConfigByName(ctx, "alpha");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Scheme->Value().value(), R"({"engine":{"a":1}})");
  Exec("UPDATE engine_configs SET scheme = 'x'");
  EXPECT_TRUE(
      db_->FetchEngineConfigByName(ctx, "alpha").error().Is(config::ErrInvalidSchemeDataType));
}

using ExchangeConfigStoreTest = StoreTest;

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
exchutil::Identity Fresh(std::string type) {
  auto id = exchutil::NewIdentity(std::move(type));
  EXPECT_TRUE(id);
  return *id;
}

// Follows identities through create, a failed create, sharing, update and delete. Names and ids
// are reused between the steps, so their order matters.
TEST_F(ExchangeConfigStoreTest, StoresFreshIdentitiesWithTheirConfiguration) {
  Context ctx;
  exchutil::Identity binance = Fresh("binance");
  exchange_scheme::Config a = ExchangeConfig("main", binance, At(0));
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, a));

  auto got = db_->FetchExchangeConfigByName(ctx, "main");
  ASSERT_TRUE(got) << got.error().Text();
  // The configuration comes back with its identity filled in from the identity's own row. Being
  // stored, it is not fresh, so "spare" below can refer to it without inserting it again.
  EXPECT_EQ(got->Identity.ID, binance.ID);
  EXPECT_EQ(got->Identity.Codename, binance.Codename);
  EXPECT_EQ(got->Identity.CreatedAt, binance.CreatedAt);
  EXPECT_FALSE(got->Identity.IsFresh());
  EXPECT_EQ(LevelOf(got->Scheme), 7);

  // A taken name leaves neither the configuration nor its fresh identity.
  exchange_scheme::Config dup = ExchangeConfig("main", Fresh("coinbase"), At(1));
  Error err = db_->CreateExchangeConfig(ctx, dup);
  EXPECT_TRUE(db_->DetectError(err).Is(ErrNameInUse)) << err.Text();
  // The identity was part of the transaction that failed on the name, so it is gone too and
  // binance remains the one identity stored.
  EXPECT_TRUE(db_->FetchExchangeIdentityByID(ctx, dup.Identity.ID).error().Is(errutil::ErrNoRows));
  EXPECT_EQ(db_->FetchManyExchangeIdentities(ctx, Q()).value().identities.size(), 1u);

  // A second configuration may share a stored identity.
  exchange_scheme::Config spare = ExchangeConfig("spare", got->Identity, At(2));
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, spare));
  // Updating onto a fresh identity stores it in the same transaction.
  exchange_scheme::Config moved = *got;
  // `moved` keeps the id of the first configuration, so this changes that record and the fetch by
  // `a.ID` sees the result.
  moved.Identity = Fresh("paper");
  moved.Name = "moved";
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, moved));
  auto after = db_->FetchExchangeConfigByID(ctx, a.ID);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Name, "moved");
  EXPECT_EQ(after->Identity.Type, "paper");
  // "moved" still carries its time of use from At(0), while "spare" has At(2): updating a record
  // does not by itself count as using it.
  EXPECT_EQ(db_->FetchLastUsedExchangeConfig(ctx)->Name, "spare");
  EXPECT_EQ(db_->CountExchangeConfigs(ctx).value(), 2u);

  // Deleting a configuration keeps its identity; identities in use cannot go.
  QV_ASSERT_OK(db_->DeleteExchangeConfigByName(ctx, "moved"));
  // The paper identity outlives its configuration, and with nothing referring to it the raw delete
  // that follows can remove it.
  EXPECT_TRUE(db_->FetchExchangeIdentityByID(ctx, moved.Identity.ID));
  Exec("DELETE FROM exchange_identities WHERE type = 'paper'");
  // An Error is true when it holds a failure, so this expects the delete to be refused: "spare"
  // still refers to the binance identity. The call goes through sql() to get that Error back.
  EXPECT_TRUE(db_->sql().Exec(ctx, "DELETE FROM exchange_identities WHERE type = 'binance'"));
}

// Saving the same configuration again, through the copy that was created
// or through any other copy of it, updates the record alone.
TEST_F(ExchangeConfigStoreTest, ACommittedIdentityIsNoLongerFresh) {
  Context ctx;
  exchange_scheme::Config created = ExchangeConfig("main", Fresh("binance"), At(0));
  exchange_scheme::Config held = created;  // as a manager keeps the active one
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, created));
  EXPECT_FALSE(created.Identity.IsFresh());
  // The create was given the other copy, yet this one has stopped being fresh too: copies share
  // that state. Otherwise the update through `held` would try to insert the same identity again.
  EXPECT_FALSE(held.Identity.IsFresh());
  created.Name = "renamed";
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, created));
  // `held` still has the name "main", so this update turns "renamed" back into "main". That is why
  // "main" counts as taken in the next step.
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, held));

  // A transaction that fails leaves its identity fresh for the next try.
  exchange_scheme::Config taken = ExchangeConfig("main", Fresh("coinbase"), At(1));
  EXPECT_TRUE(db_->DetectError(db_->CreateExchangeConfig(ctx, taken)).Is(ErrNameInUse));
  EXPECT_TRUE(taken.Identity.IsFresh());
  // The retry changes the name and keeps the identity, which can be inserted now because the
  // failed attempt left no row of it.
  taken.Name = "second";
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, taken));

  // An update onto a new identity inserts it once.
  exchange_scheme::Config moved = held;
  moved.Identity = Fresh("paper");
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, moved));
  // By the second update the identity is stored and no longer fresh, so just the configuration's
  // record is written.
  moved.Name = "moved";
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, moved));
  auto stored = db_->FetchExchangeConfigByID(ctx, held.ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Name, "moved");
  EXPECT_EQ(stored->Identity.ID, moved.Identity.ID);
  // Binance, coinbase and paper. Moving the configuration to the paper identity did not delete the
  // binance one it had before.
  EXPECT_EQ(db_->FetchManyExchangeIdentities(ctx, Q()).value().identities.size(), 3u);
}

// Code names are random: one already taken for the type is drawn again,
// on create and on update, and the configuration carries the one stored.
TEST_F(ExchangeConfigStoreTest, ATakenCodenameIsDrawnAgain) {
  Context ctx;
  exchange_scheme::Config first = ExchangeConfig("first", Fresh("paper"), At(0));
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, first));
  // Read after the create, because a create may replace the code name in the configuration passed
  // to it.
  const std::string taken = first.Identity.Codename;

  exchange_scheme::Config second = ExchangeConfig("second", Fresh("paper"), At(1));
  // Forces the clash that a random draw would seldom give: same type, same code name.
  second.Identity.Codename = taken;
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, second));
  // The newly drawn code name is written back into the caller's configuration, and the fetch below
  // must find that same one in the store.
  EXPECT_NE(second.Identity.Codename, taken);
  EXPECT_FALSE(second.Identity.IsFresh());
  auto stored = db_->FetchExchangeConfigByName(ctx, "second");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Identity.Codename, second.Identity.Codename);

  // Another type may hold the same code name.
  exchange_scheme::Config other = ExchangeConfig("other", Fresh("binance"), At(2));
  other.Identity.Codename = taken;
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, other));
  // Code names are unique within a type, so binance keeps the name that paper already uses and
  // nothing is drawn again.
  EXPECT_EQ(other.Identity.Codename, taken);

  // A taken name is still reported as such, whatever the code name does.
  exchange_scheme::Config clash = ExchangeConfig("first", Fresh("paper"), At(3));
  clash.Identity.Codename = taken;
  // Both the name and the code name clash here. Drawing another code name cannot cure the taken
  // name, so that is the error reported, and the identity stays fresh because nothing was
  // committed.
  EXPECT_TRUE(db_->DetectError(db_->CreateExchangeConfig(ctx, clash)).Is(ErrNameInUse));
  EXPECT_TRUE(clash.Identity.IsFresh());

  // The same clash by way of an update: the stored configuration moves to a fresh identity whose
  // code name is taken, and both the caller's copy and the row end up with the new one.
  exchange_scheme::Config moved = *stored;
  moved.Identity = Fresh("paper");
  moved.Identity.Codename = taken;
  QV_ASSERT_OK(db_->UpdateExchangeConfig(ctx, moved));
  EXPECT_NE(moved.Identity.Codename, taken);
  EXPECT_EQ(db_->FetchExchangeConfigByName(ctx, "second")->Identity.Codename,
            moved.Identity.Codename);
}

TEST_F(ExchangeConfigStoreTest, ListsSortByTheConfigurationsColumns) {
  Context ctx;
  // The identities are made in the opposite order of their configurations.
  exchutil::Identity late = Fresh("binance");
  late.CreatedAt = At(100);
  exchutil::Identity early = Fresh("coinbase");
  early.CreatedAt = At(-100);
  exchange_scheme::Config first = ExchangeConfig("first", late, At(0));
  exchange_scheme::Config second = ExchangeConfig("second", early, At(1));
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, first));
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, second));

  httpserver::Query q = Q();
  // The configurations were created at 0 and 1, their identities at 100 and -100. Sorting by the
  // identities' column would put "second" first.
  q.SortKeys = {{"created_at", true}};
  auto page = db_->FetchManyExchangeConfigs(ctx, q);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->configs.size(), 2u);
  EXPECT_EQ(page->configs[0].Name, "first");
  EXPECT_EQ(page->configs[1].Identity.Type, "coinbase");

  q = Q();
  // The search ignores letter case, so "SEC" finds "second", although names that differ in case
  // count as different when stored.
  q.Filters = {{"name_includes", "SEC"}};
  q.Omissions = {"scheme"};
  page = db_->FetchManyExchangeConfigs(ctx, q);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->configs.size(), 1u);
  EXPECT_EQ(page->configs[0].Name, "second");
  EXPECT_EQ(page->configs[0].Scheme, nullptr);

  // Identities: newest first; no filter key exists.
  auto ids = db_->FetchManyExchangeIdentities(ctx, Q());
  ASSERT_TRUE(ids) << ids.error().Text();
  ASSERT_EQ(ids->identities.size(), 2u);
  // Here the identities' own times decide: 100 for binance comes before -100 for coinbase.
  EXPECT_EQ(ids->identities[0].Type, "binance");
  q = Q();
  q.SortKeys = {{"codename", true}};
  EXPECT_TRUE(db_->FetchManyExchangeIdentities(ctx, q));
  q = Q();
  // The type can be read from each identity but not filtered by, so the key itself is refused,
  // whatever its value.
  q.Filters = {{"type_eq", "binance"}};
  EXPECT_TRUE(db_->FetchManyExchangeIdentities(ctx, q).error().Is(httpserver::ErrInvalidFilterKey));
}

}  // namespace
}  // namespace qv::systemdb
