/*
 * Runs the configuration manager against a real system database in a temporary directory, a fake
 * Telegram bot server and a subscriber that counts live streams. A fixture wires these together
 * and registers listeners that collect what the manager announces. Tests put records straight into
 * the store, drive the manager and then compare four views: the active object, the stored record,
 * the live streams and the manager's log. The time is a manual clock, so stamps can be compared
 * exactly. Listener results arrive on other threads, so a test has to wait for the expected number
 * before it reads them.
 */
#include "07_strategy/config/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/ids.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "05_http/httpclient/client.h"
#include "05_http/telegram/client.h"
#include "05_http/telegram/telegramtest/fake_bot_api.h"
#include "07_strategy/config/config_test_util.h"
#include "07_strategy/strategy/strategy_testing.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::config {
namespace {

using ::testing::ElementsAre;
using testing::FullScheme;
using ::testing::HasSubstr;
using testing::MustConfig;
using testing::MustScheme;
using ::testing::Not;
using testing::PlainScheme;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

constexpr char kGoodToken[] = "123:good-token";
// The distinctive word in capitals is what the leak test searches for in errors and log records.
constexpr char kRejectedToken[] = "456:REJECTED-token";
using testing::kBTC;

// Counts the requests of one Telegram client that are under way: a client
// whose poll loop has ended has none, whatever reaches the server late.
class InFlight final : public httpclient::RoundTripper {
 public:
  explicit InFlight(std::shared_ptr<httpclient::RoundTripper> inner) : inner_(std::move(inner)) {}
  // Counts up before the inner transport blocks and down once it has returned, whether with a
  // response or an error, so a long poll counts for its whole duration.
  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override {
    ++running_;
    Result<httpclient::Response> res = inner_->RoundTrip(req);
    --running_;
    return res;
  }
  int Running() const { return running_; }

 private:
  std::shared_ptr<httpclient::RoundTripper> inner_;
  // Atomic because a poll thread changes it while the test thread reads it.
  std::atomic<int> running_{0};
};

// Collects what the listeners were told, in arrival order (which nothing
// fixes: each notification runs on a task of its own).
struct Told {
  // Guards both lists, as listener tasks append while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<configutil::Core> activations;
  std::vector<std::pair<configutil::Core, Session>> sessions;

  // Runs f under the lock and wakes every waiter, since both lists share one condition variable
  // and a waiter for the other list simply checks again.
  template <class F>
  void Add(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
  // False after ten seconds without n entries. The count runs from the start of the fixture and is
  // not reset, so a second activation is awaited with 2, not 1. Entries that came before the call
  // count too, because the predicate is tested before waiting.
  bool WaitActivations(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return activations.size() >= n; });
  }
  bool WaitSessions(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sessions.size() >= n; });
  }
  std::vector<std::string> ActivatedNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : activations) out.push_back(c.Name);
    return out;
  }
};

// Owns everything a test needs. The listeners and the hub's client factory capture this fixture,
// so the manager and the hub must be closed while its members still exist; the destructor sees to
// that.
struct ManagerFixture {
  explicit ManagerFixture(bool with_hub = true) {
    systemdb::Options so;
    so.LocalFile = dir.File("quorvane-system.db");
    // A constant hash is enough, as no test here checks a password.
    so.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
    auto sys_db = systemdb::New(so);
    EXPECT_TRUE(sys_db) << sys_db.error().Text();
    db = std::make_shared<dbproxy::SystemDBProxy>(logutil::Logger(), std::move(*sys_db));
    if (with_hub) {
      // The hub calls this factory with the token of the scheme being activated. It returns a real
      // client that talks to the fake server, so polling and refusals take the same path as in the
      // program.
      hub = std::make_shared<scout::Hub>(
          logutil::Logger(), nullptr,
          [this](const Context& ctx,
                 const std::string& token) -> Result<std::shared_ptr<telegram::Telegram>> {
            telegram::ClientOptions o;
            o.api_base = bot_api.Base();
            o.poll_timeout = kSecond;
            // The counter wraps the retrying transport, not the other way round: a request that is
            // retried stays one request under way, waits between attempts included.
            auto transport =
                std::make_shared<InFlight>(std::make_shared<httpclient::RetryTransport>(
                    std::make_shared<httpclient::CurlTransport>()));
            {
              std::lock_guard lock(transports_mu);
              // Kept after the hub has dropped the client, so that a test can still see whether a
              // closed client has requests running.
              transports.push_back(transport);
            }
            auto c = telegram::NewClient(
                ctx, std::make_shared<httpclient::Client>(30 * kSecond, transport), token, o);
            // A refused token reaches the activation's caller through this error.
            if (!c) return Fail(c.error());
            return std::shared_ptr<telegram::Telegram>(*std::move(c));
          });
    }
    // Only the manager logs to the sink; the store and the hub got loggers of their own. The exact
    // message lists in the tests rely on this.
    manager = std::make_shared<Manager>(logutil::Logger(sink), db, hub, events,
                                        ManagerOptions{.clock = &clock});
    // Both listeners are registered before any activation, so none is missed.
    manager->OnActivation([this](const Context&, const configutil::Core& c) {
      told.Add([&] { told.activations.push_back(c); });
    });
    manager->OnSessionUpdate([this](const Context&, const configutil::Core& c, const Session& s) {
      told.Add([&] { told.sessions.emplace_back(c, s); });
    });
  }
  // The order matters: closing the manager waits for listener tasks that write to told and undoes
  // the bindings, and only then may the hub and the store go. A manager the test has closed
  // already returns no error here, and one it has reset is skipped.
  ~ManagerFixture() {
    if (manager) {
      EXPECT_FALSE(manager->Close());
    }
    if (hub) {
      EXPECT_FALSE(hub->Close());
    }
    EXPECT_FALSE(db->Close());
  }

  // Writes to the store directly, past the manager, and returns the record as created so that a
  // test can use its id and times.
  Config Store(const std::string& name, const json& scheme) {
    Config c = MustConfig(name, scheme);
    EXPECT_FALSE(db->CreateEngineConfig(Context(), c)) << name;
    return c;
  }
  Result<Config> Stored(const std::string& name) {
    return db->FetchEngineConfigByName(Context(), name);
  }
  // Not a plain read: it goes through Active, so each call stamps the active record's last use in
  // memory and in the store. Empty when nothing is active.
  std::string ActiveName() {
    std::shared_ptr<Active> a = manager->Active();
    return a ? a->config()->Name : "";
  }
  // Requests under way of every Telegram client the hub has made.
  int RunningTelegramRequests() {
    std::lock_guard lock(transports_mu);
    int n = 0;
    for (const auto& t : transports) n += t->Running();
    return n;
  }
  // The messages of all the manager's records so far, in the order logged.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(json::parse(r)["message"]);
    return out;
  }

  // Accepts kGoodToken only, and its refusal quotes the whole request path
  // (with the token), as a careless server might; polls find nothing after
  // a short wait.
  telegramtest::FakeBotAPI bot_api{
      {.token = kGoodToken, .refusal_quotes_path = true, .max_poll_wait = 20 * kMillisecond}};
  // Guards transports.
  std::mutex transports_mu;
  std::vector<std::shared_ptr<InFlight>> transports;
  // Declared before the store so that it is destroyed after it, when the database file is no
  // longer in use.
  dbutil::testing::TempDir dir;
  std::shared_ptr<dbproxy::SystemDBProxy> db;
  std::shared_ptr<scout::Hub> hub;
  std::shared_ptr<strategy::testing::CountingSubscriber> events =
      std::make_shared<strategy::testing::CountingSubscriber>();
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  // Stands still until a test advances it, so two stamps without an advance between them are
  // equal.
  ManualClock clock{Time::FromUnix(1'800'000'000)};
  Told told;
  std::shared_ptr<Manager> manager;
};

// A scheme whose symbols run the named strategies, each of which binds.
json Running(std::vector<std::string> names, const std::string& symbol = "BTC_USDT") {
  // Each name gets a copy of the plain scheme's strategy "s", so {"s", "t"} yields two strategies
  // that want the same candle stream of the symbol. Listing them under exec is what makes the
  // symbol run them.
  json j = PlainScheme(symbol);
  for (const std::string& n : names) j["strategies"][n] = j["strategies"]["s"];
  j["engine"]["symbol"]["default"]["exec"] = names;
  return j;
}

// Takes the scheme by value, so the caller's own stays without the token.
json WithToken(json j, const std::string& token) {
  j["scouts"]["telegram"]["token"] = token;
  return j;
}

json FailingToBind() {
  // Only one of the two strategies refuses to bind, so a failed activation can have bindings of
  // the other to undo.
  json j = Running({"s", "broken"});
  j["strategies"]["broken"]["tools"][0]["bind_err"] = true;
  return j;
}

TEST(ManagerTest, ActivatesByNameIdAndLastUseAndStampsEveryUse) {
  ManagerFixture f;
  // With an empty store there is no last used record, so the empty name finds nothing.
  Error none = f.manager->ActivateByName(Context(), "");
  EXPECT_TRUE(none.Is(errutil::ErrNotFound)) << none.Text();
  EXPECT_EQ(f.manager->Active(), nullptr);
  f.manager->FreezeActive();  // nothing active: no effect

  // The two records use different symbols, so the live stream shows which one is bound.
  const Config a = f.Store("a", Running({"s"}, "ETH_USDT"));
  const Config b = f.Store("b", Running({"s"}));
  // b was made last: nothing used since, it is the last used one.
  ASSERT_FALSE(f.manager->ActivateByName(Context(), ""));
  EXPECT_EQ(f.ActiveName(), "b");
  EXPECT_EQ(f.events->Live(), (std::map<std::string, int>{{"candle:BTC_USDT:1min", 1}}));

  ASSERT_FALSE(f.manager->ActivateByID(Context(), a.ID));
  // The whole map is compared: b's BTC stream must be gone, not just a's ETH stream added.
  EXPECT_EQ(f.events->Live(), (std::map<std::string, int>{{"candle:ETH_USDT:1min", 1}}));
  // The active one's key and the zero key change nothing.
  for (std::string_view id :
       {std::string_view(a.ID), std::string_view(""), std::string_view("00000000000000000000")}) {
    ASSERT_FALSE(f.manager->ActivateByID(Context(), id));
  }
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  ASSERT_TRUE(f.told.WaitActivations(2));
  // Exactly two announcements: the five calls above that named the active one or gave an empty or
  // zero key told nobody.
  EXPECT_THAT(f.told.ActivatedNames(), UnorderedElementsAre("b", "a"));
  {
    std::lock_guard lock(f.told.mu);
    for (const configutil::Core& c : f.told.activations) {
      if (c.Name == "a") {
        // Listeners are told before the activation's stamp, so they see the use time the record
        // was stored with.
        EXPECT_EQ(c.UsedAt, a.UsedAt);  // the core as activated
      }
    }
  }

  // A failed lookup comes before any clearing, so a stays active.
  EXPECT_TRUE(f.manager->ActivateByID(Context(), NewSortableID()).Is(errutil::ErrNotFound));
  EXPECT_EQ(f.ActiveName(), "a");

  // Every Active call saves the record's use: its use and update times,
  // one instant.
  f.clock.Advance(kHour);
  std::shared_ptr<Active> active = f.manager->Active();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->config()->UsedAt, f.clock.Now());
  EXPECT_EQ(active->config()->UpdatedAt, f.clock.Now());
  Result<Config> stored = f.Stored("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UsedAt, f.clock.Now());
  EXPECT_EQ(stored->UpdatedAt, f.clock.Now());
  // A stamp writes the use and update times alone.
  EXPECT_EQ(stored->CreatedAt, a.CreatedAt);
  // Neither the calls that changed nothing nor the stamps add a log record.
  EXPECT_THAT(f.Messages(), ElementsAre("activated", "activated"));
}

TEST(ManagerTest, FreezingKeepsTheActiveConfiguration) {
  ManagerFixture f;
  const Config a = f.Store("a", Running({"s"}));
  f.Store("b", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  f.manager->FreezeActive();

  // The active key is accepted even while frozen, by name and by id.
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  ASSERT_FALSE(f.manager->ActivateByID(Context(), a.ID));
  // Refused before anything is fetched: a missing name is not looked up.
  EXPECT_TRUE(f.manager->ActivateByName(Context(), "missing").Is(configutil::ErrFrozenConfig));
  EXPECT_TRUE(f.manager->ActivateByName(Context(), "b").Is(configutil::ErrFrozenConfig));
  // The copy keeps a's id under another name, so the refusal shows that the active record is
  // recognised by id and not by name.
  Config renamed = a;
  renamed.Name = "a2";
  EXPECT_TRUE(f.manager->SafeUpdate(Context(), renamed).Is(configutil::ErrFrozenConfig));
  // Deleting has its own refusal, which does not depend on freezing.
  EXPECT_TRUE(f.manager->SafeDeleteByName(Context(), "a").Is(configutil::ErrActiveConfig));
  EXPECT_TRUE(f.manager->SafeDeleteByID(Context(), a.ID).Is(configutil::ErrActiveConfig));
  ASSERT_TRUE(f.Stored("a"));
  // Other records may change while frozen.
  ASSERT_FALSE(f.manager->SafeDeleteByName(Context(), "b"));
  EXPECT_FALSE(f.Stored("b"));
  ASSERT_FALSE(f.manager->SafeDeleteByName(Context(), "b"));  // already gone: no error

  f.manager->UnfreezeActive();
  f.Store("c", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "c"));
  EXPECT_EQ(f.ActiveName(), "c");
  // Unfrozen, the active one still cannot be deleted.
  EXPECT_TRUE(f.manager->SafeDeleteByName(Context(), "c").Is(configutil::ErrActiveConfig));
}

TEST(ManagerTest, AFailedActivationLeavesNothingActiveAndTheHubReset) {
  ManagerFixture f;
  f.Store("a", WithToken(Running({"s"}), kGoodToken));
  f.Store("broken", WithToken(FailingToBind(), kGoodToken));
  Config unreadable = MustConfig("unreadable", PlainScheme());
  // The record is stored with a raw document whose engine is a number, so the fault shows only
  // when an activation reads the scheme.
  unreadable.Scheme =
      std::make_shared<sqlutil::RawDocument>(ErrInvalidSchemeDataType, R"({"engine": 5})");
  ASSERT_FALSE(f.db->CreateEngineConfig(Context(), unreadable));

  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  ASSERT_TRUE(f.hub->Telegram());
  // A record that is missing or cannot be read leaves the active one alone.
  EXPECT_TRUE(f.manager->ActivateByName(Context(), "missing").Is(errutil::ErrNotFound));
  EXPECT_EQ(f.manager->ActivateByName(Context(), "unreadable").Text(), "invalid engine");
  EXPECT_EQ(f.ActiveName(), "a");
  ASSERT_TRUE(f.hub->Telegram());

  Error err = f.manager->ActivateByName(Context(), "broken");
  EXPECT_TRUE(err.Is(stratutil::ErrBind)) << err.Text();
  // There is no way back to a: its bindings were undone before "broken" was tried.
  EXPECT_EQ(f.manager->Active(), nullptr);
  EXPECT_TRUE(f.events->Live().empty());  // neither a's nor broken's bindings remain
  // The hub was configured for "broken" and reset: no poll runs for it (a's
  // and broken's clients were closed, which waits for their polls to end).
  EXPECT_TRUE(f.hub->Telegram().error().Is(scout::ErrTelegramNotConfigured));
  EXPECT_EQ(f.RunningTelegramRequests(), 0);

  f.manager->FreezeActive();  // nothing active: no effect
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  EXPECT_EQ(f.ActiveName(), "a");
  ASSERT_TRUE(f.told.WaitActivations(2));
  // The failed activation of "broken" was not announced.
  EXPECT_THAT(f.told.ActivatedNames(), ElementsAre("a", "a"));
}

// The fake server refuses this token and quotes the request path, token included, so the error
// text and the log have to come out without it.
TEST(ManagerTest, TheBotTokenNeverShowsInAnActivationError) {
  ManagerFixture f;
  f.Store("a", Running({"s"}));
  f.Store("rejected", WithToken(Running({"s"}), kRejectedToken));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));

  Error err = f.manager->ActivateByName(Context(), "rejected");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("401"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("REJECTED")));
  // The failure comes while the hub is configured, before any strategy is bound, yet a has already
  // been cleared by then.
  EXPECT_EQ(f.manager->Active(), nullptr);
  for (const std::string& record : f.sink->Records()) {
    EXPECT_THAT(record, Not(HasSubstr("REJECTED")));
  }
}

TEST(ManagerTest, ImportAndExportRoundTripInEveryFormat) {
  ManagerFixture f;
  const std::string dir = f.dir.path();
  json expected;  // the scheme as this build writes it, secrets included
  {
    Result<nlohmann::ordered_json> j =
        MustConfig("x", FullScheme()).TypedScheme().value()->ToJSON();
    ASSERT_TRUE(j);
    // Parsing again gives a JSON value whose comparison ignores key order, which differs between
    // the formats.
    expected = json::parse(j->dump());
  }
  // The order counts for the checks after the loop: toml is last and so the last used, and yml is
  // third, so its import is record 4 of the log (json 0 and 1, yaml 2 and 3).
  for (const char* ext : {"json", "yaml", "yml", "toml"}) {
    SCOPED_TRACE(ext);
    const std::string in_path = dir + "/in-" + ext + "." + ext;
    {
      const std::string format = std::string_view(ext) == "yml" ? "yaml" : ext;
      Result<std::string> text =
          configutil::EncodeText(format, nlohmann::ordered_json::parse(FullScheme().dump()));
      ASSERT_TRUE(text) << text.error().Text();
      // The unnamed stream is closed at the end of this statement, so the text is on disk before
      // the import opens the file.
      std::ofstream(in_path) << *text;
    }
    // An empty name takes the file's name without its extension: in-json.json becomes "in-json".
    Result<std::string> imported = configutil::ImportFile(*f.manager, "", in_path);
    ASSERT_TRUE(imported) << imported.error().Text();
    EXPECT_EQ(*imported, std::string("in-") + ext);
    Result<Config> stored = f.Stored(*imported);
    ASSERT_TRUE(stored);
    // An import counts as a use at its creation, which is how the newest import becomes the last
    // used record.
    EXPECT_EQ(stored->UsedAt, stored->CreatedAt);

    // The test does not create the out directory; the export has to.
    const std::string out_path = dir + "/out/" + *imported + "." + ext;
    Result<std::string> exported = configutil::ExportFile(*f.manager, *imported, out_path);
    ASSERT_TRUE(exported) << exported.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(out_path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream file(out_path);
    const std::string format = std::string_view(ext) == "yml" ? "yaml" : ext;
    Result<std::string> back = configutil::DecodeToJSON(file, format);
    ASSERT_TRUE(back) << back.error().Text();
    // Only the scheme, with the token and this build: no name, no id.
    EXPECT_EQ(json::parse(*back), expected);
  }
  EXPECT_THAT(f.Messages(), ElementsAre("imported", "exported", "imported", "exported", "imported",
                                        "exported", "imported", "exported"));
  EXPECT_EQ(json::parse(f.sink->Records()[4])["format"], "yml");  // as given

  // The last import is the one the empty name activates.
  EXPECT_EQ(f.db->FetchLastUsedEngineConfig(Context())->Name, "in-toml");
}

TEST(ManagerTest, ImportAndExportRefuseWithoutStoringOrWriting) {
  ManagerFixture f;
  std::istringstream unread(FullScheme().dump());
  EXPECT_TRUE(f.manager->Import(unread, "x", "txt").Is(configutil::ErrInvalidFileType));
  EXPECT_EQ(unread.tellg(), 0);  // not read
  std::ostringstream out;
  // No record "x" exists yet, but the format is refused first.
  EXPECT_TRUE(f.manager->Export(out, "x", "xml").Is(configutil::ErrInvalidFileType));

  std::istringstream first(FullScheme().dump());
  ASSERT_FALSE(f.manager->Import(first, "x", "json"));
  // A new stream each time, because the import before has read the old one to its end.
  std::istringstream again(FullScheme().dump());
  EXPECT_EQ(errutil::Message(f.manager->Import(again, "x", "json")), "name is already in use");
  json invalid = FullScheme();
  invalid["strategies"] = json::object();
  std::istringstream bad_scheme(invalid.dump());
  EXPECT_EQ(errutil::Message(f.manager->Import(bad_scheme, "y", "json")), "invalid scheme");
  std::istringstream bad_name(FullScheme().dump());
  EXPECT_TRUE(f.manager->Import(bad_name, "a b", "json").Is(configutil::ErrInvalidName));
  // Of the five imports tried only the first "x" was stored.
  EXPECT_EQ(f.db->CountEngineConfigs(Context()).value(), 1u);

  // A failed export leaves the file of an earlier one as it was.
  const std::string path = f.dir.path() + "/x.json";
  ASSERT_TRUE(configutil::ExportFile(*f.manager, "x", path));
  std::ifstream before_file(path);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  Result<std::string> missing = configutil::ExportFile(*f.manager, "missing", path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errutil::ErrNotFound));
  std::ifstream after_file(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), {}), before);
  EXPECT_THAT(before, HasSubstr("123:tg-token"));
}

TEST(ManagerTest, SafeUpdateSavesFirstAndRebuildsTheActiveOne) {
  ManagerFixture f;
  const Config a = f.Store("a", Running({"s"}));
  const Config b = f.Store("b", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  std::shared_ptr<Active> first = f.manager->Active();
  // Gives the first Active a session, so that the empty one of its replacement below means
  // something.
  first->InitSession();
  // Waiting here also fixes the order of the announcements: "a" has arrived before the update can
  // announce "a2", so the later check may compare in order.
  ASSERT_TRUE(f.told.WaitActivations(1));

  // Another record is only saved.
  Config other = *f.Stored("b");
  ASSERT_TRUE(other.ApplyInput({.Name = "b2", .Scheme = nullptr}));
  ASSERT_FALSE(f.manager->SafeUpdate(Context(), other));
  EXPECT_TRUE(f.Stored("b2"));
  // The same object, so the configuration was not rebuilt.
  EXPECT_EQ(f.manager->Active(), first);

  // A refused save changes nothing: the old bindings and Active stay.
  Config taken = *f.Stored("a");
  ASSERT_TRUE(taken.ApplyInput({.Name = "b2", .Scheme = MustScheme(Running({"s", "t"}))}));
  EXPECT_EQ(errutil::Message(f.manager->SafeUpdate(Context(), taken)), "name is already in use");
  EXPECT_EQ(f.manager->Active(), first);
  // The stream count alone would not show a rebuild, since s and t share one stream; the unchanged
  // Active above does.
  EXPECT_EQ(f.events->Live(), (std::map<std::string, int>{{"candle:BTC_USDT:1min", 1}}));

  // The active one is saved, bound anew and announced; its Active is new
  // and has no session yet.
  Config changed = *f.Stored("a");
  ASSERT_TRUE(changed.ApplyInput({.Name = "a2", .Scheme = MustScheme(Running({"s", "t"}))}));
  ASSERT_FALSE(f.manager->SafeUpdate(Context(), changed));
  std::shared_ptr<Active> second = f.manager->Active();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->config()->Name, "a2");
  EXPECT_TRUE(second->Snapshot().session().Symbols.empty());
  // s and t hold one candle stream together.
  EXPECT_EQ(f.events->Live(), (std::map<std::string, int>{{"candle:BTC_USDT:1min", 1}}));
  ASSERT_TRUE(f.told.WaitActivations(2));
  EXPECT_THAT(f.told.ActivatedNames(), ElementsAre("a", "a2"));
  EXPECT_EQ(f.Stored("a2")->TypedScheme().value()->Strategies.size(), 2u);
  // The refused update logs nothing. The update of the active record logs the activation inside it
  // before its own message.
  EXPECT_THAT(f.Messages(),
              ElementsAre("activated", "safely updated", "activated", "safely updated"));
}

TEST(ManagerTest, AClearingFailureKeepsTheActiveConfiguration) {
  ManagerFixture f;
  json sticky = Running({"s"});
  // The strategy's one tool reports an error when it is released, so undoing this configuration's
  // bindings fails.
  sticky["strategies"]["s"]["tools"] = {{{"type", "test-permit"}, {"dispose_err", "still bound"}}};
  f.Store("sticky", sticky);
  f.Store("b", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "sticky"));

  // The error is that of the old configuration's clean-up; b itself could be bound.
  EXPECT_EQ(f.manager->ActivateByName(Context(), "b").Text(), "still bound");
  EXPECT_EQ(f.ActiveName(), "sticky");
  // Close runs the clean-up and returns its error.
  EXPECT_EQ(f.manager->Close().Text(), "still bound");
  EXPECT_FALSE(f.manager->Close());  // once
}

// The save succeeds, then the old bindings cannot be undone: the old record
// stays active, and its later stamps never write its name or scheme over
// the saved change.
// The main loop's look: the held record is stamped at once, the store only
// when the write handed back runs; with nothing active there is no write.
TEST(ManagerTest, AStampWrittenLaterReachesTheStoreOnlyWhenRun) {
  ManagerFixture f;
  auto [none, no_write] = f.manager->ActiveStampLater();
  EXPECT_EQ(none, nullptr);
  // An empty function, so a caller has to test it before calling.
  EXPECT_FALSE(no_write);

  f.Store("a", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  // The use time that the activation itself stamped.
  const Time activated = f.Stored("a")->UsedAt;
  f.clock.Advance(kHour);
  auto [active, write] = f.manager->ActiveStampLater();
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(write);
  EXPECT_EQ(active->config()->UsedAt, f.clock.Now());
  EXPECT_EQ(active->config()->UpdatedAt, f.clock.Now());
  // The record in memory has moved on by an hour while the store still holds the time of the
  // activation.
  EXPECT_EQ(f.Stored("a")->UsedAt, activated);

  const Time looked = f.clock.Now();
  f.clock.Advance(kHour);  // the write keeps the time of the look
  // Activated at 1,800,000,000, looked at an hour later at 1,800,003,600, written at
  // 1,800,007,200: the store gets 1,800,003,600.
  write(Context());
  Result<Config> stored = f.Stored("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UsedAt, looked);
  EXPECT_EQ(stored->UpdatedAt, looked);
}

TEST(ManagerTest, AStampNeverWritesAnOlderRecordOverASavedChange) {
  ManagerFixture f;
  json sticky = Running({"s"});
  sticky["strategies"]["s"]["tools"] = {{{"type", "test-permit"}, {"dispose_err", "still bound"}}};
  f.Store("sticky", sticky);
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "sticky"));

  Config changed = *f.Stored("sticky");
  ASSERT_TRUE(changed.ApplyInput({.Name = "renamed", .Scheme = MustScheme(Running({"s", "t"}))}));
  // The save went through and the clearing after it failed, so the store has the new name and
  // scheme while the manager still holds the old record.
  EXPECT_EQ(f.manager->SafeUpdate(Context(), changed).Text(), "still bound");
  f.clock.Advance(kHour);
  // Each call writes a stamp from the old record; the checks below show that the store keeps the
  // new name and scheme.
  EXPECT_EQ(f.ActiveName(), "sticky");
  EXPECT_EQ(f.ActiveName(), "sticky");

  EXPECT_TRUE(f.Stored("sticky").error().Is(errutil::ErrNotFound));
  Result<Config> stored = f.Stored("renamed");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->TypedScheme().value()->Strategies.size(), 2u);
  EXPECT_EQ(stored->UsedAt, f.clock.Now());  // stamped all the same
  EXPECT_EQ(stored->UpdatedAt, f.clock.Now());
  // Still the active record under its new name: not deleted.
  EXPECT_TRUE(f.manager->SafeDeleteByName(Context(), "renamed").Is(configutil::ErrActiveConfig));
  EXPECT_TRUE(f.Stored("renamed"));
  // Closing here takes the clean-up's error, so the fixture's destructor, which expects none,
  // finds the manager closed.
  EXPECT_EQ(f.manager->Close().Text(), "still bound");
}

TEST(ManagerTest, SessionUpdatesAreAnnouncedAndCloseWaitsForListeners) {
  ManagerFixture f;
  json scheme = Running({"s"});
  // With a limit of one cycle, the first session update below disables the symbol, and that change
  // is what gets announced.
  scheme["engine"]["symbol"]["default"]["max_cycles"] = 1;
  f.Store("a", scheme);
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "a"));
  std::shared_ptr<Active> active = f.manager->Active();
  active->InitSession();
  active->UpdateSession(1);
  ASSERT_TRUE(f.told.WaitSessions(1));
  EXPECT_EQ(f.told.sessions[0].first.Name, "a");
  EXPECT_TRUE(f.told.sessions[0].second.Symbols.at(kBTC).IsDisabled());
  // Switching by a user announces nothing.
  ASSERT_FALSE(active->EnableSymbols(std::vector{kBTC}));

  std::atomic<bool> ended{false};
  // Ends only when its context does, so Close has to cancel the running listeners before it waits
  // for them, or it would hang. It is added after a's activation, so only b's runs it.
  f.manager->OnActivation([&](const Context& ctx, const configutil::Core&) {
    ctx.WaitDone();
    ended = true;
  });
  f.Store("b", Running({"s"}));
  ASSERT_FALSE(f.manager->ActivateByName(Context(), "b"));
  ASSERT_FALSE(f.manager->Close());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(f.events->Live().empty());  // b's bindings released
  // Close has waited for every listener task, so this count is final: enabling the symbol by hand
  // added none.
  EXPECT_EQ(f.told.sessions.size(), 1u);

  // An Active that outlives its manager may still update its session.
  f.manager.reset();
  active->UpdateSession(2);
  // The symbol had been enabled by hand, so being disabled again shows that the update worked
  // without the manager.
  EXPECT_TRUE(active->IsSymbolDisabled(kBTC));
}

// Races activations against deletions of the same record. Whatever the order, the configuration
// active at the end must still be stored.
TEST(ManagerTest, DeletionsAndActivationsNeverLeaveTheActiveOneDeleted) {
  ManagerFixture f(/*with_hub=*/false);
  f.Store("a", Running({"s"}));
  f.Store("b", Running({"s"}));
  for (int round = 0; round < 50; ++round) {
    // Results are ignored, as "a" may be deleted at any moment. "b" never is, so something is
    // active after each round: if "a" is deleted while "b" is active, the third call finds nothing
    // and "b" stays.
    std::thread activate([&] {
      (void)f.manager->ActivateByName(Context(), "a");
      (void)f.manager->ActivateByName(Context(), "b");
      (void)f.manager->ActivateByName(Context(), "a");
    });
    std::thread remove([&] {
      for (int i = 0; i < 3; ++i) (void)f.manager->SafeDeleteByName(Context(), "a");
    });
    activate.join();
    remove.join();
    const std::string active = f.ActiveName();
    ASSERT_FALSE(active.empty());
    ASSERT_TRUE(f.Stored(active)) << "round " << round << ": " << active << " is deleted";
    // Puts "a" back when the deletion won, so that the next round races again.
    if (!f.Stored("a")) f.Store("a", Running({"s"}));
  }
}

TEST(ManagerTest, AReducedManagerImportsExportsAndDeletes) {
  ManagerFixture f(/*with_hub=*/false);
  // Shares the fixture's store but has neither hub nor events, like the manager of the command
  // line.
  Manager reduced(logutil::Logger(), f.db, nullptr, nullptr);
  std::istringstream in(FullScheme().dump());
  ASSERT_FALSE(reduced.Import(in, "x", "json"));
  std::ostringstream out;
  ASSERT_FALSE(reduced.Export(out, "x", "json"));
  EXPECT_THAT(out.str(), HasSubstr("123:tg-token"));
  // Nothing can be bound without the exchange's events.
  EXPECT_TRUE(reduced.ActivateByName(Context(), "x"));
  EXPECT_EQ(reduced.Active(), nullptr);
  // The failed activation left nothing active, so "x" may be deleted.
  ASSERT_FALSE(reduced.SafeDeleteByName(Context(), "x"));
  EXPECT_FALSE(f.Stored("x"));
  EXPECT_FALSE(reduced.Close());
}

}  // namespace
}  // namespace qv::config
