/*
 * Drives an Active through session start, cycle updates, switching by users, snapshots and
 * binding, on a clock that moves only when a test moves it, so times and uptimes can be checked
 * exactly. Each test builds an ActiveFixture from a JSON scheme, most of them through Lineup, and
 * then calls InitSession, without which switching a symbol is refused. UpdateSession closes a
 * cycle and is where the cycle and uptime limits take effect. Results are read from outside:
 * entries through a snapshot, log lines through the memory sink, and announcements through the
 * hook, which appends to one vector.
 */
#include "07_strategy/config/active.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"
#include "07_strategy/config/config_test_util.h"
#include "07_strategy/strategy/strategy_testing.h"
#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::config {
namespace {

using ::testing::ElementsAre;
using testing::FullScheme;
using ::testing::HasSubstr;
using testing::MustConfig;
using testing::PlainScheme;
using json = nlohmann::json;

using testing::kBTC;
using testing::kETH;
using testing::kSOL;
// Left out of the line-ups built in these tests, so that switching it brings the "not in lineup"
// refusal.
const asset::Symbol kXRP("XRP", "USDT");

// An Active on a clock the test moves, recording the session hook's calls.
struct ActiveFixture {
  // The hook captures this, so a fixture has to stay at the address where it was built: the hook
  // of a copied or moved one would go on writing to the old object.
  explicit ActiveFixture(const json& scheme) {
    Result<std::shared_ptr<Active>> made =
        NewActive(MustConfig("main", scheme), logutil::Logger(sink), &clock);
    EXPECT_TRUE(made) << made.error().Text();
    active = *made;
    active->SetSessionHook([this](const configutil::Core& core, const Session& session) {
      hooked.push_back({core.Name, session});
    });
  }

  // Copies the entry out, as the snapshot it is read from is a temporary. at() throws for a symbol
  // without an entry, so a wrong symbol fails the test and does not pass as an entry of zeros.
  SymbolSession Entry(const asset::Symbol& s) const {
    return active->Snapshot().session().Symbols.at(s);
  }
  // Flattens each record to "message symbol active", for example "enabled BTC_USDT main". A
  // missing symbol or active becomes an empty string and keeps its space; a record without a
  // message throws.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& r : sink->Records()) {
      json j = json::parse(r);
      out.push_back(j["message"].get<std::string>() + " " + j.value("symbol", "") + " " +
                    j.value("active", ""));
    }
    return out;
  }

  // Declared before active, which is given its address: members are destroyed in reverse order, so
  // the clock outlives the fixture's hold on the Active. The start value is 2023-11-14T22:13:20Z,
  // the text that the session JSON below expects.
  ManualClock clock{Time::FromUnix(1'700'000'000)};
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  std::shared_ptr<Active> active;
  std::vector<std::pair<std::string, Session>> hooked;
};

// The defaults replace those of the plain scheme as a whole, so a caller that passes its own must
// name "exec" again. The strategy "s" comes from the plain scheme.
json Lineup(std::initializer_list<std::pair<const char*, bool>> symbols,
            const json& default_settings = {{"exec", {"s"}}}) {
  json j = PlainScheme();
  // Emptied first, so that the line-up holds the symbols passed in and none of the plain scheme's.
  j["engine"]["symbol"]["lineup"] = json::object();
  for (const auto& [s, enabled] : symbols) j["engine"]["symbol"]["lineup"][s] = enabled;
  j["engine"]["symbol"]["default"] = default_settings;
  return j;
}

TEST(ActiveTest, ASessionStartsFromTheLineupFlags) {
  ActiveFixture f(Lineup({{"BTC_USDT", true}, {"ETH_USDT", false}}));
  f.active->InitSession();
  EXPECT_FALSE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_TRUE(f.active->IsSymbolDisabled(kETH));
  // A symbol that is off in the line-up gets both times at the start of the session, which makes
  // its uptime zero.
  EXPECT_EQ(f.Entry(kETH).EnabledAt, f.Entry(kETH).DisabledAt);

  f.active->UpdateSession(1);
  EXPECT_EQ(f.Entry(kBTC).FirstCycle, 1u);
  // The first cycle is stamped on the disabled symbol too. ETH gets 1 as first and last cycle,
  // while BTC, still running, has no last cycle yet.
  EXPECT_EQ(f.Entry(kETH).FirstCycle, 1u);
  EXPECT_EQ(f.Entry(kETH).LastCycle, 1u);
  const Snapshot s = f.active->Snapshot();
  EXPECT_FALSE(s.Symbol(kETH).run);
  EXPECT_TRUE(s.Symbol(kETH).strategies.empty());
  EXPECT_TRUE(s.Symbol(kBTC).run);
  // A symbol outside any session runs: it has no entry to say otherwise.
  EXPECT_TRUE(s.Symbol(kSOL).run);
  EXPECT_TRUE(f.hooked.empty());

  // The whole text is compared to pin what is left out: BTC has no "disabled_at" and no
  // "last_cycle", as both are still zero.
  EXPECT_EQ(SessionToJSON(s.session()).dump(),
            R"({"symbols":{"BTC_USDT":{"enabled_at":"2023-11-14T22:13:20Z","first_cycle":1},)"
            R"("ETH_USDT":{"enabled_at":"2023-11-14T22:13:20Z",)"
            R"("disabled_at":"2023-11-14T22:13:20Z","first_cycle":1,"last_cycle":1}}})");
  Result<Session> back = SessionFromJSON(json::parse(SessionToJSON(s.session()).dump()));
  ASSERT_TRUE(back);
  // The written form has no key for disabled_on_start, so it reads back as false, while the cycle
  // numbers survive.
  EXPECT_FALSE(back->Symbols.at(kETH).disabled_on_start);
  EXPECT_EQ(back->Symbols.at(kETH).LastCycle, 1u);

  // A new session starts afresh.
  ASSERT_FALSE(f.active->DisableSymbols(std::vector{kBTC}));
  // Starting again forgets that BTC was switched off just before, and its first cycle returns to 0
  // until the next update.
  f.active->InitSession();
  EXPECT_FALSE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_EQ(f.Entry(kBTC).FirstCycle, 0u);
}

TEST(ActiveTest, MaxCyclesCountsTheCyclesRunSinceEnabling) {
  ActiveFixture f(
      Lineup({{"BTC_USDT", true}, {"ETH_USDT", true}}, {{"max_cycles", 2}, {"exec", {"s"}}}));
  f.active->InitSession();
  f.active->UpdateSession(1);
  EXPECT_FALSE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_TRUE(f.hooked.empty());
  // Cycle 2 is the second one counted from first cycle 1 (2 - 1 + 1 = 2), so the limit is reached
  // once it is done. Both symbols use the default settings and go off in the same update.
  f.active->UpdateSession(2);
  EXPECT_TRUE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_EQ(f.Entry(kBTC).LastCycle, 2u);
  ASSERT_EQ(f.hooked.size(), 1u);  // one call for both symbols
  EXPECT_EQ(f.hooked[0].first, "main");
  EXPECT_TRUE(f.hooked[0].second.Symbols.at(kETH).IsDisabled());

  for (uint64_t n = 3; n <= 5; ++n) f.active->UpdateSession(n);
  EXPECT_EQ(f.hooked.size(), 1u);  // nothing disabled, nothing announced
  // Enabled after cycle 5: cycles 6 and 7 run, as two ran at the start.
  ASSERT_FALSE(f.active->EnableSymbols(std::vector{kBTC}));
  // Counting restarts with the cycle after the last one done, 5 + 1, and the old last cycle of 2
  // is cleared.
  EXPECT_EQ(f.Entry(kBTC).FirstCycle, 6u);
  EXPECT_EQ(f.Entry(kBTC).LastCycle, 0u);
  f.active->UpdateSession(6);
  EXPECT_FALSE(f.active->IsSymbolDisabled(kBTC));
  // 7 - 6 + 1 = 2 cycles since enabling, so the limit is met again and the hook gets its second
  // call.
  f.active->UpdateSession(7);
  EXPECT_TRUE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_EQ(f.Entry(kBTC).LastCycle, 7u);
  EXPECT_EQ(f.hooked.size(), 2u);

  // Enabled before the first cycle of a session: counted from that cycle.
  f.active->InitSession();
  // An Error is true when it holds one, so ASSERT_FALSE here means that the switch went through.
  // The session before had reached cycle 7, yet the first cycle stays 0 and not 8: no cycle of the
  // new session has run.
  ASSERT_FALSE(f.active->DisableSymbols(std::vector{kETH}));
  ASSERT_FALSE(f.active->EnableSymbols(std::vector{kETH}));
  EXPECT_EQ(f.Entry(kETH).FirstCycle, 0u);
  f.active->UpdateSession(1);
  EXPECT_EQ(f.Entry(kETH).FirstCycle, 1u);
  EXPECT_FALSE(f.active->IsSymbolDisabled(kETH));
  f.active->UpdateSession(2);
  EXPECT_TRUE(f.active->IsSymbolDisabled(kETH));
}

TEST(ActiveTest, MaxUptimeIsLookedAtAfterEachCycle) {
  ActiveFixture f(Lineup({{"BTC_USDT", true}}, {{"max_uptime", "1m"}, {"exec", {"s"}}}));
  f.active->InitSession();
  const Time start = f.clock.Now();
  uint64_t n = 0;
  // The bound of 100 ends the loop even if the limit never takes effect; the count below then
  // fails.
  while (!f.active->IsSymbolDisabled(kBTC) && n < 100) {
    f.clock.Advance(10 * kSecond);
    f.active->UpdateSession(++n);
  }
  // Six steps of 10 s make 60 s, exactly the 1m limit: reaching it is enough, it need not be
  // passed.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(f.Entry(kBTC).DisabledAt, start.Add(kMinute));
  EXPECT_EQ(f.Entry(kBTC).LastCycle, 6u);
  EXPECT_EQ(f.hooked.size(), 1u);
}

TEST(ActiveTest, SwitchingStopsAtTheFirstRefusal) {
  ActiveFixture f(Lineup({{"BTC_USDT", false}, {"ETH_USDT", true}, {"SOL_USDT", false}}));
  // Before a session, nothing can be switched; the line-up is checked first.
  Error early = f.active->EnableSymbols(std::vector{kBTC});
  EXPECT_TRUE(early.Is(ErrNoSession));
  EXPECT_EQ(errutil::Code(early), 403);
  EXPECT_EQ(f.active->DisableSymbols(std::vector{kXRP}).Text(), "XRP_USDT symbol is not in lineup");
  EXPECT_TRUE(f.active->DisableSymbols(std::vector{kETH}).Is(ErrNoSession));

  f.active->InitSession();
  f.active->UpdateSession(1);
  // Moves the time away from the start of the session, so that the new EnabledAt can be told from
  // the first one.
  f.clock.Advance(kMinute);
  // Symbols are switched one by one in the given order. BTC is switched on, ETH is refused as
  // already on, and SOL is never reached. What was done before the refusal is not undone.
  Error err = f.active->EnableSymbols(std::vector{kBTC, kETH, kSOL});
  EXPECT_EQ(err.Text(), "ETH_USDT symbol is already enabled");
  EXPECT_EQ(errutil::Code(err), 400);
  EXPECT_FALSE(f.active->IsSymbolDisabled(kBTC));
  EXPECT_EQ(f.Entry(kBTC).EnabledAt, f.clock.Now());
  EXPECT_TRUE(f.Entry(kBTC).DisabledAt.IsZero());
  EXPECT_TRUE(f.active->IsSymbolDisabled(kSOL));

  EXPECT_EQ(f.active->DisableSymbols(std::vector{kBTC, kSOL}).Text(),
            "SOL_USDT symbol is already disabled");
  EXPECT_TRUE(f.active->IsSymbolDisabled(kBTC));
  // BTC was enabled for cycle 2 but switched off before it ran; its last cycle is the last one
  // done, 1.
  EXPECT_EQ(f.Entry(kBTC).LastCycle, 1u);
  EXPECT_EQ(f.active->EnableSymbols(std::vector{kXRP}).Text(), "XRP_USDT symbol is not in lineup");
  // Users' changes are logged and never announced.
  EXPECT_THAT(f.Messages(), ElementsAre("enabled BTC_USDT main", "disabled BTC_USDT main"));
  EXPECT_TRUE(f.hooked.empty());
}

TEST(ActiveTest, ASnapshotIsPrivateAndKeepsTheRunOrder) {
  json scheme = Lineup({{"BTC_USDT", true}, {"ETH_USDT", true}});
  scheme["strategies"]["a"] = scheme["strategies"]["s"];
  scheme["strategies"]["b"] = scheme["strategies"]["s"];
  // Dedicated settings take the place of the defaults for this symbol. The list has a name without
  // a strategy and one name twice, both of which the run order must cope with.
  scheme["engine"]["symbol"]["dedicated"]["ETH_USDT"] = {{"timeout", "3s"},
                                                         {"exec", {"b", "missing", "a", "b"}}};
  ActiveFixture f(scheme);
  f.active->InitSession();
  // Taken before ETH is switched off: it must still show ETH running afterwards.
  const Snapshot before = f.active->Snapshot();
  ASSERT_FALSE(f.active->DisableSymbols(std::vector{kETH}));
  EXPECT_FALSE(f.active->Snapshot().Symbol(kETH).run);

  const SymbolRun eth = before.Symbol(kETH);
  EXPECT_TRUE(eth.run);
  EXPECT_EQ(eth.settings.Timeout, 3 * kSecond);
  std::vector<std::string> names;
  for (const NamedStrategy& s : eth.strategies) {
    names.push_back(s.name);
    EXPECT_EQ(s.strategy, before.scheme().Strategies.at(s.name));
  }
  // "missing" is skipped and the second "b" dropped, so "b, missing, a, b" runs as b, then a, in
  // the order of first mention and not of the names.
  EXPECT_THAT(names, ElementsAre("b", "a"));
  EXPECT_EQ(before.Symbol(kBTC).strategies.size(), 1u);
  EXPECT_EQ(before.Cycle().Cooldown, kSecond);
  EXPECT_THAT(before.SymbolLineup(), ElementsAre(kBTC, kETH));

  // The record is shared, not copied; a stamp replaces it for later
  // snapshots only.
  EXPECT_EQ(before.config(), f.active->config());
  // The stamp goes on a copy, because the record is shared with the snapshot taken earlier and a
  // change in place would show through it.
  auto stamped = std::make_shared<Config>(*f.active->config());
  stamped->UsedAt = stamped->UsedAt.Add(kHour);
  f.active->SetConfig(stamped);
  EXPECT_NE(before.config()->UsedAt, stamped->UsedAt);
  EXPECT_EQ(f.active->Snapshot().config()->UsedAt, stamped->UsedAt);
}

TEST(ActiveTest, ASnapshotIsWrittenWithoutSecrets) {
  ActiveFixture f(FullScheme());
  f.active->InitSession();
  Result<nlohmann::ordered_json> written = f.active->Snapshot().ToJSON();
  ASSERT_TRUE(written) << written.error().Text();
  const std::string text = written->dump();
  for (const char* secret : {"123:tg-token", "tool-secret", "nested-key", "outcome-secret"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << secret;
  }
  EXPECT_EQ((*written)["config"]["name"], "main");
  // Telegram shows as configured, with an empty token.
  EXPECT_EQ((*written)["config"]["scheme"]["scouts"]["telegram"]["token"], "");
  // ETH is off in the full scheme's line-up, so its entry has the time from the start.
  EXPECT_TRUE((*written)["session"]["symbols"]["ETH_USDT"].contains("disabled_at"));

  Result<Snapshot> back = Snapshot::FromJSON(json::parse(text));
  ASSERT_TRUE(back) << back.error().Text();
  // Compared as written, since a session read back lacks what the JSON does not carry, such as
  // disabled_on_start.
  EXPECT_EQ(SessionToJSON(back->session()), SessionToJSON(f.active->Snapshot().session()));
  EXPECT_EQ(back->scheme().Engine, f.active->scheme().Engine);
  EXPECT_EQ(back->ToJSON()->dump(), text);

  // The scheme's part is written once; each snapshot still writes its own
  // record, as the record's own JSON has it.
  auto stamped = std::make_shared<Config>(*f.active->config());
  stamped->UsedAt = stamped->UsedAt.Add(kHour);
  f.active->SetConfig(stamped);
  Result<nlohmann::ordered_json> again = f.active->Snapshot().ToJSON();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["config"].dump(), PublicConfigJSON(*stamped)->dump());
  EXPECT_NE((*again)["config"]["used_at"], (*written)["config"]["used_at"]);
}

TEST(ActiveBindTest, EveryCleanUpRunsAndTheErrorsComeTogether) {
  // This tool binds without trouble; the error comes when it is released.
  const json tool_that_fails_later = {{"type", "test-permit"}, {"dispose_err", "a stays bound"}};
  json scheme = Lineup({{"BTC_USDT", true}}, {{"exec", {"a", "b", "missing", "c"}}});
  scheme["strategies"]["a"] = scheme["strategies"]["s"];
  // A list of one, spelt out: "{x}" of one JSON value is a copy to Clang.
  scheme["strategies"]["a"]["tools"] = json::array({tool_that_fails_later});
  scheme["strategies"]["b"] = scheme["strategies"]["s"];
  scheme["strategies"]["c"] = scheme["strategies"]["s"];
  // c refuses to bind after a and b are bound, so Bind has to release both before it returns its
  // error.
  scheme["strategies"]["c"]["tools"][0]["bind_err"] = true;
  auto events = std::make_shared<strategy::testing::CountingSubscriber>();
  auto holds = std::make_shared<exchutil::StreamHolds>(events);

  ActiveFixture failing(scheme);
  Result<configutil::CleanUp> refused = failing.active->Bind(Context(), nullptr, holds);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(stratutil::ErrBind));
  EXPECT_THAT(refused.error().Text(), HasSubstr("a stays bound"));
  // b was released although a's clean-up failed before it.
  EXPECT_TRUE(events->Live().empty());

  scheme["strategies"].erase("c");
  // A new fixture is needed, as the first one was built from the scheme that still had c.
  ActiveFixture bound(scheme);
  Result<configutil::CleanUp> undo = bound.active->Bind(Context(), nullptr, holds);
  ASSERT_TRUE(undo) << undo.error().Text();
  // a and b hold one candle stream together.
  EXPECT_EQ(events->Live(), (std::map<std::string, int>{{"candle:BTC_USDT:1min", 1}}));
  // a's clean-up fails, but b's still runs and the shared stream is let go.
  Error err = (*undo)(Context());
  EXPECT_EQ(err.Text(), "a stays bound");
  EXPECT_TRUE(events->Live().empty());
  // Run again, it runs what is still owed.
  EXPECT_EQ((*undo)(Context()).Text(), "a stays bound");

  // Without stream holds there is nothing to bind to.
  EXPECT_FALSE(bound.active->Bind(Context(), nullptr, nullptr));
  // The run order names no strategy that exists, so nothing has to be bound and missing stream
  // holds are no error.
  ActiveFixture nothing(Lineup({{"BTC_USDT", true}}, {{"exec", {"missing"}}}));
  EXPECT_TRUE(nothing.active->Bind(Context(), nullptr, nullptr));
}

}  // namespace
}  // namespace qv::config
