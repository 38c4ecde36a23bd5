/*
 * Runs the manager against file-backed system and market stores in a temporary directory, with a
 * "fake" connector kind in place of a network exchange. A test builds a Fixture, stores
 * configurations through it, activates them by the manager and then checks the connectors
 * produced, the stored records and the log. Listeners run as tasks on other threads, so tests wait
 * on Activations before they look at what was delivered. Asking for the active name or
 * configuration writes a use stamp of its own, which matters wherever stored times are compared.
 */
#include "10_exchange/exchange/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <sstream>

#include "02_util/buildinfo/buildinfo.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/marketdb/marketdb.h"
#include "08_storage/systemdb/systemdb.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::exchange {
namespace {

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

const asset::Symbol kBTC("BTC", "USDT");

// The connectors a test's "fake" kind has produced, newest last.
struct Connectors {
  // Guards made.
  std::mutex mu;
  // Shared ownership keeps an adapter readable after the manager has closed and dropped it, which
  // the checks on close_calls of a replaced exchange need.
  std::vector<std::shared_ptr<exchtest::FakeAdapter>> made;

  std::shared_ptr<exchtest::FakeAdapter> Make() {
    auto a = std::make_shared<exchtest::FakeAdapter>();
    a->symbols = {kBTC};
    a->intervals = {chartutil::Interval("1min")};
    a->traits = {.MaxCandles = 1000, .CandleTTL = kMinute, .TickerTTL = kSecond};
    // History well before now: all of it goes to the market database.
    for (int i = 0; i < 3; ++i) {
      // i runs from 0 to 2, so the candles open at 00:00, 00:01 and 00:02, one "1min" step apart.
      // The paper test's Limit of 3 covers this whole history.
      a->candles.push_back({.OpenedAt = Time::FromCivil(2020, 1, 1, 0, i, 0, 0),
                            .Open = D("1"),
                            .High = D("1"),
                            .Low = D("1"),
                            .Close = D("1"),
                            .Volume = D("1")});
    }
    std::lock_guard lock(mu);
    // Listed only once it is filled, so a reader of made never sees a half-built adapter.
    made.push_back(a);
    return a;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return made.size();
  }
  // Needs at least one earlier production: back() on an empty vector is undefined. After a second
  // activation it returns the new adapter, so a test that wants the replaced one takes it
  // beforehand.
  std::shared_ptr<exchtest::FakeAdapter> Last() {
    std::lock_guard lock(mu);
    return made.back();
  }
};

// A connector configuration with a key, a secret and a label.
class FakeConfig final : public exchutil::Producer {
 public:
  FakeConfig(std::shared_ptr<Connectors> connectors, nlohmann::json settings)
      : connectors_(std::move(connectors)), settings_(std::move(settings)) {}

  // The reader in Fixture copies only key, secret and label, so the type is put back here; without
  // it the stored text could not be matched to a reader again.
  Result<std::string> MarshalJSON() const override {
    nlohmann::json j = settings_;
    j["type"] = "fake";
    return j.dump();
  }
  // Makes a new adapter on each call, so Connectors::Count is the number of productions so far.
  // The dependencies go unused, which is why the fixture can pass a null HTTP client.
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps&) override {
    return std::shared_ptr<exchutil::Adapter>(connectors_->Make());
  }
  std::string Type() const override { return "fake"; }
  Error Validate() const override { return Error(); }

 private:
  std::shared_ptr<Connectors> connectors_;
  nlohmann::json settings_;
};

// Keeps activation cores in arrival order.
struct Activations {
  // Guards cores.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<configutil::Core> cores;

  void Add(const configutil::Core& c) {
    std::lock_guard lock(mu);
    cores.push_back(c);
    cv.notify_all();
  }
  // Returns whether the count was reached within ten seconds. It accepts n or more, so a test that
  // must rule out extra activations checks Size as well.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return cores.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return cores.size();
  }
};

// The activation listener captures this, so a fixture has to stay where it was built. The
// connectors, the kinds table and the stores are shared with the manager, which lets a test look
// at them from outside.
struct Fixture {
  dbutil::testing::TempDir dir;
  std::shared_ptr<Connectors> connectors = std::make_shared<Connectors>();
  std::shared_ptr<exchange_scheme::ProducerKinds> kinds = ConnectorKinds();
  std::shared_ptr<dbproxy::SystemDBProxy> sys;
  std::shared_ptr<dbproxy::MarketDBProxy> market;
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  std::shared_ptr<Manager> manager;
  Activations activations;

  Fixture() {
    // Added before the table is handed to the manager, since a table is treated as immutable once
    // shared. ConnectorKinds makes a fresh table per call, so the extra kind stays within this
    // fixture, and "paper" can name it as its source.
    kinds->Add(
        "fake",
        [c = connectors](const nlohmann::json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
          nlohmann::json settings = nlohmann::json::object();
          // Only these three keys are kept. Others, such as the build_info an export adds, do not
          // become settings.
          for (const char* key : {"key", "secret", "label"}) {
            if (j.contains(key)) settings[key] = j[key];
          }
          return std::make_shared<FakeConfig>(c, std::move(settings));
        });
    // The store keeps schemes as text: the manager reads them itself.
    systemdb::Options so;
    so.LocalFile = dir.File("quorvane-system.db");
    // A constant in place of a computed hash; nothing below reads it back.
    so.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
    auto sys_db = systemdb::New(so);
    EXPECT_TRUE(sys_db) << sys_db.error().Text();
    sys = std::make_shared<dbproxy::SystemDBProxy>(logutil::Logger(), std::move(*sys_db));
    marketdb::Options mo;
    mo.LocalFile = dir.File("quorvane-market.db");
    mo.DisableCron = true;
    auto market_db = marketdb::New(mo);
    EXPECT_TRUE(market_db) << market_db.error().Text();
    market = std::make_shared<dbproxy::MarketDBProxy>(logutil::Logger(), std::move(*market_db));
    ManagerOptions opts;
    // Ignores the wait asked for and sleeps one millisecond, so retries of the background
    // initialisation do not hold a test up.
    opts.init_sleep = [](const Context& ctx, Duration) { return ctx.SleepFor(kMillisecond); };
    manager =
        NewManager(sys, market, metricutil::Factory(), nullptr, logutil::Logger(sink), kinds, opts);
    // Registered before any activation, so activations receives every one of them, starting with
    // the first.
    manager->OnActivation(
        [this](const Context&, const configutil::Core& c) { activations.Add(c); });
  }
  ~Fixture() {
    (void)manager->Close();
    // Dropped by hand because activations is declared after manager and would otherwise be
    // destroyed before it, while the listener still points into this fixture. The stores are
    // closed after this, since the manager writes its stamps to them.
    manager.reset();
    (void)market->Close();
    (void)sys->Close();
  }

  std::shared_ptr<const exchange_scheme::ProducerScheme> Scheme(std::string_view json) const {
    auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    Error err = scheme->UnmarshalJSON(json);
    EXPECT_FALSE(err) << err.Text();
    return scheme;
  }

  // Stores a configuration last used at minute past 2023-01-01.
  exchange_scheme::Config Store(std::string_view name,
                                std::string_view scheme = R"({"type":"fake"})", int minute = 0) {
    // No identity is given, so each stored configuration gets a fresh one. Tests that compare
    // identities rely on this.
    auto c = exchange_scheme::New(name, Scheme(scheme), std::nullopt);
    EXPECT_TRUE(c) << c.error().Text();
    // Minutes 1 and 2 make the second record the one an empty key picks. The year lies in the
    // past, so a stamp taken from the clock is later than any of these.
    c->UsedAt = Time::FromCivil(2023, 1, 1, 0, minute, 0, 0);
    EXPECT_FALSE(sys->CreateExchangeConfig(Context(), *c));
    return *c;
  }

  // Empty when nothing is active. The call goes through ActiveConfig and so stamps the last use in
  // the store too; a test that compares stored times must count it.
  std::string ActiveName() {
    auto c = manager->ActiveConfig();
    return c ? c->Name : std::string();
  }

  // Searches every record since the fixture was built, so a match may come from an earlier step of
  // the test and not from the latest call.
  bool Logged(std::string_view text) const {
    for (const std::string& r : sink->Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(ExchangeManager, ActivatesByKeyOrLastUse) {
  Fixture f;
  // An empty key asks for the last used record. The store holds none yet, so the fetch itself
  // fails and the manager stays without an active exchange.
  Error none = f.manager->ActivateByName(Context(), "");
  EXPECT_EQ(errutil::Code(none), 404);
  EXPECT_EQ(f.manager->Active(), nullptr);

  exchange_scheme::Config a = f.Store("a", R"({"type":"fake"})", 1);
  exchange_scheme::Config b = f.Store("b", R"({"type":"fake"})", 2);
  // Record b was used at 00:02 and a at 00:01, so the empty key resolves to b.
  ASSERT_FALSE(f.manager->ActivateByName(Context(), ""));
  EXPECT_EQ(f.ActiveName(), "b");
  ASSERT_TRUE(f.activations.WaitFor(1));
  EXPECT_EQ(f.activations.cores[0].Name, "b");

  // The active key, by id or name: nothing happens.
  ASSERT_FALSE(f.manager->ActivateByID(Context(), b.ID));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "b"));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), ""));
  // Still the one connector of the first activation: a key that matches the active configuration
  // returns before the store is asked.
  EXPECT_EQ(f.connectors->Count(), 1u);

  // Taken before the switch, because Last then returns the connector of a.
  auto first = f.connectors->Last();
  ASSERT_FALSE(f.manager->ActivateByID(Context(), a.ID));
  EXPECT_EQ(first->close_calls, 1);
  EXPECT_EQ(f.connectors->Count(), 2u);
  EXPECT_EQ(f.ActiveName(), "a");
  ASSERT_TRUE(f.activations.WaitFor(2));
  EXPECT_TRUE(f.Logged(R"("message":"activated")"));

  // Every Active saves the last use: the use and update times, one instant.
  auto held = f.sys->FetchExchangeConfigByID(Context(), a.ID);
  // Read after the activation and ActiveName have stamped the record, so that the later time found
  // below can only come from the Active call in between.
  ASSERT_TRUE(held);
  ASSERT_NE(f.manager->Active(), nullptr);
  auto stamped = f.sys->FetchExchangeConfigByID(Context(), a.ID);
  ASSERT_TRUE(stamped);
  EXPECT_GT(stamped->UsedAt, held->UsedAt);
  EXPECT_EQ(stamped->UpdatedAt, stamped->UsedAt);
  EXPECT_EQ(stamped->Name, "a");

  // A key the store does not know leaves the active exchange running.
  EXPECT_EQ(errutil::Code(f.manager->ActivateByName(Context(), "missing")), 404);
  // The fetch comes before the running exchange is closed, so an unknown key costs nothing. The
  // zero close_calls below confirm it.
  EXPECT_EQ(f.ActiveName(), "a");
  EXPECT_EQ(f.connectors->Last()->close_calls, 0);
}

TEST(ExchangeManager, FrozenAndActiveConfigurationsAreProtected) {
  Fixture f;
  exchange_scheme::Config a = f.Store("a");
  exchange_scheme::Config b = f.Store("b");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));

  // Deleting the active configuration is refused, frozen or not.
  for (Error err :
       {f.manager->SafeDeleteByName(Context(), "a"), f.manager->SafeDeleteByID(Context(), a.ID)}) {
    EXPECT_TRUE(err.Is(configutil::ErrActiveConfig)) << err.Text();
  }
  // Deleting a name that is not stored is no error. With a configuration active, the manager first
  // looks the name up to compare IDs; that lookup fails here and the delete goes ahead.
  EXPECT_FALSE(f.manager->SafeDeleteByName(Context(), "nowhere"));
  EXPECT_TRUE(f.Logged("safely deleted by name"));

  f.manager->FreezeActive();
  // The empty key and the active name are answered before the freeze is looked at. The name and ID
  // of b get as far as the frozen check and stop there, before any fetch.
  EXPECT_FALSE(f.manager->ActivateByName(Context(), ""));
  EXPECT_FALSE(f.manager->ActivateByName(Context(), "a"));
  EXPECT_TRUE(f.manager->ActivateByName(Context(), "b").Is(configutil::ErrFrozenConfig));
  EXPECT_TRUE(f.manager->ActivateByID(Context(), b.ID).Is(configutil::ErrFrozenConfig));
  exchange_scheme::Config changed = *f.manager->ActiveConfig();
  // Even an unchanged copy is refused: the check compares the ID alone and comes before the save,
  // so the store is not written either.
  EXPECT_TRUE(f.manager->SafeUpdate(Context(), changed).Is(configutil::ErrFrozenConfig));
  EXPECT_EQ(f.ActiveName(), "a");
  EXPECT_EQ(f.connectors->Count(), 1u);
  // Other configurations stay editable.
  EXPECT_FALSE(f.manager->SafeDeleteByName(Context(), "b"));

  f.manager->UnfreezeActive();
  exchange_scheme::Config c = f.Store("c");
  // Unfreezing alone is enough for a switch; the active exchange is closed as part of it.
  EXPECT_FALSE(f.manager->ActivateByName(Context(), "c"));
  EXPECT_EQ(f.ActiveName(), "c");
}

TEST(ExchangeManager, AFailedProductionLeavesNothingActive) {
  Fixture f;
  f.Store("a");
  // A paper exchange over another paper exchange can be read and stored. It is refused only when
  // it is produced, which is the late failure this test needs.
  f.Store("nested", R"({"type":"paper","source":{"type":"paper","source":{"type":"fake"}}})");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  auto running = f.connectors->Last();

  Error err = f.manager->ActivateByName(Context(), "nested");
  EXPECT_EQ(err.Text(), "invalid source exchange");
  // The scheme was readable, so the running exchange was closed before production failed. There is
  // no way back to it, and the manager ends with neither an exchange nor a configuration.
  EXPECT_EQ(running->close_calls, 1);
  EXPECT_EQ(f.manager->Active(), nullptr);
  EXPECT_FALSE(f.manager->ActiveConfig());
  // Nothing to freeze: activation works on.
  f.manager->FreezeActive();
  // FreezeActive sets its flag only when something is active, so the call above left it false. A
  // set flag would make this activation fail.
  EXPECT_FALSE(f.manager->ActivateByName(Context(), "a"));
}

TEST(ExchangeManager, SafeUpdateRebuildsTheActiveExchange) {
  Fixture f;
  f.Store("a");
  exchange_scheme::Config b = f.Store("b");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  ASSERT_TRUE(f.activations.WaitFor(1));
  auto running = f.connectors->Last();

  // A changed scheme and a new identity, as the API's update makes them.
  exchange_scheme::Config changed = *f.manager->ActiveConfig();
  exchange_scheme::Input input;
  input.Scheme = f.Scheme(R"({"type":"fake","label":"two"})");
  // Not stored yet. The save in SafeUpdate inserts it together with the changed configuration.
  input.Identity = *exchutil::NewIdentity("fake");
  auto summary = changed.ApplyInput(input);
  ASSERT_TRUE(summary) << summary.error().Text();
  ASSERT_FALSE(f.manager->SafeUpdate(Context(), changed));
  EXPECT_EQ(running->close_calls, 1);
  // One connector from the activation and one from the update. The ID matches the active one, so
  // after the save the manager closes the old exchange and activates the saved copy.
  EXPECT_EQ(f.connectors->Count(), 2u);
  ASSERT_TRUE(f.activations.WaitFor(2));
  auto active = f.manager->ActiveConfig();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Identity.ID, changed.Identity.ID);
  // The copy in changed carries the stamp of the ActiveConfig call that made it; the reactivation
  // and the call just above have stamped again since.
  EXPECT_GT(active->UsedAt, changed.UsedAt);
  // The new identity was stored once; the stamps after it save cleanly.
  EXPECT_TRUE(f.sys->FetchExchangeIdentityByID(Context(), changed.Identity.ID));
  ASSERT_NE(f.manager->Active(), nullptr);
  EXPECT_FALSE(f.Logged("cannot update the active exchange config's last use timestamp"));
  auto stored = f.sys->FetchExchangeConfigByName(Context(), "a");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->Scheme->Value()->find("\"two\""), std::string::npos);

  // A configuration that is not active (as the API fetches it): saved,
  // nobody told.
  b = *f.sys->FetchExchangeConfigByID(Context(), b.ID);
  exchange_scheme::Input rename;
  rename.Name = "b2";
  ASSERT_TRUE(b.ApplyInput(rename));
  ASSERT_FALSE(f.manager->SafeUpdate(Context(), b));
  EXPECT_TRUE(f.sys->FetchExchangeConfigByName(Context(), "b2"));
  // The ID is not the active one's, so the update ends with the store write and both counts stay
  // at 2.
  EXPECT_EQ(f.connectors->Count(), 2u);
  EXPECT_EQ(f.activations.Size(), 2u);
}

// The store refuses the save (the name is taken): the running exchange
// goes on as it was.
TEST(ExchangeManager, ARefusedUpdateLeavesTheActiveExchangeRunning) {
  Fixture f;
  f.Store("a");
  f.Store("b");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  ASSERT_TRUE(f.activations.WaitFor(1));
  auto running = f.connectors->Last();

  exchange_scheme::Config changed = *f.manager->ActiveConfig();
  exchange_scheme::Input rename;
  rename.Name = "b";
  ASSERT_TRUE(changed.ApplyInput(rename));
  // The save is tried before the exchange is touched. Its failure returns at once, so there is no
  // close, no new connector and no listener call.
  EXPECT_TRUE(f.manager->SafeUpdate(Context(), changed));
  EXPECT_EQ(running->close_calls, 0);
  EXPECT_EQ(f.connectors->Count(), 1u);
  // The rename was applied to a copy, so the configuration the manager holds keeps its name.
  EXPECT_EQ(f.ActiveName(), "a");
  ASSERT_NE(f.manager->Active(), nullptr);
  // A closed exchange would answer with ErrExchangeClosed here, so a result shows that the guard
  // is still open.
  EXPECT_TRUE(f.manager->Active()->Positions(Context()));
  EXPECT_EQ(f.activations.Size(), 1u);
}

// The save succeeds, then the running exchange cannot be closed: it runs on
// under the record it was activated with, and its later stamps never write
// that record's name or scheme over the saved change.
// The main loop's look: the held configuration is stamped at once, the
// store only when the write handed back runs.
TEST(ExchangeManager, AStampWrittenLaterReachesTheStoreOnlyWhenRun) {
  Fixture f;
  auto [none, no_write] = f.manager->ActiveStampLater();
  EXPECT_EQ(none, nullptr);
  // The write is an empty function when nothing is active. Calling it would throw
  // std::bad_function_call, so callers test it first.
  EXPECT_FALSE(no_write);

  const exchange_scheme::Config a = f.Store("a");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  auto held = f.sys->FetchExchangeConfigByID(Context(), a.ID);
  ASSERT_TRUE(held);
  auto [active, write] = f.manager->ActiveStampLater();
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(write);
  // Read from the store directly: ActiveName or ActiveConfig would write a stamp of their own and
  // spoil the comparison.
  auto unwritten = f.sys->FetchExchangeConfigByID(Context(), a.ID);
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(unwritten->UsedAt, held->UsedAt);

  write(Context());
  auto stored = f.sys->FetchExchangeConfigByID(Context(), a.ID);
  ASSERT_TRUE(stored);
  // The time written is the one taken when ActiveStampLater was called, not the moment the write
  // ran.
  EXPECT_GT(stored->UsedAt, held->UsedAt);
  EXPECT_EQ(stored->UpdatedAt, stored->UsedAt);
}

TEST(ExchangeManager, AStampNeverWritesAnOlderRecordOverASavedChange) {
  Fixture f;
  f.Store("a");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  auto running = f.connectors->Last();
  // Makes the close fail after the save has gone through. The manager then keeps the old exchange
  // and the old configuration, while the store already holds the new one.
  running->close_error = NewError("connection stuck");

  exchange_scheme::Config changed = *f.manager->ActiveConfig();
  exchange_scheme::Input input;
  input.Name = "renamed";
  input.Scheme = f.Scheme(R"({"type":"fake","label":"two"})");
  ASSERT_TRUE(changed.ApplyInput(input));
  // The error is that of the close, although the changed record is stored. Count stays at 1, as
  // nothing is produced until the close succeeds.
  EXPECT_EQ(f.manager->SafeUpdate(Context(), changed).Text(), "connection stuck");
  EXPECT_EQ(f.connectors->Count(), 1u);
  EXPECT_EQ(f.ActiveName(), "a");
  // Each call writes only the two times, found by ID. Writing the whole held copy would bring the
  // name "a" and the old scheme back into the store.
  ASSERT_NE(f.manager->Active(), nullptr);
  ASSERT_NE(f.manager->Active(), nullptr);

  auto stored = f.sys->FetchExchangeConfigByID(Context(), changed.ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_NE(stored->Scheme->Value()->find("\"two\""), std::string::npos);
  EXPECT_GE(stored->UsedAt, changed.UsedAt);  // stamped all the same
  EXPECT_EQ(stored->UpdatedAt, stored->UsedAt);
  EXPECT_FALSE(f.Logged("cannot update the active exchange config's last use timestamp"));
  // Still the active record under its new name: not deleted.
  EXPECT_TRUE(f.manager->SafeDeleteByName(Context(), "renamed").Is(configutil::ErrActiveConfig));
  EXPECT_TRUE(f.sys->FetchExchangeConfigByName(Context(), "renamed"));
  running->close_error = Error();
}

TEST(ExchangeManager, HoldersOfAReplacedExchangeGetAClearError) {
  Fixture f;
  f.Store("a");
  f.Store("b");
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  // This is the whole chain, owned jointly with the manager, so it outlives the switch below.
  std::shared_ptr<Exchange> held = f.manager->Active();
  ASSERT_TRUE(held->Positions(Context()));

  ASSERT_FALSE(f.manager->ActivateByName(Context(), "b"));
  auto gone = held->Positions(Context());
  ASSERT_FALSE(gone);
  // The guard at the outer end of the chain answers, so a holder gets this error whatever the
  // closed connector would have said.
  EXPECT_TRUE(gone.error().Is(ErrExchangeClosed));
  EXPECT_EQ(errutil::Code(gone.error()), 403);
  EXPECT_EQ(held->Symbols()->size(), 1u);  // still a whole object
  EXPECT_TRUE(f.manager->Active()->Positions(Context()));
}

TEST(ExchangeManager, CloseGoesOnPastAFailedExchangeClose) {
  Fixture f;
  f.Store("a");
  // Atomic because a task of the manager's supervisor sets it while the test reads it.
  std::atomic<bool> listener_ended{false};
  f.manager->OnActivation([&](const Context& ctx, const configutil::Core&) {
    // Blocks until the context is cancelled, which happens when the supervisor closes. If Close
    // stopped at the exchange's failure, this listener would still be waiting.
    ctx.WaitDone();
    listener_ended = true;
  });
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  f.connectors->Last()->close_error = NewError("connection stuck");
  Error err = f.manager->Close();
  EXPECT_EQ(err.Text(), "connection stuck");
  // The manager's supervisor was closed and waited for all the same.
  EXPECT_TRUE(listener_ended);
  f.connectors->Last()->close_error = Error();
}

TEST(ExchangeManager, ListenersRunAfterTheActivation) {
  Fixture f;
  f.Store("a");
  f.Store("b");
  // These are destroyed before f, yet the listener below uses them from another thread. The Close
  // at the end of the test waits for the listeners, so it has to stay.
  std::mutex mu;
  std::vector<bool> saw_finished;
  std::condition_variable cv;
  f.manager->OnActivation([&](const Context&, const configutil::Core& core) {
    // Waits for the activation that notified it.
    auto exch = f.manager->Active();
    std::lock_guard lock(mu);
    // Active needs the lock that the activation holds to its end, so by now the configuration is
    // set and the log record written. A listener called inside the activation would block on that
    // lock instead.
    saw_finished.push_back(exch != nullptr && f.ActiveName() == core.Name &&
                           f.Logged(R"("message":"activated")"));
    cv.notify_all();
  });
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !saw_finished.empty(); }));
    EXPECT_TRUE(saw_finished[0]);
  }

  // Registered after an activation: not told of it.
  std::atomic<int> late{0};
  f.manager->OnActivation([&](const Context&, const configutil::Core&) { ++late; });
  ASSERT_TRUE(f.activations.WaitFor(1));
  // An activation starts tasks for the listeners registered at that moment, and the one for "a"
  // had already done so.
  EXPECT_EQ(late, 0);
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "b"));
  ASSERT_TRUE(f.activations.WaitFor(2));
  (void)f.manager->Close();
  // WaitFor only proves that the fixture's own listener ran. Close waits for the remaining tasks,
  // so the count is final: told of "b" but not of "a" gives 1.
  EXPECT_EQ(late, 1);
}

TEST(ExchangeManager, ImportAndExport) {
  Fixture f;
  std::istringstream yaml("type: fake\nkey: k1\nsecret: s1\nlabel: one\n");
  ASSERT_FALSE(f.manager->Import(yaml, "y1", "yml"));
  // The log carries the extension as it was passed in, not the format it was resolved to.
  EXPECT_TRUE(f.Logged(R"("format":"yml")"));
  auto y1 = f.sys->FetchExchangeConfigByName(Context(), "y1");
  ASSERT_TRUE(y1) << y1.error().Text();
  EXPECT_EQ(y1->Identity.Type, "fake");

  // A format outside the four is refused before anything is read.
  std::istringstream text("type: fake");
  Error refused = f.manager->Import(text, "t", "txt");
  EXPECT_TRUE(refused.Is(configutil::ErrInvalidFileType)) << refused.Text();
  EXPECT_EQ(text.tellg(), 0);
  std::ostringstream ignored;
  EXPECT_TRUE(f.manager->Export(ignored, "y1", "ini").Is(configutil::ErrInvalidFileType));

  // One import identity for several imports; none gives one each.
  f.manager->SetImportIdentity(y1->Identity.ID);
  for (const char* name : {"y2", "y3"}) {
    std::istringstream in(R"({"type":"fake"})");
    ASSERT_FALSE(f.manager->Import(in, name, "json"));
    // The ID is looked up in the store and the identity found is attached, so both imports share
    // the one created with y1.
    EXPECT_EQ(f.sys->FetchExchangeConfigByName(Context(), name)->Identity.ID, y1->Identity.ID);
  }
  f.manager->SetImportIdentity("");
  std::istringstream in4(R"({"type":"fake"})"), in5("type = \"fake\"\n");
  ASSERT_FALSE(f.manager->Import(in4, "y4", "json"));
  ASSERT_FALSE(f.manager->Import(in5, "y5", "toml"));
  const std::string id4 = f.sys->FetchExchangeConfigByName(Context(), "y4")->Identity.ID;
  const std::string id5 = f.sys->FetchExchangeConfigByName(Context(), "y5")->Identity.ID;
  EXPECT_NE(id4, id5);
  EXPECT_NE(id4, y1->Identity.ID);
  f.manager->SetImportIdentity("c0000000000000000000");
  std::istringstream in6(R"({"type":"fake"})");
  // No identity has this ID. The lookup comes after the file is decoded and before the
  // configuration is created, so nothing is stored as "y6".
  EXPECT_EQ(errutil::Code(f.manager->Import(in6, "y6", "json")), 404);
  // Without this reset the import of "copy" below would fail on the same unknown identity.
  f.manager->SetImportIdentity("");

  // The export holds the secrets and the running build; imported again
  // under another name it gives the same settings.
  std::ostringstream out;
  ASSERT_FALSE(f.manager->Export(out, "y1", "json"));
  auto exported = nlohmann::json::parse(out.str());
  EXPECT_EQ(exported["key"], "k1");
  EXPECT_EQ(exported["secret"], "s1");
  nlohmann::ordered_json build;
  buildinfo::to_json(build, buildinfo::Info());
  // Both sides are compared as plain json, which sorts its keys, so the order in which the build
  // information was written does not count.
  EXPECT_EQ(exported["build_info"], nlohmann::json::parse(build.dump()));
  std::istringstream back(out.str());
  ASSERT_FALSE(f.manager->Import(back, "copy", "json"));
  auto copy = f.sys->FetchExchangeConfigByName(Context(), "copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->Scheme->Value(), *y1->Scheme->Value());
}

TEST(ExchangeManager, PaperTradingThroughTheChain) {
  Fixture f;
  // Lower-case asset codes count as the symbols' upper-case ones.
  const char* paper =
      R"({"type":"paper","positions":{"usdt":{"quantity":"250"}},"source":{"type":"fake"}})";
  // Kept for its identity, which the order updates must carry. The second configuration has the
  // same scheme but an identity of its own.
  exchange_scheme::Config p1 = f.Store("paper", paper);
  f.Store("paper2", paper);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<order::Order> updates;
  f.manager->OrderAnalyst()->OnUpdate([&](const Context&, const order::Order& o) {
    std::lock_guard lock(mu);
    updates.push_back(o);
    cv.notify_all();
  });
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "paper"));
  auto ex = f.manager->Active();

  auto placed = ex->PlaceOrder(
      Context(),
      {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("2"), .Price = D("100")});
  ASSERT_TRUE(placed) << placed.error().Text();
  {
    std::unique_lock lock(mu);
    // The wait ends at exactly two updates for the one order, and they arrive on another thread,
    // hence the lock and the condition variable.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return updates.size() == 2; }));
  }
  EXPECT_EQ(updates[0].Identity.ID, p1.Identity.ID);
  // Order tracking keeps the configuration's own identity, of type "paper", while the cache below
  // is keyed by the type of the source.
  EXPECT_EQ(updates[0].Identity.Type, "paper");
  auto filled = ex->Orders(Context(), {.Symbol = kBTC, .Status = exchutil::OrderStatus::kFilled});
  ASSERT_TRUE(filled) << filled.error().Text();
  ASSERT_EQ(filled->size(), 1u);
  EXPECT_EQ((*filled)[0].ID, placed->ID);
  // Buying 2 at the order's price of 100 costs 200, which leaves 250 - 200 = 50 USDT beside the 2
  // BTC.
  EXPECT_EQ(*ex->Positions(Context()),
            (exchutil::Positions{{"BTC", {D("2")}}, {"USDT", {D("50")}}}));

  // Market data is cached under the source's market.
  const chartutil::Interval min1("1min");
  auto candles = ex->Candles(Context(), {.Symbol = kBTC, .Interval = min1, .Limit = 3});
  ASSERT_TRUE(candles) << candles.error().Text();
  httpserver::Query q;
  q.Limit = 10;
  q.Page = 1;
  // The three candles are found under "fake", because the manager gives the cache an identity
  // cloned with the type of the paper exchange's source.
  q.Filters = {{"exchange_eq", "fake"}};
  EXPECT_EQ(f.market->FetchManyCandles(Context(), q)->candles.size(), 3u);

  // Another paper configuration over the same market reads them from there.
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "paper2"));
  // The last candle opened at 00:02:00, so EndTime is 00:02:30 and the three candles wanted are
  // the ones already stored.
  auto again = f.manager->Active()->Candles(Context(),
                                            {.Symbol = kBTC,
                                             .Interval = min1,
                                             .EndTime = candles->back().OpenedAt.Add(30 * kSecond),
                                             .Limit = 3});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 3u);
  // Last is the fake source produced for "paper2". It was not asked for candles, so they came from
  // the market database, filled through the first configuration.
  EXPECT_EQ(f.connectors->Last()->candles_calls, 0);
  // Its balances start again from the configuration.
  EXPECT_EQ(*f.manager->Active()->Positions(Context()),
            (exchutil::Positions{{"USDT", {D("250")}}}));
}

}  // namespace
}  // namespace qv::exchange
