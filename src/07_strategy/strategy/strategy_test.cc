/*
 * Drives strategies decoded from JSON text through decoding, validation, binding and live runs,
 * and compares what comes out, mostly as whole JSON text, so key order and the written form of
 * numbers are part of what is checked. Small string builders make the strategy documents, and a
 * recording exchange stands behind most live runs and keeps the requests and contexts it was
 * given. A second group fills reports by hand and holds the directly written text against the dump
 * of the same report's document. The last group puts the paper exchange and an event broker in
 * place of the recording one, so that candle subscriptions, an order and its effect on the balance
 * are seen together.
 */
#include "07_strategy/strategy/strategy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "06_records/exchutil/broker.h"
#include "07_strategy/exchproxy/validators.h"
#include "07_strategy/strategy/strategy_testing.h"
#include "07_strategy/strategy/stratutil/context_data.h"
#include "07_strategy/strategy/tool/tooltest/test_kind.h"
#include "07_strategy/strategy/tool/value_report.h"
#include "10_exchange/paper/paper.h"

namespace qv::strategy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Counting;
using testing::D;
using testing::MustStrategy;
using testing::RecordingExchange;
using testing::Written;

// The pair used by all tests that trade one symbol. Its text form is "BTC_USDT", which the stream
// events and the context data are compared with; buys spend the USDT balance.
const asset::Symbol kBTC("BTC", "USDT");

// A constant condition that holds (gt 0) or not (lt 0).
std::string Holds(bool yes) {
  // The comparison is with 0, so "gt" holds for the positive closes and prices the tests supply,
  // and a value of exactly 0 would satisfy neither operator.
  return std::string(R"({"type":"constant","operator":")") + (yes ? "gt" : "lt") +
         R"(","target":"0"})";
}

// The argument is raw JSON members without a leading comma, such as "permit":true. The comma after
// the type is added only when there are members, so an empty argument gives {"type":"test-permit"}
// and still parses.
std::string TestTool(const std::string& members) {
  return R"({"type":"test-permit")" + (members.empty() ? "" : "," + members) + "}";
}

// Tools and outcomes are complete JSON objects, joined as they are. The extra text lands directly
// behind the interval and before the next comma, so it has to bring its own leading comma, as in
// ,"timeout":"0s". Nothing is checked here; a malformed piece shows up when the document is
// parsed.
std::string StrategyDoc(const std::vector<std::string>& tools,
                        const std::vector<std::string>& outcomes, const std::string& extra = "") {
  std::string doc = R"({"candle_interval":"1min")" + extra + R"(,"tools":[)";
  // The separator goes before each element but the first: two tools A and B become A,B, and an
  // empty list leaves [] with no stray comma.
  for (std::size_t i = 0; i < tools.size(); ++i) doc += (i ? "," : "") + tools[i];
  doc += R"(],"outcomes":[)";
  for (std::size_t i = 0; i < outcomes.size(); ++i) doc += (i ? "," : "") + outcomes[i];
  return doc + "]}";
}

// An outcome that needs no ticker or balance set up on the fake exchange. Its report is written as
// {"type":"placeholder"} even when the run's context has already ended, which makes it a plain
// marker that the outcomes were run.
const std::string kPlaceholder = R"({"type":"placeholder"})";

// ---- record ----

TEST(StrategyRecordTest, DecodesWithAFreshIdAndWritesWithoutOne) {
  // One document covers several leniencies at once: keys in other letter case, an interval with
  // spaces and capitals, and an unknown key. Writing gives one settled form back: " 15MIN "
  // becomes "15mins", "90s" becomes "1m30s", and the unknown key is gone.
  const std::string doc =
      R"({"Description":"dip buyer","CANDLE_INTERVAL":" 15MIN ","timeout":"90s","unknown":1,)"
      R"("tools":[{"type":"test-permit","permit":true}],"outcomes":[{"type":"placeholder"}]})";
  Strategy a = MustStrategy(doc);
  Strategy b = MustStrategy(doc);
  EXPECT_EQ(a.ID().size(), 16u);
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.Tools[0] == b.Tools[0], false);  // the nodes are decoded afresh too
  const std::string want =
      R"({"description":"dip buyer","candle_interval":"15mins","timeout":"1m30s",)"
      R"("tools":[{"type":"test-permit","permit":true}],"outcomes":[{"type":"placeholder"}]})";
  ordered_json ja;
  ASSERT_FALSE(a.MarshalJSON(ja));
  EXPECT_EQ(ja.dump(), want);
  ordered_json jb;
  ASSERT_FALSE(b.MarshalJSON(jb));
  EXPECT_EQ(jb.dump(), want);

  // Without a description the key is left out; zero timeout is "0s".
  ordered_json plain;
  // Decoding accepts a document that validation would refuse: the absent lists decode as empty
  // ones and are written as [], not left out like the description.
  ASSERT_FALSE(MustStrategy(R"({"candle_interval":"1hour"})").MarshalJSON(plain));
  EXPECT_EQ(plain.dump(), R"({"candle_interval":"1hour","timeout":"0s","tools":[],"outcomes":[]})");

  // GenerateID replaces the id.
  const std::string before = a.ID();
  a.GenerateID();
  EXPECT_NE(a.ID(), before);
}

// The wanted text tells which step refused the member. For the timeout, text that does not parse
// gives "invalid duration" while a number gives "invalid timeout"; for the interval both kinds of
// mistake give "invalid interval". The last case uses a type that exists among tools, to show that
// outcomes look types up in a set of their own.
TEST(StrategyRecordTest, DecodingErrors) {
  struct Case {
    const char* doc;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"([])", "invalid strategy"},
           {R"({"candle_interval":"2min"})", "invalid interval"},
           {R"({"candle_interval":5})", "invalid interval"},
           {R"({"timeout":"soon"})", "invalid duration"},
           {R"({"timeout":30})", "invalid timeout"},
           {R"({"description":1})", "invalid description"},
           {R"({"tools":{}})", "invalid tools"},
           {R"({"tools":[{"type":"vwap"}]})", "unknown type"},
           {R"({"outcomes":[{"type":"test-permit"}]})", "unknown type"},
       }) {
    Result<Strategy> s = Strategy::FromJSON(json::parse(c.doc));
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().Text(), c.want) << c.doc;
  }

  // A failed UnmarshalJSON leaves the strategy as it was.
  Strategy s = MustStrategy(R"({"candle_interval":"1hour"})");
  const std::string id = s.ID();
  // A successful decode would replace the id, so finding the old id and the old interval together
  // shows that neither was touched before the bad interval was noticed.
  EXPECT_TRUE(s.UnmarshalJSON(json::parse(R"({"candle_interval":"9h"})")));
  EXPECT_EQ(s.ID(), id);
  EXPECT_EQ(s.candle_interval, chartutil::Interval("1hour"));
}

// A strategy without an interval (not valid, but readable) writes text that
// reads back to the same text.
TEST(StrategyRecordTest, AMissingIntervalReadsBack) {
  // The two strategies differ in their ids by design, so the round trip is compared on the written
  // text and not on the objects.
  Strategy s = MustStrategy(R"({"tools":[{"type":"test-permit"}]})");
  nlohmann::ordered_json first;
  ASSERT_FALSE(s.MarshalJSON(first));
  Result<Strategy> again = Strategy::FromJSON(json::parse(first.dump()));
  ASSERT_TRUE(again) << again.error().Text() << " " << first.dump();
  nlohmann::ordered_json second;
  ASSERT_FALSE(again->MarshalJSON(second));
  EXPECT_EQ(second.dump(), first.dump());
}

// Each document here must decode, since MustStrategy runs first; the refusal is Validate's alone.
// Errors are listed by key in sorted order, "outcomes" before "tools", and nest by index: a second
// tool with a bad "permit" reads tools: (1: (permit: ...)).
TEST(StrategyRecordTest, Validation) {
  struct Case {
    std::string doc;
    std::string want;  // "" when valid
  };
  const std::string tool = TestTool("");
  for (const Case& c : std::vector<Case>{
           {StrategyDoc({tool}, {kPlaceholder}), ""},
           {StrategyDoc({tool}, {kPlaceholder}, R"(,"timeout":"0s")"), ""},
           {R"({"candle_interval":"1min","tools":[],"outcomes":[]})",
            "outcomes: cannot be blank; tools: cannot be blank."},
           {R"({"tools":[{"type":"test-permit"}],"outcomes":[{"type":"placeholder"}]})",
            "candle_interval: cannot be blank."},
           // The empty text is how a missing interval is written.
           {R"({"candle_interval":"","tools":[{"type":"test-permit"}],)"
            R"("outcomes":[{"type":"placeholder"}]})",
            "candle_interval: cannot be blank."},
           {StrategyDoc({tool}, {kPlaceholder}, R"(,"timeout":"-1s")"),
            "timeout: must be no less than 0."},
           {StrategyDoc({tool, TestTool(R"("invalid":true)")},
                        {R"({"type":"order-placer","quantity":"0","side":"buy","price":"last"})"}),
            "outcomes: (0: (quantity: must be greater than 0.).); tools: (1: (permit: must be "
            "blank.).)."},
       }) {
    Strategy s = MustStrategy(c.doc);
    Error err = s.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }

  // A missing element of a list is refused by index.
  Strategy s = MustStrategy(StrategyDoc({tool}, {kPlaceholder}));
  // The null element is pushed straight into the list, past the decoder. The tool at index 0 is
  // valid, so the error names index 1 alone.
  s.Tools.push_back(nullptr);
  EXPECT_EQ(s.Validate().Text(), "tools: (1: is required.).");
}

// ---- live run ----

struct LiveFixture {
  // The order of these two members matters: members are initialised in declaration order, and the
  // input is built from the exchange. Scout and HTTP client are null, so tools that need either
  // cannot be used with this fixture.
  std::shared_ptr<RecordingExchange> exchange = std::make_shared<RecordingExchange>();
  Input in = NewInput(kBTC, exchange, nullptr, nullptr, std::make_shared<ToolDataCache>());

  // Closes run from 1 to 300, oldest first, so the mean of the newest n is 300 - (n - 1) / 2; for
  // n = 5 that is 298.
  LiveFixture() { exchange->fake->candles = Counting(300); }
};

TEST(StrategyExecTest, OneFetchSizedByTheLargestNeed) {
  LiveFixture f;
  // sma 30, 5 and 200 over closes 1..300 (the fake hands out more than
  // asked; the newest count are read): the sma 5 sees 296..300.
  auto sma = [](int length, const char* id) {
    // The condition compares the average with 0, so each of these tools permits and the
    // placeholder outcome is reached.
    return std::string(R"({"type":"sma","context_id":")") + id + R"(","length":)" +
           std::to_string(length) + R"(,"field":"close","condition":)" + Holds(true) + "}";
  };
  Strategy s =
      MustStrategy(StrategyDoc({sma(30, "a"), sma(5, "b"), sma(200, "c")}, {kPlaceholder}));
  ASSERT_FALSE(s.Validate());
  Report r = s.Exec(Context(), f.in);
  const auto calls = f.exchange->calls();
  ASSERT_EQ(calls.candles.size(), 1u);
  // The needs are 30, 5 and 200, and one request for the largest serves the three tools. The zero
  // end time marks a live request, in contrast to a back-test, which asks for candles up to a
  // given end.
  EXPECT_EQ(calls.candles[0].Limit, 200);
  EXPECT_TRUE(calls.candles[0].EnsureLimit);
  EXPECT_TRUE(calls.candles[0].EndTime.IsZero());
  EXPECT_EQ(calls.candles[0].Interval, chartutil::Interval("1min"));
  ASSERT_EQ(r.Tools.size(), 3u);
  EXPECT_EQ(
      Written(*r.Tools[1]),
      R"({"type":"sma","permit":true,"condition":{"result":true,"type":"constant"},"value":"298"})");
  // The same list read 30 deep covers closes 271 to 300, whose mean is (271 + 300) / 2 = 285.5.
  // Together with the 298 above this shows that each tool takes its own window from the newest end
  // and not the whole fetched list.
  EXPECT_EQ(
      Written(*r.Tools[0]),
      R"({"type":"sma","permit":true,"condition":{"result":true,"type":"constant"},"value":"285.5"})");
  ASSERT_EQ(r.Outcomes.size(), 1u);
}

TEST(StrategyExecTest, NoDeclaredNeedStillFetchesOneCandle) {
  LiveFixture f;
  // The fake holds a single candle, so the exchange part of the report can be compared in full.
  f.exchange->fake->candles = Counting(1);
  Strategy s = MustStrategy(StrategyDoc({TestTool(R"("permit":true)")}, {kPlaceholder}));
  Report r = s.Exec(Context(), f.in);
  EXPECT_EQ(f.exchange->calls().candles.at(0).Limit, 1);
  ordered_json j;
  r.MarshalJSON(j);
  EXPECT_EQ(j["exchange"].dump(),
            R"({"candles":[{"opened_at":"2023-11-14T22:14:00Z","open":"1","high":"1","low":"1",)"
            R"("close":"1","volume":"1"}]})");
}

// Two placeholder outcomes make the result all or nothing: 2 reports or 0. The refusal is tried in
// the first and the last place so that a run which stopped early, or looked at the last tool
// alone, would fail a case. With no outcome run the "outcomes" key is absent from the document,
// and a tool's ordinary error does not count as an interruption.
TEST(StrategyExecTest, PermitsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    bool outcomes_run;
  };
  const std::string yes = TestTool(R"("permit":true)");
  const std::string no = TestTool(R"("permit":false)");
  const std::string refuses = TestTool(R"("refuse":"no such rule")");
  for (const Case& c : std::vector<Case>{
           {"all permit", {yes, yes}, true},
           {"first refuses", {no, yes, yes}, false},
           {"last refuses", {yes, yes, no}, false},
           {"an error report", {yes, refuses}, false},
       }) {
    LiveFixture f;
    Strategy s = MustStrategy(StrategyDoc(c.tools, {kPlaceholder, kPlaceholder}));
    Report r = s.Exec(Context(), f.in);
    // Every tool ran and reported, in order.
    ASSERT_EQ(r.Tools.size(), c.tools.size()) << c.name;
    EXPECT_EQ(r.Outcomes.size(), c.outcomes_run ? 2u : 0u) << c.name;
    ordered_json j;
    r.MarshalJSON(j);
    EXPECT_EQ(j.contains("outcomes"), c.outcomes_run) << c.name;
    EXPECT_FALSE(r.IsInterrupted()) << c.name;
  }
}

TEST(StrategyExecTest, AFailedFetch) {
  LiveFixture f;
  // The error is handed on to the tools through the run and not returned by Exec, which has no
  // error result. A tool meets it when it reads the candles it declared.
  f.exchange->candles_error = errutil::NewStatus(424, "not enough candles");
  // A tool that reads candles reports the fetch error and refuses; one
  // that reads none is not affected.
  Strategy reads = MustStrategy(StrategyDoc(
      {TestTool(R"("candles":3,"permit":true)"), TestTool(R"("permit":true)")}, {kPlaceholder}));
  Report r = reads.Exec(Context(), f.in);
  ordered_json j;
  r.MarshalJSON(j);
  // A failed fetch is written as null, which keeps it apart from a fetch that succeeded with no
  // candles.
  EXPECT_EQ(j["exchange"].dump(), R"({"candles":null})");
  EXPECT_EQ(j["tools"].dump(), R"([{"type":"test-permit","error":"not enough candles"},)"
                               R"({"type":"test-permit","permit":true}])");
  EXPECT_FALSE(j.contains("outcomes"));

  // A failed fetch alone does not stop the outcomes. What stops them is a tool that refuses
  // because of it, and here no tool reads candles.
  Strategy ignores = MustStrategy(StrategyDoc({TestTool(R"("permit":true)")}, {kPlaceholder}));
  Report r2 = ignores.Exec(Context(), f.in);
  EXPECT_EQ(r2.Exchange.Candles, nullptr);
  EXPECT_EQ(r2.Outcomes.size(), 1u);
}

// A report can be written in two ways, as text by JSON() and as a document by MarshalJSON, and
// both must agree byte for byte. A change to one writer has to be made in the other as well.
TEST(StrategyExecTest, TheReportTextIsItsJSONDocument) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    bool fetch_fails;
  };
  for (const Case& c : std::vector<Case>{
           {"permitted, with candles and outcomes",
            {TestTool(R"("candles":3,"permit":true)")},
            false},
           {"refused, with text to escape",
            {TestTool(R"("candles":2,"refuse":"caf\u00e9 \"shut\"\t\u0001")"),
             TestTool(R"("permit":true)")},
            false},
           {"a failed fetch", {TestTool(R"("candles":3,"permit":true)")}, true},
       }) {
    LiveFixture f;
    if (c.fetch_fails) f.exchange->candles_error = errutil::NewStatus(424, "not enough candles");
    Report r =
        MustStrategy(StrategyDoc(c.tools, {kPlaceholder, kPlaceholder})).Exec(Context(), f.in);
    ordered_json j;
    r.MarshalJSON(j);
    EXPECT_EQ(r.JSON(), j.dump()) << c.name;
  }

  // Text that is not UTF-8 fails as the document's dump does.
  LiveFixture f;
  // The node is built by hand because a byte of 0xff is not valid UTF-8 and could not pass through
  // the JSON parser. It also has to be given its id here, since no decoding does it.
  auto bad = std::make_shared<tooltest::TestKind>();
  bad->refuse = "bad \xff byte";
  bad->GenerateID();
  Strategy s = MustStrategy(StrategyDoc({TestTool(R"("permit":true)")}, {kPlaceholder}));
  s.Tools.push_back(bad);
  Report r = s.Exec(Context(), f.in);
  ordered_json j;
  r.MarshalJSON(j);
  // The library's dump throws type_error on ill-formed UTF-8 by default. The direct writer has no
  // library to raise it, so it must throw the same type itself for callers to treat both alike.
  EXPECT_THROW((void)j.dump(), ordered_json::type_error);
  EXPECT_THROW((void)r.JSON(), ordered_json::type_error);
}

// The text written without documents, against the dump of the document,
// for what a live report and a back-test frame can hold: candle lists with
// extreme decimals and times, and value reports of every condition shape.
TEST(StrategyReportTextTest, CandlesAndValueReportsAsTheirDocumentsDump) {
  // High and Low have more digits than a double can hold, so a writer that passed decimals through
  // floating point would produce different text.
  auto candle = [](Time at, const char* open, const char* close) {
    chartutil::Candle c;
    c.OpenedAt = at;
    c.Open = D(open);
    c.High = D("123456789012345678901234567890.123456789");
    c.Low = D("-0.000000000000000000000000001");
    c.Close = D(close);
    c.Volume = D("0");
    return c;
  };
  using Candles = std::vector<chartutil::Candle>;
  struct CandleCase {
    const char* name;
    std::shared_ptr<const Candles> candles;
  };
  // A null pointer and an empty list are separate cases because they are written differently. The
  // times cover fractions of nine digits and of a single microsecond, a moment before 1970, a year
  // of five digits and the zero time, where a hand-written time formatter is most likely to depart
  // from the document's.
  const std::vector<CandleCase> candle_cases = {
      {"no list", nullptr},
      {"an empty list", std::make_shared<const Candles>()},
      {"fractions of seconds and far years",
       std::make_shared<const Candles>(Candles{
           candle(Time::FromUnix(1700000000, 123456789), "1.10", "-7"),
           candle(Time::FromUnix(1700000000, 1000), "0.000001", "1000.000"),
           candle(Time::FromUnix(-1, 5), "99999999999999999999", "0.5"),
           candle(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0), "3", "3"),
           candle(Time(), "1", "2"),
       })},
  };

  // Builds a value report whose condition has one of three shapes: a target with both values, a
  // target without values (a "constant" condition given none), or no target at all (other types
  // given none). The hidden flag sets hide_result separately from the result itself.
  auto value = [](const char* type, bool permit, const char* cond_type, bool result, bool hidden,
                  std::optional<std::pair<const char*, const char*>> target,
                  const char* v) -> tool::ReportPtr {
    tool::ConditionReport c;
    c.Type = cond_type;
    c.Result = result;
    c.hide_result = hidden;
    if (target) {
      c.target = tool::ConditionTargetReport{
          .has_values = true, .Value = D(target->first), .Target = D(target->second)};
    } else if (std::string_view(cond_type) == "constant") {
      c.target = tool::ConditionTargetReport{};
    }
    return std::make_shared<tool::ValueReport>(type, permit, std::move(c), D(v));
  };
  // Beyond the ordinary pairs, the list has a condition type no tool uses, type names that need
  // escaping, an error report and a null report. The writer has to handle each as the document
  // does, including the null.
  const std::vector<tool::ReportPtr> reports = {
      value("sma", true, "constant", true, false, std::nullopt, "101.25"),
      value("rsi", false, "candle", false, false,
            std::pair{"-0.000000000000000001", "123456789012345678901234567890"}, "0"),
      value("candle", true, "ticker", true, true, std::pair{"5", "4.5"}, "-3"),
      value("ticker", false, "nothing known", false, true, std::nullopt, "1"),
      value("caf\u00e9 \"q\"\t", true, "constant", true, false, std::nullopt, "2"),
      value("ema", true, "back\\slash", false, false, std::nullopt, "3"),
      std::make_shared<tool::ReportError>(stratutil::NewError("sma", errutil::NewStatus(400, "x"))),
      nullptr,
  };

  for (const CandleCase& c : candle_cases) {
    Report live;
    live.StartedAt = Time::FromUnix(1700000000, 1);
    live.CompletedAt = Time::FromUnix(1700000001, 999999999);
    live.Tools = tool::Reports(reports);
    live.Exchange.Candles = c.candles;
    ordered_json j;
    live.MarshalJSON(j);
    EXPECT_EQ(live.JSON(), j.dump()) << c.name;

    BackReport back;
    back.StartedAt = live.StartedAt;
    back.CompletedAt = live.CompletedAt;
    back.Exchange.Candles = c.candles;
    // The second frame is empty, which checks the brackets and the comma between frames as well as
    // the reports inside one.
    back.frames = {tool::Reports(reports), tool::Reports()};
    // The document still holds the live report at this point, so MarshalJSON has to replace its
    // content; a leftover key would make the comparison fail.
    back.MarshalJSON(j);
    // The replace handler writes U+FFFD for an ill-formed byte where the default one, used for the
    // live report above, throws. The text compared here is well formed, so both handlers would
    // give the same result.
    EXPECT_EQ(back.JSON(), j.dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        << c.name;
  }
  // Each report alone, so a case written wrong shows which.
  for (const tool::ReportPtr& r : reports) {
    Report live;
    live.Tools = tool::Reports({r});
    ordered_json j;
    live.MarshalJSON(j);
    EXPECT_EQ(live.JSON(), j.dump()) << j.dump();
  }
}

// Reports written one after another through one kept candle text, each as
// it writes itself: the text is kept only for candles equal to the last
// ones, in the same zone.
TEST(StrategyReportTextTest, KeptCandleTextIsWhatEachReportWrites) {
  auto candle = [](Time at, const char* close) {
    chartutil::Candle c;
    c.OpenedAt = at;
    c.Open = D("1.10");
    c.High = D("2");
    c.Low = D("0.5");
    c.Close = D(close);
    c.Volume = D("7");
    return c;
  };
  using Candles = std::vector<chartutil::Candle>;
  const Time t = Time::FromUnix(1700000000, 500);
  const auto a = std::make_shared<const Candles>(Candles{candle(t, "1"), candle(t, "2")});
  Candles same_value = *a;
  // If equality goes by value, the kept text is reused for this list, which is right only as long
  // as 2 and 2.000 are written alike.
  same_value[1].Close = D("2.000");  // the same value, another form
  Candles other_zone = *a;
  // The instant is unchanged and only the zone differs, so a comparison by instant alone would
  // take this list for the first one and reuse its text.
  other_zone[0].OpenedAt = t.In(Location::Fixed(2 * 3600));
  Candles other_close = *a;
  other_close[1].Close = D("2.01");
  // The order is part of the test, as each step is judged against what the memo kept from the step
  // before. Going back to the first list after a changed one, and again after null and empty
  // lists, would expose a stale text; two nulls in a row check the kept form of "no list".
  const std::vector<std::pair<const char*, std::shared_ptr<const Candles>>> steps = {
      {"first", a},
      {"the same list", a},
      {"an equal copy", std::make_shared<const Candles>(*a)},
      {"an equal value in another form", std::make_shared<const Candles>(same_value)},
      {"a time in another zone", std::make_shared<const Candles>(other_zone)},
      {"back to the first", a},
      {"another close", std::make_shared<const Candles>(other_close)},
      {"fewer candles", std::make_shared<const Candles>(Candles{candle(t, "1")})},
      {"no list", nullptr},
      {"no list again", nullptr},
      {"an empty list", std::make_shared<const Candles>()},
      {"the first again", a},
  };
  ExchangeText memo;
  for (const auto& [name, candles] : steps) {
    Report r;
    r.StartedAt = t;
    r.CompletedAt = t;
    r.Exchange.Candles = candles;
    // The report written without a memo is the reference, so the memo may save work but never
    // change a byte.
    EXPECT_EQ(r.JSON(memo), r.JSON()) << name;
  }
}

TEST(StrategyExecTest, EveryOutcomeRunsAfterOneFails) {
  LiveFixture f;
  // The balances cover both orders, 1 at 100 out of 1000 USDT and 0.5 out of 2 BTC, so the one
  // failure comes from the placing function below and not from a lack of funds.
  f.exchange->fake->tickers = {{kBTC, chartutil::Ticker{.Last = D("100")}}};
  f.exchange->fake->positions = {{"USDT", {D("1000")}}, {"BTC", {D("2")}}};
  f.exchange->fake->place = [](const exchutil::PlaceOrderOptions& o) -> Result<exchutil::Order> {
    if (o.Side == exchutil::Side::kBuy)
      return Fail(errutil::NewStatus(400, "quantity is too small"));
    return exchutil::Order{
        .ID = "s1", .Side = o.Side, .TotalQuantity = o.Quantity, .Price = o.Price};
  };
  Strategy s = MustStrategy(StrategyDoc(
      {TestTool(R"("permit":true)")},
      {R"({"type":"order-placer","context_id":"buy","quantity":"1","side":"buy","price":"last"})",
       R"({"type":"order-placer","context_id":"sell","quantity":"0.5","side":"sell","price":"last"})"}));
  Report r = s.Exec(Context(), f.in);
  ordered_json j;
  r.MarshalJSON(j);
  EXPECT_EQ(j["outcomes"].dump(),
            R"([{"type":"order-placer","error":"quantity is too small"},)"
            R"({"type":"order-placer","id":"s1","quantity":"0.5","price":"100"}])");
}

TEST(StrategyExecTest, OutcomesSeeWhatTheToolsPublished) {
  LiveFixture f;
  // The order placer's price comes from the ticker; the ticker tool's value
  // reaches the context data, which the outcome input starts from.
  f.exchange->fake->tickers = {{kBTC, chartutil::Ticker{.Last = D("100")}}};
  f.exchange->fake->positions = {{"USDT", {D("1000")}}};
  Strategy s = MustStrategy(StrategyDoc(
      {R"({"type":"ticker","context_id":"t","field":"last","condition":)" + Holds(true) + "}"},
      {R"({"type":"order-placer","context_id":"o","quantity":"50","percent":true,"side":"buy","price":"last"})"}));
  Report r = s.Exec(Context(), f.in);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const auto calls = f.exchange->calls();
  ASSERT_EQ(calls.placed.size(), 1u);
  // 1000 USDT at a price of 100 buys 10 BTC, and 50 percent of that is 5.
  EXPECT_EQ(calls.placed[0].Quantity, D("5"));
  // Every call of the outcome carried the tree the tools filled.
  const Context& last = calls.contexts.back();
  EXPECT_EQ(stratutil::FormatValue(*stratutil::FromContext(last, "tools.t.value")), "100");
  EXPECT_EQ(stratutil::FormatValue(*stratutil::FromContext(last, "symbol")), "BTC_USDT");
}

TEST(StrategyExecTest, TheRunsContextEndsWithTheRun) {
  LiveFixture f;
  f.exchange->fake->tickers = {{kBTC, chartutil::Ticker{.Last = D("1")}}};
  // The ticker tool makes sure that a tool's own request is among the recorded contexts, next to
  // the candle fetch made by the run.
  Strategy s = MustStrategy(StrategyDoc(
      {R"({"type":"ticker","field":"last","condition":)" + Holds(true) + "}"}, {kPlaceholder}));
  ASSERT_EQ(s.Timeout, Duration::zero());
  Report r = s.Exec(Context(), f.in);
  const auto calls = f.exchange->calls();
  ASSERT_FALSE(calls.contexts.empty());
  for (const Context& c : calls.contexts) {
    EXPECT_FALSE(c.Deadline().has_value());  // no time limit of its own
    EXPECT_TRUE(c.Done());                   // cancelled when the run returned
    EXPECT_EQ(c.Err(), ErrCanceled);
  }
  EXPECT_LE(r.StartedAt, r.CompletedAt);
}

TEST(StrategyExecTest, TheTimeLimitCutsASlowTool) {
  LiveFixture f;
  f.exchange->hold_tickers = true;  // answers only when its context ends
  Strategy s = MustStrategy(StrategyDoc(
      {R"({"type":"ticker","context_id":"slow","field":"last","condition":)" + Holds(true) + "}",
       TestTool(R"("permit":true)")},
      {kPlaceholder}, R"(,"timeout":"50ms")"));
  Report r = s.Exec(Context(), f.in);
  ordered_json j;
  r.MarshalJSON(j);
  // The second tool still runs after the limit has passed and permits, because it waits for
  // nothing. The outcomes are held back by the first tool's "interrupted" report.
  EXPECT_EQ(j["tools"].dump(), R"([{"type":"ticker","error":"interrupted"},)"
                               R"({"type":"test-permit","permit":true}])");
  EXPECT_FALSE(j.contains("outcomes"));
  EXPECT_TRUE(r.IsInterrupted());
  // The run also cancels its context when it returns, but the first cause stays, so the error
  // remains the deadline and does not turn into a cancellation.
  EXPECT_EQ(f.exchange->calls().contexts.back().Err(), ErrDeadlineExceeded);
}

TEST(StrategyExecTest, TheCallersContextEndingInterruptsAnOutcome) {
  LiveFixture f;
  f.exchange->fake->tickers = {{kBTC, chartutil::Ticker{.Last = D("10")}}};
  f.exchange->fake->positions = {{"USDT", {D("100")}}};
  // The tool permits at once and the ticker and balance are answered, so the deadline strikes
  // while the order is being placed, and the placeholder behind it still gets its turn.
  f.exchange->hold_place = true;
  Strategy s = MustStrategy(StrategyDoc(
      {TestTool(R"("permit":true)")},
      {R"({"type":"order-placer","quantity":"1","side":"buy","price":"last"})", kPlaceholder}));
  // The symbol's context carries the deadline here, not the strategy.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  Report r = s.Exec(ctx, f.in);
  // The report is complete by now; this call only releases what WithTimeout holds.
  cancel();
  ordered_json j;
  r.MarshalJSON(j);
  EXPECT_EQ(j["outcomes"].dump(),
            R"([{"type":"order-placer","error":"interrupted"},{"type":"placeholder"}])");
  EXPECT_TRUE(r.IsInterrupted());
}

TEST(StrategyExecTest, OneRecordRunsForManySymbolsAtOnce) {
  // Symbol tasks of one cycle share the record, the exchange and the cache;
  // each run keeps its own context data and trades its own symbol.
  auto exchange = std::make_shared<RecordingExchange>();
  std::vector<asset::Symbol> symbols;
  for (const char* base : {"BTC", "ETH", "SOL", "XRP", "ADA", "DOT"}) {
    symbols.emplace_back(base, "USDT");
    exchange->fake->tickers[symbols.back()] = chartutil::Ticker{.Last = D("10")};
  }
  exchange->fake->candles = Counting(30);
  exchange->fake->positions = {{"USDT", {D("100")}}};
  Strategy s = MustStrategy(StrategyDoc(
      {R"({"type":"ticker","context_id":"t","field":"last","condition":)" + Holds(true) + "}",
       R"({"type":"sma","length":20,"field":"close","condition":)" + Holds(true) + "}"},
      {R"({"type":"order-placer","context_id":"o","quantity":"1","side":"buy","price":"last"})"}));
  auto cache = std::make_shared<ToolDataCache>();
  // Each thread writes only its own slot, so no lock is needed. The gtest checks are made on the
  // main thread after the joins.
  std::vector<std::string> placed_for(symbols.size());
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    tasks.emplace_back([&, i] {
      for (int run = 0; run < 20; ++run) {
        Report r = s.Exec(Context(), NewInput(symbols[i], exchange, nullptr, nullptr, cache));
        if (r.Outcomes.size() != 1 || r.Outcomes[0]->Failed()) placed_for[i] = "failed";
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  for (const std::string& p : placed_for) EXPECT_EQ(p, "");
  std::map<std::string, int> per_symbol;
  const auto calls = exchange->calls();
  for (const auto& p : calls.placed) ++per_symbol[p.Symbol.String()];
  // Six symbols with 20 runs each must leave exactly 20 orders per symbol. If context data or the
  // symbol leaked between runs, some counts would be too high and others too low.
  EXPECT_EQ(per_symbol.size(), symbols.size());
  for (const auto& [symbol, n] : per_symbol) EXPECT_EQ(n, 20) << symbol;
}

// ---- end to end over the paper exchange ----

// The exchange chain's validators around a paper exchange whose market
// data comes from a fake source.
struct PaperFixture {
  std::shared_ptr<exchtest::FakeAdapter> market = std::make_shared<exchtest::FakeAdapter>();
  std::shared_ptr<exchutil::EventBroker> broker = std::make_shared<exchutil::EventBroker>();
  std::shared_ptr<exchutil::Adapter> exchange;

  PaperFixture() {
    market->symbols = {kBTC};
    market->intervals = {chartutil::Interval("1min")};
    market->candles = Counting(40);
    market->tickers = {{kBTC, chartutil::Ticker{.Last = D("20"), .Ask = D("21"), .Bid = D("19")}}};
    auto source = std::make_shared<exchtest::FakeProducer>();
    // The source hands out the same market object the fixture keeps, so a test that changes
    // market->tickers afterwards changes what the paper exchange sees on its next read.
    source->adapter = market;
    paper::Config config;
    config.positions = exchutil::Positions{{"USDT", {D("1000")}}};
    config.source = source;
    exchutil::ProduceDeps deps;
    deps.events = broker;
    auto produced = config.Produce(deps);
    EXPECT_TRUE(produced) << produced.error().Text();
    // The input validator is outermost: a call passes it first, then the output validator, then
    // the paper exchange, and the result returns in the opposite order.
    exchange = std::make_shared<exchproxy::InputValidator>(
        std::make_shared<exchproxy::OutputValidator>(*produced));
  }
  ~PaperFixture() { broker->Close(); }
};

// Waits for the broker's first-subscriber and last-unsubscriber hooks of
// the candle stream.
class CandleStreamWatch {
 public:
  explicit CandleStreamWatch(exchutil::EventBroker& broker) {
    first_ = broker.OnFirstCandleSub(
        [this](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
          Note("first " + s.String() + " " + i.String());
        });
    last_ = broker.OnLastCandleUnsub(
        [this](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
          Note("last " + s.String() + " " + i.String());
        });
  }
  // The hooks are removed before the members go, because a hook that ran later would lock a
  // destroyed mutex.
  ~CandleStreamWatch() {
    first_();
    last_();
  }
  // Events are kept and never removed, so an event that arrived before this call is found at once
  // and no wake-up can be missed. It returns false when the event has not come within 30 seconds;
  // a second event with the same text cannot be told from the first.
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  // May run on another thread than the waiting test, hence the lock around the list.
  void Note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Guards events_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  exchutil::Unsubscribe first_;
  exchutil::Unsubscribe last_;
};

TEST(StrategyEndToEndTest, BindRunAndReportOverThePaperExchange) {
  PaperFixture f;
  CandleStreamWatch watch(*f.broker);
  Strategy s = MustStrategy(R"({"description":"dip","candle_interval":"1min","timeout":"10s",
    "tools":[
      {"type":"candle","context_id":"last","field":"close","condition":{"type":"constant","operator":"gt","target":"10"}},
      {"type":"sma","context_id":"avg","length":5,"field":"close","condition":{"type":"constant","operator":"gt","target":"30"}},
      {"type":"ticker","context_id":"tick","field":"ask","condition":{"type":"constant","operator":"lt","target":"25"}}],
    "outcomes":[{"type":"order-placer","context_id":"buy","percent":true,"quantity":"50","side":"buy","price":"ask"}]})");
  ASSERT_FALSE(s.Validate());
  // The strategy is bound before it runs, as in real use. The null accessor is allowed because no
  // node here needs Telegram, while the holds must be given, as they carry the candle subscription
  // on the broker.
  auto cleanup =
      s.Bind(Context(), kBTC, nullptr, std::make_shared<exchutil::StreamHolds>(f.broker));
  ASSERT_TRUE(cleanup) << cleanup.error().Text();
  EXPECT_TRUE(watch.WaitFor("first BTC_USDT 1min"));

  auto cache = std::make_shared<ToolDataCache>();
  Report r = s.Exec(Context(), NewInput(kBTC, f.exchange, nullptr, nullptr, cache));
  ordered_json j;
  r.MarshalJSON(j);
  // Closes 36..40: the newest is 40, the average 38.
  EXPECT_EQ(
      j["tools"].dump(),
      R"([{"type":"candle","permit":true,"condition":{"result":true,"type":"constant"},"value":"40"},)"
      R"({"type":"sma","permit":true,"condition":{"result":true,"type":"constant"},"value":"38"},)"
      R"({"type":"ticker","permit":true,"condition":{"result":true,"type":"constant"},"value":"21"}])");
  ASSERT_TRUE(j.contains("outcomes"));
  ASSERT_EQ(j["outcomes"].size(), 1u);
  const ordered_json& placed = j["outcomes"][0];
  EXPECT_EQ(placed["type"], "order-placer");
  // Half of 1000 USDT at the ask of 21: 1000 / 21 = 47.6190476190476190 BTC
  // available (16 places), half of it ordered.
  EXPECT_EQ(placed["quantity"], "23.8095238095238095");
  EXPECT_EQ(placed["price"], "21");
  EXPECT_EQ(placed["id"].get<std::string>().size(), 16u);
  // The largest need is the average's length of 5, so five candles were fetched and the report
  // shows them oldest first, closes 36 to 40.
  ASSERT_EQ(j["exchange"]["candles"].size(), 5u);
  EXPECT_EQ(j["exchange"]["candles"][0]["close"], "36");
  // Keys in their order, times in UTC.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // An ordered_json iterates in insertion order, so this compares the order the report writes;
  // plain json would sort the keys and hide a change.
  EXPECT_EQ(keys, (std::vector<std::string>{"started_at", "completed_at", "tools", "outcomes",
                                            "exchange"}));
  EXPECT_EQ(j["started_at"].get<std::string>().back(), 'Z');
  EXPECT_FALSE(r.IsInterrupted());

  // The fill reached the paper balances.
  auto positions = f.exchange->Positions(Context());
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->at("BTC").Quantity, D("23.8095238095238095"));

  // A second run: the ask now refuses; no order is placed.
  f.market->tickers[kBTC].Ask = D("30");
  Report again = s.Exec(Context(), NewInput(kBTC, f.exchange, nullptr, nullptr, cache));
  EXPECT_TRUE(again.Outcomes.empty());
  EXPECT_FALSE(again.Tools[2]->Permits());

  // The clean-up returns an error, so false means it succeeded. Releasing the only candle
  // subscription is what sets off the last-unsubscribe event awaited next.
  ASSERT_FALSE((*cleanup)(Context()));
  EXPECT_TRUE(watch.WaitFor("last BTC_USDT 1min"));
}

TEST(StrategyEndToEndTest, AnOrderAtAZeroPriceIsARefusal) {
  PaperFixture f;
  // The buy is priced at the bid, so the order meets a price of 0. Exec must still return a normal
  // report, with the refusal as the outcome's error.
  f.market->tickers[kBTC].Bid = D("0");
  Strategy s = MustStrategy(
      StrategyDoc({TestTool(R"("permit":true)")},
                  {R"({"type":"order-placer","quantity":"1","side":"buy","price":"bid"})"}));
  Report r = s.Exec(Context(), NewInput(kBTC, f.exchange, nullptr, nullptr, nullptr));
  ordered_json j;
  r.MarshalJSON(j);
  EXPECT_EQ(j["outcomes"].dump(), R"([{"type":"order-placer","error":"invalid price"}])");
}

}  // namespace
}  // namespace qv::strategy
