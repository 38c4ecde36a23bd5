/*
 * Runs tool lists made of the "test-permit" kind against the fake inputs, with no exchange or
 * network behind them. A test decodes its list from JSON text, calls the list's operations and
 * compares the written reports, the published paths and the captured crash texts. PrepareExec
 * comes before Exec wherever a tool reads candles, because the declared count limits what the fake
 * hands out.
 */
#include "07_strategy/strategy/tool/tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/test_kind.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::Written;

// A failed decode marks the test as failed but does not stop it: the caller goes on with an empty
// list.
Tools Decode(const char* doc) {
  auto tools = Tools::FromJSON(json::parse(doc));
  EXPECT_TRUE(tools.has_value()) << doc << ": " << tools.error().Text();
  return tools ? *tools : Tools();
}

// The second element shows two rules: the type matches in any letter case and is written back in
// lower case, and a missing "permit" reads as false.
TEST(ToolsTest, DecodingIsAllOrNothing) {
  Tools tools = Decode(R"([{"type":"test-permit","permit":true},{"type":"TEST-PERMIT"}])");
  ASSERT_EQ(tools.size(), 2u);
  nlohmann::ordered_json out;
  ASSERT_FALSE(tools.MarshalJSON(out));
  EXPECT_EQ(out.dump(),
            R"([{"type":"test-permit","permit":true},{"type":"test-permit","permit":false}])");

  // The first list has an unknown type between two good elements, the second an element with no
  // type at all. Both give ErrUnknownType, so a missing type counts as an unknown one.
  for (const char* bad : {R"([{"type":"test-permit"},{"type":"vwap"},{"type":"test-permit"}])",
                          R"([{"type":"test-permit"},{}])"}) {
    auto got = Tools::FromJSON(json::parse(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrUnknownType)) << bad;
    // The error names the failing element (and its "type" when it has one).
    const bool typed = std::string_view(bad).find("vwap") != std::string_view::npos;
    // For "vwap" the path is "1" then "type"; for the element without a type there is no member to
    // name, so it ends at "1".
    const std::vector<std::string> path =
        typed ? std::vector<std::string>{"1", "type"} : std::vector<std::string>{"1"};
    EXPECT_EQ(stratutil::MemberPath(got.error()), path) << bad;
    // A failed decode leaves the target as it was.
    EXPECT_TRUE(tools.UnmarshalJSON(json::parse(bad)).Is(ErrUnknownType));
    // Still the two tools decoded at the top: the good element at index 0 of the bad list did not
    // get in.
    EXPECT_EQ(tools.size(), 2u);
  }
  EXPECT_EQ(Tools::FromJSON(json::parse(R"({"type":"test-permit"})")).error().Text(),
            "invalid tools");
  // An empty array is a valid list and replaces the two tools; the false result means no error.
  EXPECT_FALSE(tools.UnmarshalJSON(json::parse("[]")));
  EXPECT_TRUE(tools.empty());
}

// The first tool refuses, so a run that stopped at the first refusal would leave one report and
// one path instead of three.
TEST(ToolsTest, EveryToolRunsAndPublishesBeforeTheNext) {
  Tools tools = Decode(R"([{"type":"test-permit","context_id":"a","permit":false},
                           {"type":"test-permit","context_id":"b","permit":true},
                           {"type":"test-permit","context_id":"c","permit":true}])");
  tooltest::FakeInput in;
  Tools::Verdict out = tools.Exec(in);
  EXPECT_FALSE(out.permit);
  EXPECT_EQ(Written(out.reports),
            R"([{"type":"test-permit","permit":false},{"type":"test-permit","permit":true},)"
            R"({"type":"test-permit","permit":true}])");
  std::vector<std::string> paths;
  for (const auto& [path, v] : in.published) paths.push_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"tools.a.permit", "tools.b.permit", "tools.c.permit"}));
  // A refusal is published as an ordinary false under "permit", unlike a failure, which is
  // published under "error".
  EXPECT_EQ(in.Published("tools.a.permit"), Value(false));

  // This kind's ExecHistorical forwards to Exec, so the same list gives three reports again.
  EXPECT_TRUE(tools.ExecHistorical(in).reports.size() == 3);
  // An empty list permits.
  tooltest::FakeInput empty_in;
  Tools::Verdict none = Tools().Exec(empty_in);
  EXPECT_TRUE(none.permit);
  EXPECT_TRUE(none.reports.empty());
}

// Each case runs one failing tool and follows its error to four places: the verdict, the report,
// the published data and crash reporting. A 400 keeps its own text and is not reported as a crash.
// A plain error, a thrown exception and a 500 all read "internal error", and their real text goes
// to crash reporting. A passed deadline reads "interrupted" and is not reported either.
TEST(RunFrameTest, FailuresBecomeErrorReports) {
  struct Case {
    const char* name;
    const char* doc;
    qv::Error candles_error;
    std::string want;
    std::vector<std::string> crash_texts;
    bool interrupted = false;
  };
  // Cases with "candles":3 fail inside the fetch, which returns candles_error. The others declare
  // no candles, so they never fetch and fail by their own member.
  const std::vector<Case> cases = {
      {"refusal",
       R"({"type":"test-permit","context_id":"t","refuse":"no such rule"})",
       {},
       "no such rule",
       {}},
      {"plain failure",
       R"({"type":"test-permit","context_id":"t","fail":"division"})",
       {},
       "internal error",
       {"division"}},
      {"thrown fault",
       R"({"type":"test-permit","context_id":"t","throw":"vector::at"})",
       {},
       "internal error",
       {"vector::at"}},
      {"interrupted fetch",
       R"({"type":"test-permit","context_id":"t","candles":3})",
       errutil::Wrap(ErrDeadlineExceeded, 504, "cannot fetch candles"),
       "interrupted",
       {},
       true},
      {"missing candles",
       R"({"type":"test-permit","context_id":"t","candles":3})",
       errutil::NewStatus(500, "not enough candles"),
       "internal error",
       {"not enough candles"}},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so texts of one case cannot show up in the next and the previous
    // client is back before another capture starts.
    tooltest::CrashCapture crashes;
    Tools tools = Decode((std::string("[") + c.doc + "]").c_str());
    tooltest::FakeInput in;
    in.candles_error = c.candles_error;
    // Declares the 3 candles. The fake looks at candles_error before it compares counts, so the
    // case's own error comes back and not ErrNotEnoughCandles.
    tools.PrepareExec(in);
    Tools::Verdict out = tools.Exec(in);
    EXPECT_FALSE(out.permit) << c.name;
    EXPECT_EQ(Written(out.reports), R"([{"type":"test-permit","error":")" + c.want + R"("}])")
        << c.name;
    EXPECT_EQ(out.reports.IsInterrupted(), c.interrupted) << c.name;
    // Only "error" is published.
    EXPECT_EQ(in.PublishedKeys("t"), std::vector<std::string>{"error"}) << c.name;
    EXPECT_EQ(in.Published("tools.t.error"), Value(c.want)) << c.name;
    EXPECT_EQ(crashes.Texts(), c.crash_texts) << c.name;
  }
}

// The three tools differ so that each list operation has one element that decides its result: the
// second for PrepareExec and Bind, the third for Validate.
TEST(ToolsTest, BindPrepareAndValidate) {
  Tools tools = Decode(R"([{"type":"test-permit","candles":7},
                           {"type":"test-permit","candles":30,"bind_err":true},
                           {"type":"test-permit","candles":5,"invalid":true}])");
  tooltest::FakeInput in;
  tools.PrepareExec(in);
  // The needs 7, 30 and 5 are not added up: the largest one serves every tool.
  EXPECT_EQ(in.candle_count, 30);

  tooltest::FakeBindInput bind;
  EXPECT_EQ(tools.Bind(bind).Text(), "error");

  // Only the element at index 2 is invalid, so its error stands alone, with the tool's own member
  // error nested in brackets.
  EXPECT_EQ(tools.Validate().Text(), "2: (permit: must be blank.).");
  // A null element is reported as missing under its index.
  Tools with_gap({tooltest::TestTool(true), nullptr});
  EXPECT_EQ(with_gap.Validate().Text(), "1: is required.");
  // As a field of a record, an empty list is blank and a full one is
  // validated element by element.
  EXPECT_EQ(validation::Validate(Tools(), validation::Required).Text(), "cannot be blank");
  EXPECT_EQ(validation::Validate(with_gap, validation::Required).Text(), "1: is required.");
}

// Reports of different kinds share one list, and an error report needs only its type and "error".
// The text "x" does not count as an interruption, while a report made from ErrCanceled does.
TEST(ReportsTest, ListRoundTrip) {
  const char* doc = R"([{"type":"test-permit","permit":true},{"type":"candle","error":"x"}])";
  auto reports = Reports::FromJSON(json::parse(doc));
  ASSERT_TRUE(reports.has_value());
  EXPECT_EQ(Written(*reports), doc);
  EXPECT_FALSE(reports->IsInterrupted());
  EXPECT_TRUE(Reports::FromJSON(json::parse(R"([{"type":"vwap"}])")).error().Is(ErrUnknownType));
  EXPECT_EQ(Reports::FromJSON(json::parse("{}")).error().Text(), "invalid reports");

  Reports interrupted({NewReportError("candle", ErrCanceled)});
  EXPECT_TRUE(interrupted.IsInterrupted());
}

}  // namespace
}  // namespace qv::tool
