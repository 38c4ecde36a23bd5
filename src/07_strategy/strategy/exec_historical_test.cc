// The back-test: one fetch, windows as views of it, execution times, and
// context data and cache carried from frame to frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "03_log/timeutil/time_json.h"
#include "07_strategy/strategy/strategy.h"
#include "07_strategy/strategy/strategy_testing.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/test_kind.h"

namespace qv::strategy {
namespace {

using nlohmann::ordered_json;
using testing::Counting;
using testing::MustStrategy;
using testing::RecordingExchange;

namespace jr = stratutil::jsonread;

const asset::Symbol kBTC("BTC", "USDT");
// A whole minute (28333334 x 60 seconds), so it falls on a boundary of the one-minute candles used
// here.
const Time kEnd = Time::FromUnix(1700000040);

// "test-window": declares "count" candles and reports what its frame shows:
// the closes of the oldest and newest candle of its read, the execution
// time, and how many frames it has seen through the context data and
// through the tool-data cache.
class WindowReport final : public tool::Report {
 public:
  // The finished document, filled in by the tool and written out unchanged.
  ordered_json j;
  // Kept apart from j because UpdateContext publishes it to the context data, where the tool's
  // next frame reads it.
  int64_t frame = 0;
  bool IsInterrupted() const override { return false; }
  bool Permits() const override { return true; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    config.Add(setter, "frame", frame);
  }
  void MarshalJSON(ordered_json& out) const override { out = j; }
};

class WindowTool final : public tool::Tool,
                         public stratutil::InternalID,
                         public stratutil::PlainBinder,
                         public stratutil::ContextConfig {
 public:
  // Both the need declared in PrepareExec and the number of candles read in a frame; 0 declares no
  // need.
  int64_t count = 0;

  Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }
  // Declares the need ahead of the run. The largest need among the tools sets the window length,
  // and with it the size of the fetch.
  void PrepareExec(tool::InputState& s) const override { s.SetCandleCount(count); }
  tool::ReportPtr Exec(tool::Input& in) const override { return ExecHistorical(in); }
  tool::ReportPtr ExecHistorical(tool::Input& in) const override {
    // An error returned from the body does not stop the back-test: it ends up in this frame's
    // report under "error".
    return tool::RunFrame("test-window", *this, in, [&]() -> Result<tool::ReportPtr> {
      auto candles = in.Candles(count);
      if (!candles) return Fail(candles.error());
      auto r = std::make_shared<WindowReport>();
      r->j["type"] = "test-window";
      // Calling front() or back() on an empty list is undefined, so a frame without candles leaves
      // out both keys.
      if (!candles->empty()) {
        r->j["first"] = candles->front().Close.String();
        r->j["last"] = candles->back().Close.String();
      }
      r->j["exec_time"] = in.ExecTime();
      // The path under which this tool's previous report stored its frame number. Nothing is there
      // in the first frame, so counting starts at 1.
      auto seen = in.ContextData("tools." + ContextID.String() + ".frame");
      r->frame = seen ? std::get<int64_t>(*seen) + 1 : 1;
      r->j["frame"] = r->frame;
      // A second count, kept in the tool-data cache under the tool's ID. It should always match
      // the context count, so a loss in either store shows up as a difference.
      auto cached = in.CacheData(ID(), "frames");
      const int64_t n = cached ? std::get<int64_t>(*cached) + 1 : 1;
      in.SetCacheData(ID(), "frames", n);
      r->j["cached"] = n;
      return tool::ReportPtr(r);
    });
  }
  Error MarshalJSON(ordered_json& out) const override {
    out = {{"type", "test-window"}};
    return {};
  }
  Error Validate() const override { return {}; }
};

// The generated ID keys the cache entries. Two window tools in one strategy therefore count
// separately: each reports cached 1 in the first frame, where a shared key would give the second
// tool 2.
Result<tool::ToolPtr> DecodeWindowTool(const nlohmann::json& obj) {
  auto t = std::make_shared<WindowTool>();
  if (Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (Error err = jr::ReadInt64(obj, "count", &t->count)) return Fail(err);
  t->GenerateID();
  return t;
}

// Built during static initialization, so the type name is known before any test parses a document
// that uses it.
const tool::Registration kRegistered("test-window", &DecodeWindowTool, &tool::DecodePlainReport);

// Tools in the same strategy need different ids, because the frame count is stored under the
// context id.
std::string Window(int64_t count, const char* id = "w") {
  return std::string(R"({"type":"test-window","context_id":")") + id + R"(","count":)" +
         std::to_string(count) + "}";
}

// The 1ns timeout would interrupt practically any run that honoured it, so every back-test here
// also shows that it is not applied.
Strategy Of(const std::vector<std::string>& tools,
            const std::string& outcomes = R"([{"type":"placeholder"}])") {
  std::string doc = R"({"candle_interval":"1min","timeout":"1ns","tools":[)";
  // A comma goes before every tool except the first; an empty list gives "tools":[].
  for (std::size_t i = 0; i < tools.size(); ++i) doc += (i ? "," : "") + tools[i];
  return MustStrategy(doc + R"(],"outcomes":)" + outcomes + "}");
}

// Each test gets a new exchange and a new cache, so the cached counts start at 1. exchange comes
// first because the initializer of in uses it.
struct Fixture {
  std::shared_ptr<RecordingExchange> exchange = std::make_shared<RecordingExchange>();
  Input in = NewInput(kBTC, exchange, nullptr, nullptr, std::make_shared<ToolDataCache>());
};

// Extracts the frames alone, since the report's start and completion times differ from run to run.
std::string Frames(const BackReport& r) {
  ordered_json j;
  r.MarshalJSON(j);
  return j["frames"].dump();
}

std::string At(const chartutil::Candle& c) { return c.OpenedAt.FormatRFC3339(); }

TEST(ExecHistoricalTest, WindowsSlideOverOneFetch) {
  Fixture f;
  // Closes count up from 1 to 16, so a close in a report tells which candle was read.
  const auto candles = Counting(16, kEnd);
  f.exchange->fake->candles = candles;
  // The largest need is 14 (the 5-candle tool reads the newest of each
  // window); three frames fetch 14 - 1 + 3 = 16 candles, ending at E.
  BackReport r =
      Of({Window(5, "a"), Window(14, "b")}).ExecHistorical(Context(), f.in, kEnd, 3).value();
  const auto calls = f.exchange->calls();
  ASSERT_EQ(calls.candles.size(), 1u);
  EXPECT_EQ(calls.candles[0].Limit, 16);
  EXPECT_EQ(calls.candles[0].EndTime, kEnd);
  EXPECT_TRUE(calls.candles[0].EnsureLimit);
  ASSERT_EQ(r.frames.size(), 3u);
  // The strategy's own time limit (1ns) does not apply to a back-test.
  EXPECT_FALSE(r.IsInterrupted());
  // Frame i covers candles[i] to candles[i + 13]. In the first frame the 14-candle tool reads
  // closes 1 to 14 and the 5-candle tool the newest five, 10 to 14; both move on by one per frame.
  // The execution time is the opening of the window's last candle.
  EXPECT_EQ(Frames(r),
            "[["
            R"({"type":"test-window","first":"10","last":"14","exec_time":")" +
                At(candles[13]) +
                R"(","frame":1,"cached":1},)"
                R"({"type":"test-window","first":"1","last":"14","exec_time":")" +
                At(candles[13]) +
                R"(","frame":1,"cached":1}],)"
                "["
                R"({"type":"test-window","first":"11","last":"15","exec_time":")" +
                At(candles[14]) +
                R"(","frame":2,"cached":2},)"
                R"({"type":"test-window","first":"2","last":"15","exec_time":")" +
                At(candles[14]) +
                R"(","frame":2,"cached":2}],)"
                "["
                R"({"type":"test-window","first":"12","last":"16","exec_time":")" +
                At(candles[15]) +
                R"(","frame":3,"cached":3},)"
                R"({"type":"test-window","first":"3","last":"16","exec_time":")" +
                At(candles[15]) + R"(","frame":3,"cached":3}]])");
  ASSERT_NE(r.Exchange.Candles, nullptr);
  EXPECT_EQ(r.Exchange.Candles->size(), 16u);
}

TEST(ExecHistoricalTest, OneFrameSeesTheWholeFetch) {
  Fixture f;
  // Ends three minutes before E, so that the newest candle's opening and E are different times.
  const auto candles = Counting(14, kEnd.Add(-3 * kMinute));
  f.exchange->fake->candles = candles;
  BackReport r = Of({Window(14)}).ExecHistorical(Context(), f.in, kEnd, 1).value();
  // 14 - 1 + 1 = 14 candles for a single frame.
  EXPECT_EQ(f.exchange->calls().candles.at(0).Limit, 14);
  // The execution time is the newest candle's opening, not E.
  EXPECT_EQ(Frames(r), R"([[{"type":"test-window","first":"1","last":"14","exec_time":")" +
                           At(candles[13]) + R"(","frame":1,"cached":1}]])");
}

TEST(ExecHistoricalTest, WithoutACandleNeedEveryWindowIsEmpty) {
  Fixture f;
  f.exchange->fake->candles = Counting(5, kEnd);
  BackReport r = Of({Window(0)}).ExecHistorical(Context(), f.in, kEnd, 5).value();
  // A need of 0 still fetches one candle per frame: 5 for five frames, not 0 - 1 + 5 = 4.
  EXPECT_EQ(f.exchange->calls().candles.at(0).Limit, 5);
  ASSERT_EQ(r.Exchange.Candles->size(), 5u);
  ASSERT_EQ(r.frames.size(), 5u);
  const std::string e = kEnd.FormatRFC3339();
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    ordered_json j;
    r.frames[i][0]->MarshalJSON(j);
    EXPECT_FALSE(j.contains("first")) << i;
    // An empty window has no newest candle to take the time from, so each frame runs at E.
    EXPECT_EQ(j["exec_time"], e) << i;
  }
}

TEST(ExecHistoricalTest, OutcomesNeverRun) {
  Fixture f;
  f.exchange->fake->candles = Counting(3, kEnd);
  // A price of 10 and 100 USDT would cover the order for 1, so an empty list of placed orders
  // cannot be put down to missing funds.
  f.exchange->fake->tickers = {{kBTC, chartutil::Ticker{.Last = testing::D("10")}}};
  f.exchange->fake->positions = {{"USDT", {testing::D("100")}}};
  BackReport r = Of({Window(1)}, R"([{"type":"order-placer","quantity":"1","side":"buy",
                                      "price":"last"}])")
                     .ExecHistorical(Context(), f.in, kEnd, 3)
                     .value();
  EXPECT_TRUE(f.exchange->calls().placed.empty());
  ordered_json j;
  r.MarshalJSON(j);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this checks the order of the keys as well as the
  // absence of any entry for outcomes.
  EXPECT_EQ(keys, (std::vector<std::string>{"started_at", "completed_at", "exchange", "frames"}));
  EXPECT_LE(r.StartedAt, r.CompletedAt);
}

TEST(ExecHistoricalTest, AFailedFetchEndsTheBackTestWithItsError) {
  struct Case {
    const char* name;
    Error fetch;
  };
  const Case cases[] = {
      {"a refused request", errutil::NewStatus(400, "invalid limit")},
      {"an exchange without enough history", errutil::NewStatus(500, "not enough candles")},
      {"an ended context", ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.exchange->candles_error = c.fetch;
    // The second tool needs no candles, yet the failed fetch still ends the whole back-test; no
    // partial report comes back.
    Result<BackReport> r = Of({Window(3), R"({"type":"test-permit","permit":true})"})
                               .ExecHistorical(Context(), f.in, kEnd, 4);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.fetch));
    // One call means that the failed fetch was not tried again.
    EXPECT_EQ(f.exchange->calls().candles.size(), 1u);
  }
}

TEST(ExecHistoricalTest, TheReportTextIsItsJSONDocument) {
  {
    Fixture f;
    f.exchange->fake->candles = testing::Minutes({5, 7, 6, 9}, kEnd);
    // The refusal text mixes a non-ASCII letter, quotes, a tab and a control character, so JSON()
    // must escape each of them exactly as dump() does.
    BackReport r = Of({Window(2), R"({"type":"test-permit","refuse":"caf\u00e9 \"shut\"\t\u0001"})",
                       R"({"type":"candle","field":"close","condition":{"type":"constant",)"
                       R"("operator":"gt","target":"6"}})"})
                       .ExecHistorical(Context(), f.in, kEnd, 3)
                       .value();
    ordered_json j;
    r.MarshalJSON(j);
    EXPECT_EQ(r.JSON(), j.dump());
  }

  // Text that is not UTF-8 (an exchange's message, say) is replaced, not a
  // fault.
  Fixture f;
  // Built by hand because the JSON parser rejects a document holding the byte 0xff. This skips the
  // decoder, so the ID has to be generated here too.
  auto bad = std::make_shared<tooltest::TestKind>();
  bad->refuse = "bad \xff byte";
  bad->GenerateID();
  Strategy s = Of({});
  s.Tools.push_back(bad);
  const std::string text = s.ExecHistorical(Context(), f.in, kEnd, 1).value().JSON();
  // The three bytes ef bf bd are U+FFFD in UTF-8, the replacement character that stands in for
  // 0xff.
  EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos) << text;
}

TEST(ExecHistoricalTest, LimitsRefuseBeforeTheWork) {
  // Two tools, the larger looking back 14 candles, over 3 frames: 16
  // candles and 6 tool reports.
  struct Case {
    BacktestLimits limits;
    std::string want;  // the error's text, empty for a report
    std::size_t fetches;
  };
  // Limits are inclusive: 16 candles and 6 reports pass. The candle limit is checked before the
  // fetch (0 fetches), the report limit after it but before a report is returned (1 fetch).
  for (const Case& c : std::vector<Case>{
           {{.max_candles = 16, .max_reports = 6}, "", 1},
           {{.max_candles = 15}, "back-test needs too many candles", 0},
           {{.max_reports = 5}, "back-test has too many tool reports", 1},
       }) {
    Fixture f;
    f.exchange->fake->candles = Counting(16, kEnd);
    auto r =
        Of({Window(5, "a"), Window(14, "b")}).ExecHistorical(Context(), f.in, kEnd, 3, c.limits);
    EXPECT_EQ(f.exchange->calls().candles.size(), c.fetches) << c.want;
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->frames.size(), 3u);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(errutil::Code(r.error()), 400) << c.want;
  }
}

TEST(ExecHistoricalTest, AnExchangeThatMissesTheCountNeverLeadsOutsideTheList) {
  // Exactly L - 1 + N is what the exchange layer promises; an answer that is
  // short or long still gives windows inside the list, end-aligned with it.
  struct Case {
    int64_t fetched;
    std::string want;  // per frame: first-last or the error
  };
  // Frames are counted back from the newest candle. With 4 candles for 4 frames, the frames end at
  // candles 1, 2, 3 and 4, so the first two lack the three they need and the others read 1-3 and
  // 2-4. With 9, the first frame ends at candle 6 and reads 4-6, leaving the oldest three unused.
  for (const Case& c : std::vector<Case>{
           {6, "[1-3][2-4][3-5][4-6]"},
           {4, "[not enough candles][not enough candles][1-3][2-4]"},
           {1, "[not enough candles][not enough candles][not enough candles][not enough candles]"},
           {9, "[4-6][5-7][6-8][7-9]"},
       }) {
    Fixture f;
    f.exchange->fake->candles = Counting(c.fetched, kEnd);
    BackReport r = Of({Window(3)}).ExecHistorical(Context(), f.in, kEnd, 4).value();
    // The request is 3 - 1 + 4 = 6 in every case; only the answer varies.
    EXPECT_EQ(f.exchange->calls().candles.at(0).Limit, 6);
    std::string got;
    for (const tool::Reports& frame : r.frames) {
      ordered_json j;
      frame[0]->MarshalJSON(j);
      // A frame that is short of candles reports its error and the later frames still run, so each
      // frame adds one bracket to the text.
      got += j.contains("error")
                 ? "[" + j["error"].get<std::string>() + "]"
                 : "[" + j["first"].get<std::string>() + "-" + j["last"].get<std::string>() + "]";
    }
    EXPECT_EQ(got, c.want) << c.fetched;
  }
}

}  // namespace
}  // namespace qv::strategy
