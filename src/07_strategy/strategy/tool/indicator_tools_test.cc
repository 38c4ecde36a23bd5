// The 13 indicator kinds: JSON forms, validation, candle needs, runs over
// small fixtures, failures and back-test frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tools.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;

using tooltest::MustDecode;
using tooltest::Refusal;
using tooltest::Written;

// Runs PrepareExec alone on a fresh input, whose count then holds the largest need the tool and
// its condition declared. No candles are supplied, because the need follows from the parameters.
int64_t Declared(const Tool& t) {
  tooltest::FakeInput in;
  t.PrepareExec(in);
  return in.candle_count;
}

// Checks decoding in four steps: documents that decode and are written in one normal form,
// documents refused while decoding, documents that decode but cannot be written, and the instance
// id each decoding hands out.
TEST(IndicatorToolJSONTest, ReadAndWrite) {
  struct Case {
    std::string doc;
    // Compared as a whole string, so key order, spelling and defaults all count: an absent offset
    // is written as 0, and an empty context id or description is left out.
    std::string written;
  };
  // The input uses the short operator "gt" and the output must say "greater-than", so each row
  // that carries this condition also checks that the operator is normalised.
  const std::string gt = R"("condition":{"type":"constant","operator":"gt","target":"1"})";
  const std::string gt_written =
      R"("condition":{"operator":"greater-than","target":"1","type":"constant"})";
  // One row for each kind, then a nearly empty sma. Some rows also change a value's form on the
  // way: the number 2 for std_dev is written as the string "2", and the trend "u" as "up".
  const std::vector<Case> cases = {
      // The kind keyword is trimmed and lower-cased, member keys matched
      // without regard to case, unknown keys ignored, empty bases left out.
      {R"({"type":" SMA ","Length":3,"OFFSET":1,"Field":"close","extra":true,)" + gt + "}",
       R"({"type":"sma","length":3,"offset":1,"field":"close",)" + gt_written + "}"},
      {R"({"type":"wma","context_id":"w1","description":"slow","length":9,"field":"open",)" + gt +
           "}",
       R"({"type":"wma","context_id":"w1","description":"slow","length":9,"offset":0,)"
       R"("field":"open",)" +
           gt_written + "}"},
      {R"({"type":"ema","length":5,"field":"typical-price",)" + gt + "}",
       R"({"type":"ema","length":5,"offset":0,"field":"typical-price",)" + gt_written + "}"},
      {R"({"type":"dema","length":5,"field":"high",)" + gt + "}",
       R"({"type":"dema","length":5,"offset":0,"field":"high",)" + gt_written + "}"},
      {R"({"type":"hma","length":4,"field":"low",)" + gt + "}",
       R"({"type":"hma","length":4,"offset":0,"field":"low",)" + gt_written + "}"},
      {R"({"type":"bb","std_dev":2,"Band":"width","ma":"exponential","length":20,)"
       R"("field":"close",)" +
           gt + "}",
       R"({"type":"bb","ma":"exponential","band":"width","std_dev":"2","length":20,"offset":0,)"
       R"("field":"close",)" +
           gt_written + "}"},
      {R"({"type":"roc","length":2,"field":"volume",)" + gt + "}",
       R"({"type":"roc","length":2,"offset":0,"field":"volume",)" + gt_written + "}"},
      {R"({"type":"rsi","length":14,"field":"close",)" + gt + "}",
       R"({"type":"rsi","length":14,"offset":0,"field":"close",)" + gt_written + "}"},
      {R"({"type":"stoch","length":14,"field":"close",)" + gt + "}",
       R"({"type":"stoch","length":14,"offset":0,"field":"close",)" + gt_written + "}"},
      {R"({"type":"stoch-rsi","length":14,"field":"close",)" + gt + "}",
       R"({"type":"stoch-rsi","length":14,"offset":0,"field":"close",)" + gt_written + "}"},
      {R"({"type":"cci","ma":"hull","length":9,"field":"close",)" + gt + "}",
       R"({"type":"cci","ma":"hull","length":9,"offset":0,"field":"close",)" + gt_written + "}"},
      {R"({"type":"aroon","trend":"u","length":25,"field":"high",)" + gt + "}",
       R"({"type":"aroon","trend":"up","length":25,"offset":0,"field":"high",)" + gt_written + "}"},
      {R"({"type":"macd","ma1":{"Type":"exponential","field":"close","length":12},)"
       R"("MA2":{"type":"simple","field":"open","length":26,"offset":1},)" +
           gt + "}",
       R"({"type":"macd","ma1":{"type":"exponential","field":"close","length":12,"offset":0},)"
       R"("ma2":{"type":"simple","field":"open","length":26,"offset":1},)" +
           gt_written + "}"},
      // Absent keys stay zero: the record decodes, and validation refuses it.
      {R"({"type":"sma","field":"close"})",
       R"({"type":"sma","length":0,"offset":0,"field":"close",)"
       R"("condition":{"operator":"","type":""}})"},
  };
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Written(*t), c.written) << c.doc;
    // What was written reads back the same.
    ToolPtr again = MustDecode(c.written);
    // The second trip starts from the expected text, not from the tool's own output. It shows that
    // the normal form is stable: "u" becomes "up", and "up" must then stay "up".
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Written(*again), c.written);
  }

  // Holds the bare error text. The first loop compares it with the decoder's error, the second
  // puts "error: " in front, as Written does when writing fails.
  struct Bad {
    const char* doc;
    std::string want;
  };
  // Each document holds one bad member and leaves the rest out. Absent members do not stop
  // decoding, so the error can only come from the bad one. Unlike the kind keyword, averages and
  // trends must match in case: "Simple" and "Up" are refused.
  for (const Bad& b : std::vector<Bad>{
           {R"({"type":"sma","length":1.5})", "invalid length"},
           {R"({"type":"sma","offset":"1"})", "invalid offset"},
           {R"({"type":"sma","field":"closing"})", "invalid candle field"},
           {R"({"type":"sma","context_id":"a.b"})", "invalid context id"},
           {R"({"type":"sma","condition":{"type":"constant","target":"x"}})", "invalid target"},
           {R"({"type":"bb","ma":"Simple"})", "invalid moving average"},
           {R"({"type":"bb","band":"middle"})", "invalid band"},
           {R"({"type":"bb","std_dev":true})", "invalid std_dev"},
           {R"({"type":"cci","ma":""})", "invalid moving average"},
           {R"({"type":"aroon","trend":"Up"})", "invalid trend"},
           {R"({"type":"macd","ma1":{"type":"Simple"}})", "invalid moving average"},
           {R"({"type":"macd","ma2":[]})", "invalid ma2"},
       }) {
    // Calls FromJSON directly because the error itself is wanted. The texts are valid JSON, so
    // parsing succeeds and the refusal comes from the tool decoder. The assertion must come before
    // the error() calls, which need a result that holds an error.
    auto got = FromJSON(json::parse(b.doc));
    ASSERT_FALSE(got.has_value()) << b.doc;
    EXPECT_EQ(got.error().Text(), b.want) << b.doc;
    EXPECT_EQ(errutil::Code(got.error()), 400) << b.doc;
  }

  // Unset keywords cannot be written.
  for (const Bad& b : std::vector<Bad>{
           {R"({"type":"sma","length":3})", "invalid candle field"},
           {R"({"type":"bb","band":"upper","field":"close"})", "invalid moving average"},
           {R"({"type":"bb","ma":"simple","field":"close"})", "invalid band"},
           {R"({"type":"cci","field":"close"})", "invalid moving average"},
           {R"({"type":"aroon","field":"close"})", "invalid trend"},
           {R"({"type":"macd","ma1":{"field":"close"},"ma2":{"type":"simple"}})",
            "invalid moving average"},
       }) {
    // These documents decode, since an unset keyword is allowed until the tool is written. The bb
    // rows set one keyword each, so each error names the keyword that is left out.
    EXPECT_EQ(Written(*MustDecode(b.doc)), "error: " + b.want) << b.doc;
  }

  // Every decoding gives a new instance id.
  const std::string doc = R"({"type":"rsi","length":14,"field":"close"})";
  auto a = MustDecode(doc);
  auto b = MustDecode(doc);
  // A cast to a reference throws std::bad_cast if the tool does not derive from InternalID, so the
  // test fails here instead of reading through a null pointer.
  const auto& ida = dynamic_cast<const stratutil::InternalID&>(*a);
  const auto& idb = dynamic_cast<const stratutil::InternalID&>(*b);
  EXPECT_EQ(ida.ID().size(), 16u);
  EXPECT_NE(ida.ID(), idb.ID());
}

// Compares the full validation message. Failing members are listed in alphabetical order and
// joined with "; ", and the errors of a nested record stand in parentheses after its key.
TEST(IndicatorToolValidationTest, Rules) {
  // A condition that every kind accepts: 1 lies within the oscillators' scale and is not below 0.
  // Rows that use it can fail only through the tool's own members.
  const std::string ok = R"("condition":{"type":"constant","operator":"gt","target":"1"})";
  struct Case {
    std::string doc;
    std::string want;  // "" passes
  };
  // A length of 0 counts as blank, while -2 breaks the minimum of 1. The minimum follows the
  // average in use, so a bb or macd average of type hull needs at least 2, like hma. Target limits
  // depend on the kind: an sma refuses -1, stoch-rsi refuses 101, but roc accepts -250 and macd
  // accepts -1e9.
  const std::vector<Case> cases = {
      {R"({"type":"sma","length":3,"field":"close",)" + ok + "}", ""},
      {R"({"type":"sma","field":"close",)" + ok + "}", "length: cannot be blank."},
      {R"({"type":"sma","length":-2,"field":"close",)" + ok + "}",
       "length: must be no less than 1."},
      {R"({"type":"sma","length":3,"offset":-1,"field":"close",)" + ok + "}",
       "offset: must be no less than 0."},
      {R"({"type":"ema","length":3,)" + ok + "}", "field: cannot be blank."},
      {R"({"type":"wma","length":3,"field":"close"})",
       "condition: (operator: cannot be blank; type: cannot be blank.)."},
      // A Hull average of length 1 has no half-length average.
      {R"({"type":"hma","length":1,"field":"close",)" + ok + "}",
       "length: must be no less than 2."},
      {R"({"type":"hma","length":2,"field":"close",)" + ok + "}", ""},
      // A length whose exact result the library cannot hold.
      {R"({"type":"ema","length":100000000,"field":"close",)" + ok + "}",
       "length: invalid length."},
      {R"({"type":"bb","length":20,"field":"close",)" + ok + "}",
       "band: cannot be blank; ma: cannot be blank; std_dev: must be greater than 0."},
      {R"({"type":"bb","ma":"simple","band":"lower","std_dev":"-1","length":20,"field":"close",)" +
           ok + "}",
       "std_dev: must be greater than 0."},
      {R"({"type":"bb","ma":"hull","band":"lower","std_dev":"2","length":1,"field":"close",)" + ok +
           "}",
       "length: must be no less than 2."},
      {R"({"type":"bb","ma":"simple","band":"upper","std_dev":"0.5","length":20,"field":"close",)" +
           ok + "}",
       ""},
      {R"({"type":"cci","length":20,"field":"close",)" + ok + "}", "ma: cannot be blank."},
      {R"({"type":"aroon","length":20,"field":"close",)" + ok + "}", "trend: cannot be blank."},
      // Overlay targets: from 0 up; market fields of a price, any candle field.
      {R"({"type":"sma","length":3,"field":"close",)"
       R"("condition":{"type":"constant","operator":"gt","target":"-1"}})",
       "condition: (target: must be no less than 0.)."},
      {R"({"type":"dema","length":3,"field":"close",)"
       R"("condition":{"type":"ticker","operator":"gt","field":"percent_change"}})",
       "condition: (field: must be a valid value.)."},
      {R"({"type":"bb","ma":"simple","band":"upper","std_dev":"2","length":3,"field":"close",)"
       R"("condition":{"type":"candle","operator":"gt","field":"volume"}})",
       ""},
      // Oscillators: constants only, within their scale.
      {R"({"type":"rsi","length":14,"field":"close",)"
       R"("condition":{"type":"constant","operator":"gt","target":"100"}})",
       ""},
      {R"({"type":"stoch-rsi","length":14,"field":"close",)"
       R"("condition":{"type":"constant","operator":"gt","target":"101"}})",
       "condition: (target: must be no greater than 100.)."},
      {R"({"type":"roc","length":2,"field":"close",)"
       R"("condition":{"type":"constant","operator":"lt","target":"-250"}})",
       ""},
      {R"({"type":"rsi","length":14,"field":"close",)"
       R"("condition":{"type":"candle","operator":"gt","field":"close"}})",
       "condition: (field: must be a valid value; type: must be a valid value.)."},
      {R"({"type":"stoch","length":14,"field":"close",)"
       R"("condition":{"type":"candle","operator":"gt","field":"close"}})",
       "condition: (field: must be a valid value; type: must be a valid value.)."},
      // Each average of a macd on its own, under its key.
      {R"({"type":"macd","ma1":{"field":"close","length":3},)"
       R"("ma2":{"type":"simple","field":"close"},)" +
           ok + "}",
       "ma1: (type: cannot be blank.); ma2: (length: cannot be blank.)."},
      {R"({"type":"macd","ma1":{"type":"simple","field":"close","length":3,"offset":-1},)"
       R"("ma2":{"type":"hull","length":1}})",
       "condition: (operator: cannot be blank; type: cannot be blank.); ma1: (offset: must be "
       "no less than 0.); ma2: (field: cannot be blank; length: must be no less than 2.)."},
      {R"({"type":"macd","ma1":{"type":"simple","field":"close","length":3},)"
       R"("ma2":{"type":"weighted","field":"open","length":5},)"
       R"("condition":{"type":"constant","operator":"gt","target":"-1e9"}})",
       ""},
  };
  // Each document must decode first, so a refusal seen here comes from validation. Refusal gives
  // an empty string when the tool passes.
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Refusal(*t), c.want) << c.doc;
  }
}

// The need is the kind's own window plus the offset, and the runner's single fetch must cover it.
// A need declared too low would leave Exec short of candles.
TEST(IndicatorToolPrepareTest, DeclaresItsWindow) {
  struct Case {
    std::string doc;
    int64_t want;
  };
  // A simple average of length n needs n candles, an exponential one 2n - 1: length 3 with offset
  // 1 gives 5 + 1 = 6. The Hull average adds the whole part of the root of n, less 1: 9 + 3 - 1 =
  // 11. A macd takes the larger of its two needs, each with its own offset: 3 + 5 = 8 against 6.
  // In the last row 3 plus the largest int64_t would overflow, so the maximum itself is expected.
  const std::vector<Case> cases = {
      {R"({"type":"sma","length":3,"field":"close"})", 3},
      {R"({"type":"sma","length":3,"offset":2,"field":"close"})", 5},
      {R"({"type":"ema","length":3,"offset":1,"field":"close"})", 6},
      {R"({"type":"dema","length":3,"field":"close"})", 5},
      {R"({"type":"hma","length":4,"field":"close"})", 5},
      {R"({"type":"hma","length":9,"field":"close"})", 11},
      // Refused by validation, and nothing to declare.
      {R"({"type":"hma","length":1,"field":"close"})", 0},
      {R"({"type":"bb","ma":"simple","std_dev":"2","length":20,"field":"close"})", 20},
      {R"({"type":"bb","ma":"exponential","std_dev":"2","length":20,"field":"close"})", 39},
      {R"({"type":"roc","length":10,"offset":3,"field":"close"})", 13},
      {R"({"type":"stoch-rsi","length":14,"field":"close"})", 27},
      {R"({"type":"cci","ma":"hull","length":9,"field":"close"})", 11},
      {R"({"type":"cci","ma":"exponential","length":20,"offset":1,"field":"close"})", 40},
      {R"({"type":"aroon","trend":"down","length":25,"field":"close"})", 25},
      // The condition's own need counts: the runner keeps the larger.
      {R"({"type":"sma","length":3,"field":"close",)"
       R"("condition":{"type":"candle","operator":"gt","field":"close","offset":7}})",
       8},
      {R"({"type":"macd","ma1":{"type":"exponential","field":"close","length":12},)"
       R"("ma2":{"type":"exponential","field":"close","length":26}})",
       51},
      {R"({"type":"macd","ma1":{"type":"simple","field":"close","length":3,"offset":5},)"
       R"("ma2":{"type":"simple","field":"open","length":6}})",
       8},
      // Absurd parameters saturate rather than overflow.
      {R"({"type":"sma","length":3,"offset":9223372036854775807,"field":"close"})",
       9223372036854775807},
  };
  // Tools are decoded but not validated here, so PrepareExec must also cope with parameters that
  // validation refuses, such as the Hull length of 1, and with a blank condition.
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Declared(*t), c.want) << c.doc;
  }
}

// Takes each kind through decoding, validation, PrepareExec and Exec, then checks the verdict, the
// written report, the published values and how the candles were used.
TEST(IndicatorToolRunTest, ValuesAndVerdicts) {
  struct Case {
    const char* name;
    // A JSON fragment without braces, so that the loop can append a context id and the condition
    // to it, and can also parse it alone to find the kind.
    std::string tool;  // without its condition
    const char* op;
    const char* target;
    // May hold more candles than the tool needs. The upper band of length 2 over 7, 1, 3 reads
    // only 1 and 3: the mean 2 plus twice the deviation 1 gives 4.
    std::vector<int64_t> closes;  // oldest first
    // Rows whose value equals the target pin down that "gt" is strict: a band width of 200 against
    // 200 and an aroon of 25 against 25 must both refuse.
    bool permit;
    // The exact decimal text, rounding included. The ema starts from the average 1.5 of 1 and 2,
    // then weights the 3 by 2/3. As that factor is rounded to 0.6666666666666667, the result is
    // 2.50000000000000005, just above the target 2.5, and the row permits.
    std::string value;
  };
  // More results by hand: wma (1*1 + 2*2) / 3 = 1.67; hma 2*2 - 5/3 = 2.33; roc (50 - 60) / 60 =
  // -16.67 percent; stoch (2 - 1) / (3 - 1) = 50 percent; cci (3 - 2) / (0.015 * 1) = 66.67. In
  // aroon up the high 3 occurs twice and the newer one counts, one candle back, so (4 - 1) / 4
  // gives 75; the older one would give 50. The macd is 4 - (2 + 3) / 2 = 1.5.
  const std::vector<Case> cases = {
      {"sma of the newest three",
       R"("type":"sma","length":3,"field":"close")",
       "gt",
       "3.5",
       {1, 2, 3, 4, 5},
       true,
       "4"},
      {"sma three candles before the two newest",
       R"("type":"sma","length":3,"offset":2,"field":"close")",
       "gt",
       "3.5",
       {1, 2, 3, 4, 5},
       false,
       "2"},
      {"wma",
       R"("type":"wma","length":2,"field":"close")",
       "ge",
       "1",
       {1, 2},
       true,
       "1.6666666666666667"},
      {"ema",
       R"("type":"ema","length":2,"field":"close")",
       "gt",
       "2.5",
       {1, 2, 3},
       true,
       "2.50000000000000005"},
      {"dema of length 1 is the value",
       R"("type":"dema","length":1,"offset":1,"field":"close")",
       "eq",
       "4",
       {1, 4, 9},
       true,
       "4"},
      {"hma",
       R"("type":"hma","length":2,"field":"close")",
       "lt",
       "2.4",
       {1, 2},
       true,
       "2.3333333333333333"},
      {"bb upper",
       R"("type":"bb","ma":"simple","band":"upper","std_dev":"2","length":2,)"
       R"("field":"close")",
       "eq",
       "4",
       {7, 1, 3},
       true,
       "4"},
      {"bb width",
       R"("type":"bb","ma":"simple","band":"width","std_dev":"2","length":2,)"
       R"("field":"close")",
       "gt",
       "200",
       {1, 3},
       false,
       "200"},
      {"roc",
       R"("type":"roc","length":2,"field":"close")",
       "gt",
       "0",
       {60, 50},
       false,
       "-16.66666666666667"},
      {"rsi", R"("type":"rsi","length":3,"field":"close")", "eq", "50", {1, 2, 1}, true, "50"},
      {"stoch", R"("type":"stoch","length":3,"field":"close")", "ge", "50", {1, 3, 2}, true, "50"},
      // The fraction 1 of the library is 100 on the scale of the targets.
      {"stoch-rsi at the top",
       R"("type":"stoch-rsi","length":2,"field":"close")",
       "gt",
       "80",
       {2, 1, 2},
       true,
       "100"},
      {"stoch-rsi at the bottom",
       R"("type":"stoch-rsi","length":2,"field":"close")",
       "gt",
       "80",
       {1, 2, 1},
       false,
       "0"},
      {"cci",
       R"("type":"cci","ma":"simple","length":2,"field":"close")",
       "gt",
       "66",
       {1, 3},
       true,
       "66.6666666666666667"},
      {"aroon up",
       R"("type":"aroon","trend":"up","length":4,"field":"close")",
       "eq",
       "75",
       {1, 3, 3, 2},
       true,
       "75"},
      {"aroon down",
       R"("type":"aroon","trend":"d","length":4,"field":"close")",
       "gt",
       "25",
       {1, 3, 3, 2},
       false,
       "25"},
      {"macd",
       R"("type":"macd","ma1":{"type":"simple","field":"close","length":1},)"
       R"("ma2":{"type":"simple","field":"open","length":2,"offset":1})",
       "gt",
       "1",
       {1, 2, 3, 4},
       true,
       "1.5"},
  };
  for (const Case& c : cases) {
    // Builds the whole document from the fragment. The fixed context id "i1" is the one under
    // which the published values are looked up below.
    ToolPtr t = MustDecode(std::string("{") + c.tool + R"(,"context_id":"i1","condition":)" +
                           R"({"type":"constant","operator":")" + c.op + R"(","target":")" +
                           c.target + R"("}})");
    ASSERT_NE(t, nullptr) << c.name;
    // Stops the test if a row would not pass validation, so every run below uses parameters that a
    // stored strategy could have.
    ASSERT_EQ(Refusal(*t), "") << c.name;
    tooltest::FakeInput in;
    std::vector<Decimal> closes;
    for (int64_t v : c.closes) closes.push_back(Decimal::FromInt(v));
    in.candles = tooltest::Closes(closes);
    // Must come before Exec, as in a real run: a tool may ask Candles only for as many as were
    // declared.
    t->PrepareExec(in);
    ReportPtr r = t->Exec(in);
    EXPECT_EQ(r->Permits(), c.permit) << c.name;
    const std::string kind = json::parse(std::string("{") + c.tool + "}")["type"];
    // A constant condition reports only its result and type, because its target is already part of
    // the tool. The context id is not written in the report.
    EXPECT_EQ(Written(*r), R"({"type":")" + kind + R"(","permit":)" +
                               (c.permit ? "true" : "false") + R"(,"condition":{"result":)" +
                               (c.permit ? "true" : "false") + R"(,"type":"constant"},"value":")" +
                               c.value + R"("})")
        << c.name;
    // The lists are compared in order: the verdict first, then the condition's values, then the
    // indicator's value.
    EXPECT_EQ(in.PublishedKeys("i1"),
              (std::vector<std::string>{"permit", "condition.result", "value"}))
        << c.name;
    // The value is published as a Decimal, not as text, so that later tools can calculate with it.
    // The path is "tools", the context id and the key.
    EXPECT_EQ(in.Published("tools.i1.value"), Value(Decimal::MustParse(c.value))) << c.name;
    // One request per Exec, also for the macd, whose two averages have different windows and
    // offsets.
    EXPECT_EQ(in.candle_calls, 1) << c.name;
    // The candles the other tools share are left as they were.
    EXPECT_EQ(in.candles, tooltest::Closes(closes)) << c.name;
  }
}

TEST(IndicatorToolRunTest, MarketTargetsAndBinding) {
  // An sma of the closes 10, 12 (11) against the newest close (12) less 2.
  ToolPtr t =
      MustDecode(R"({"type":"sma","context_id":"s1","length":2,"field":"close","condition":)"
                 R"({"type":"candle","operator":"gt","field":"close","change":"-2"}})");
  tooltest::FakeInput in;
  in.candles = tooltest::Closes({10, 12});
  t->PrepareExec(in);
  ReportPtr r = t->Exec(in);
  EXPECT_TRUE(r->Permits());
  // The report keeps the market value 12 as read and the target 10 after the change of -2 is
  // applied. The verdict compares the sma with the latter: 11 > 10.
  EXPECT_EQ(Written(*r), R"({"type":"sma","permit":true,"condition":{"result":true,"target":"10",)"
                         R"("type":"candle","value":"12"},"value":"11"})");
  // A market condition publishes the value it read and the target it derived before its result,
  // while a constant condition publishes the result alone.
  EXPECT_EQ(in.PublishedKeys("s1"),
            (std::vector<std::string>{"permit", "condition.value", "condition.target",
                                      "condition.result", "value"}));

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(
      MustDecode(R"({"type":"ema","condition":{"type":"ticker","field":"bid"}})")->Bind(bind));
  // The ema needs candles for itself and the ticker for its condition, so binding must subscribe
  // to both. The document has no length, so Bind does not depend on a complete tool.
  EXPECT_EQ(bind.subscriptions, (std::set<std::string>{"candle", "ticker"}));
  tooltest::FakeBindInput macd_bind;
  EXPECT_FALSE(MustDecode(R"({"type":"macd"})")->Bind(macd_bind));
  EXPECT_EQ(macd_bind.subscriptions, (std::set<std::string>{"candle"}));

  // Reports read back as written.
  auto back = ReportFromJSON(json::parse(Written(*r)));
  // Must hold before the result is dereferenced below. The streamed error() is evaluated only when
  // the assertion fails.
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Written(**back), Written(*r));
  EXPECT_TRUE((*back)->Permits());
}

// Exec hands back a report even when it cannot calculate: the report refuses, carries the error's
// text in place of condition and value, and nothing is passed to crash reporting.
TEST(IndicatorToolRunTest, Failures) {
  // Used both as the candle fetch's error and as the ticker's, to show that the text reaches the
  // report unchanged from either source.
  const auto cool_down = errutil::NewStatus(429, "exchange needs to cool down");
  struct Case {
    const char* name;
    std::string doc;
    std::vector<int64_t> closes;
    // Left empty in the rows where the fetch itself works; there the failure comes from the number
    // of candles, their values or the ticker.
    qv::Error candles_error;
    Result<chartutil::Ticker> ticker;
    std::string report;
    std::vector<std::string> crashes;
  };
  // An ema of length 3 needs 5 candles and gets 3; the macd needs 3 and gets 2. The closes -5 and
  // 5 have the mean 0, by which the band width would be divided. The hma has its 2 candles, so its
  // failure comes from the condition's ticker alone.
  const std::vector<Case> cases = {
      {"the run's fetch failed",
       R"({"type":"rsi","context_id":"f","length":3,"field":"close"})",
       {},
       cool_down,
       chartutil::Ticker{},
       R"({"type":"rsi","error":"exchange needs to cool down"})",
       {}},
      // A short history is a refusal the user sees, not a fault.
      {"too few candles",
       R"({"type":"ema","context_id":"f","length":3,"field":"close"})",
       {1, 2, 3},
       {},
       chartutil::Ticker{},
       R"({"type":"ema","error":"not enough candles"})",
       {}},
      {"the condition's ticker failed",
       R"({"type":"hma","context_id":"f","length":2,"field":"close",)"
       R"("condition":{"type":"ticker","operator":"gt","field":"bid"}})",
       {1, 2},
       {},
       Fail(cool_down),
       R"({"type":"hma","error":"exchange needs to cool down"})",
       {}},
      // An oldest value of 0 (a zero-volume candle) leaves the rate of
      // change undefined: a market state, not a fault.
      {"the rate of change has no value",
       R"({"type":"roc","context_id":"f","length":2,"field":"close",)"
       R"("condition":{"type":"constant","operator":"gt","target":"1"}})",
       {0, 5},
       {},
       chartutil::Ticker{},
       R"({"type":"roc","error":"cannot divide by 0"})",
       {}},
      {"the band width has no value",
       R"({"type":"bb","context_id":"f","length":2,"field":"close","ma":"simple",)"
       R"("band":"width","std_dev":"2"})",
       {-5, 5},
       {},
       chartutil::Ticker{},
       R"({"type":"bb","error":"cannot divide by 0"})",
       {}},
      {"a macd's fetch failed",
       R"({"type":"macd","context_id":"f","ma1":{"type":"simple","field":"close","length":2},)"
       R"("ma2":{"type":"simple","field":"close","length":3}})",
       {1, 2},
       {},
       chartutil::Ticker{},
       R"({"type":"macd","error":"not enough candles"})",
       {}},
  };
  for (const Case& c : cases) {
    // Created anew for each row and before the tool runs, so that it sees the reports of this row
    // only.
    tooltest::CrashCapture crashes;
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr) << c.name;
    tooltest::FakeInput in;
    std::vector<Decimal> closes;
    for (int64_t v : c.closes) closes.push_back(Decimal::FromInt(v));
    in.candles = tooltest::Closes(closes);
    in.candles_error = c.candles_error;
    in.ticker = c.ticker;
    t->PrepareExec(in);
    ReportPtr r = t->Exec(in);
    EXPECT_FALSE(r->Permits()) << c.name;
    EXPECT_EQ(Written(*r), c.report) << c.name;
    // The error is the only key published: a later tool finds neither a verdict nor a value from a
    // failed one.
    EXPECT_EQ(in.PublishedKeys("f"), std::vector<std::string>{"error"}) << c.name;
    EXPECT_EQ(crashes.Texts(), c.crashes) << c.name;
  }
}

// A back-test over frames of a longer history, as the runner cuts them.
std::vector<bool> BackTest(const Tools& tools, const std::vector<int64_t>& history, int frames) {
  // PrepareExec on a throwaway input gives the largest need among the tools, which sets the length
  // of each frame.
  tooltest::FakeInput probe;
  tools.PrepareExec(probe);
  const auto need = static_cast<std::size_t>(probe.candle_count);
  std::vector<Decimal> all;
  for (int64_t v : history) all.push_back(Decimal::FromInt(v));
  const std::vector<chartutil::Candle> candles = tooltest::Closes(all);
  std::vector<bool> verdicts;
  for (int i = 0; i < frames; ++i) {
    tooltest::FakeInput in;
    // Frame i covers the candles from i up to i + need, so each frame drops the oldest and adds
    // one newer. The caller must keep frames at or below history size - need + 1, or the range
    // runs past the end: 8 closes with a need of 2 allow 7 frames.
    in.candles.assign(candles.begin() + i, candles.begin() + i + need);
    // The count lives in the input, not in the tools, so each frame's new input needs its own
    // declaration.
    tools.PrepareExec(in);
    verdicts.push_back(tools.ExecHistorical(in).permit);
  }
  return verdicts;
}

TEST(IndicatorToolBackTest, OverlaysAndOscillators) {
  // Closes rise to 5, then fall back: the 2-candle sma rises above 3 and
  // falls again; the rsi over 3 candles stays up while nothing falls.
  auto overlays = Tools::FromJSON(json::parse(
      R"([{"type":"sma","context_id":"a","length":2,"field":"close",)"
      R"("condition":{"type":"constant","operator":"gt","target":"3"}},)"
      R"({"type":"bb","context_id":"b","ma":"simple","band":"upper","std_dev":"1","length":2,)"
      R"("field":"close","condition":{"type":"constant","operator":"gt","target":"0"}}])"));
  ASSERT_TRUE(overlays.has_value());
  // The averages are 1.5, 2.5, 3.5, 4.5, 4.5, 3.5 and 2.5, so the sma is above 3 in frames three
  // to six. The upper band stays above 0 throughout, which leaves the verdict to the sma.
  EXPECT_EQ(BackTest(*overlays, {1, 2, 3, 4, 5, 4, 3, 2}, 7),
            (std::vector<bool>{false, false, true, true, true, true, false}));

  auto oscillators = Tools::FromJSON(json::parse(
      R"([{"type":"rsi","context_id":"r","length":3,"field":"close",)"
      R"("condition":{"type":"constant","operator":"eq","target":"100"}},)"
      R"({"type":"macd","context_id":"m","ma1":{"type":"simple","field":"close","length":1},)"
      R"("ma2":{"type":"simple","field":"close","length":1,"offset":1},)"
      R"("condition":{"type":"constant","operator":"gt","target":"0"}}])"));
  ASSERT_TRUE(oscillators.has_value());
  // The rsi needs 3 candles, hence 6 frames. It is 100 in the first three, then 50 for 4, 5, 4 and
  // 0 after that. The macd of two averages of length 1 is the newest close less the one before: 1
  // three times, then -1, so both tools agree in every frame.
  EXPECT_EQ(BackTest(*oscillators, {1, 2, 3, 4, 5, 4, 3, 2}, 6),
            (std::vector<bool>{true, true, true, false, false, false}));
}

}  // namespace
}  // namespace qv::tool
