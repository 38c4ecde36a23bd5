/*
 * Checks the "sequence" tool and, at the end, the "placeholder" tool through decoding, running,
 * reporting and validation. Test tools with fixed answers stand in for real ones, and the fake
 * input records published paths in order, which reveals which tools ran and when. Reports and
 * configurations are compared as exact JSON text, so the order of members matters too. Decoding
 * errors are also checked for the path to the member at fault.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::MustDecode;
using tooltest::Written;

// A sequence of test tools "t0", "t1", ... that permit as given.
std::string SequenceOf(const char* op, const char* mode, const std::vector<bool>& permits) {
  // The sequence has the context id "s" and each tool its index, so published paths such as
  // "tools.t1.permit" name the tool that ran.
  std::string doc = R"({"type":"sequence","context_id":"s","operator":")" + std::string(op) +
                    R"(","mode":")" + mode + R"(","tools":[)";
  for (std::size_t i = 0; i < permits.size(); ++i) {
    if (i > 0) doc += ",";
    doc += R"({"type":"test-permit","context_id":"t)" + std::to_string(i) + R"(","permit":)" +
           (permits[i] ? "true" : "false") + "}";
  }
  return doc + "]}";
}

TEST(SequenceTest, OperatorsAndModes) {
  struct Case {
    const char* op;
    const char* mode;
    std::vector<bool> permits;
    bool want;
    std::size_t ran;
  };
  // The last number is how many tools must run. "and" over true, false, true is settled by the
  // second tool: "partial-serial" stops after 2, "full-serial" runs all 3 for the same answer.
  // "or" stops at its first true. The last row shows that letter case and surrounding blanks in
  // the operator and the mode do not matter.
  const Case cases[] = {
      {"and", "partial-serial", {true, false, true}, false, 2},
      {"and", "full-serial", {true, false, true}, false, 3},
      {"and", "partial-serial", {false, true}, false, 1},
      {"and", "partial-serial", {true, true}, true, 2},
      {"and", "full-serial", {true, true}, true, 2},
      {"or", "partial-serial", {false, true, true}, true, 2},
      {"or", "partial-serial", {true, false}, true, 1},
      {"or", "full-serial", {true, false}, true, 2},
      {"or", "partial-serial", {false, false}, false, 2},
      {"OR", " Full-Serial ", {false, false, true}, true, 3},
  };
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(SequenceOf(c.op, c.mode, c.permits));
    // Both ways of running must give the same permit and run the same number of tools. A fresh
    // input each time keeps the published paths apart.
    for (bool historical : {false, true}) {
      tooltest::FakeInput in;
      ReportPtr r = historical ? t->ExecHistorical(in) : t->Exec(in);
      std::string label = std::string(c.op) + " " + c.mode + (historical ? " historical" : "");
      EXPECT_EQ(r->Permits(), c.want) << label;
      // Each tool that ran published before the sequence did.
      std::vector<std::string> want_paths;
      for (std::size_t i = 0; i < c.ran; ++i) {
        want_paths.push_back("tools.t" + std::to_string(i) + ".permit");
      }
      // The sequence can publish only once its result is known, so its path comes last.
      want_paths.push_back("tools.s.permit");
      std::vector<std::string> paths;
      for (const auto& [path, v] : in.published) paths.push_back(path);
      EXPECT_EQ(paths, want_paths) << label;
      EXPECT_EQ(in.Published("tools.s.permit"), Value(c.want)) << label;
      // Writing, reading and writing again must give the same text, also for reports cut short by
      // "partial-serial".
      auto back = ReportFromJSON(json::parse(Written(*r)));
      ASSERT_TRUE(back.has_value()) << label;
      EXPECT_EQ(Written(**back), Written(*r)) << label;
    }
  }
}

TEST(SequenceTest, ReportsAndFailures) {
  ToolPtr t = MustDecode(R"({"type":"sequence","operator":"or","mode":"partial-serial","tools":[
      {"type":"test-permit","refuse":"exchange needs to cool down"},
      {"type":"test-permit","permit":true}]})");
  tooltest::FakeInput in;
  ReportPtr r = t->Exec(in);
  EXPECT_TRUE(r->Permits());
  // The failed first tool counts as not permitting, so "or" goes on to the second. Its message
  // stays in the report although the sequence permits.
  EXPECT_EQ(Written(*r),
            R"({"type":"sequence","permit":true,"tools":[{"type":"test-permit",)"
            R"("error":"exchange needs to cool down"},{"type":"test-permit","permit":true}]})");

  // A tool cut short makes the sequence interrupted.
  tooltest::FakeInput cancelled;
  // The second tool asks for one candle, and fetching it now fails with the cancellation error.
  // "full-serial" makes sure that this tool is reached.
  cancelled.candles_error = ErrCanceled;
  ToolPtr inner = MustDecode(R"({"type":"sequence","operator":"and","mode":"full-serial","tools":[
      {"type":"test-permit","permit":true},{"type":"test-permit","candles":1}]})");
  inner->PrepareExec(cancelled);
  ReportPtr ir = inner->Exec(cancelled);
  EXPECT_FALSE(ir->Permits());
  EXPECT_TRUE(ir->IsInterrupted());
  // The first report also holds a failed tool, but an ordinary failure is not an interruption.
  EXPECT_FALSE(r->IsInterrupted());
}

TEST(SequenceTest, PassesPreparationAndBindingOnAndRoundTrips) {
  // A repeater and a curfew: both prepared, run in list order.
  const char* doc =
      R"({"type":"sequence","context_id":"s","description":"d","tools":[)"
      R"({"type":"repeater","context_id":"r","trigger":[{"type":"test-permit","candles":4,)"
      R"("permit":true}],"duration":"1m0s"},)"
      R"({"type":"curfew","context_id":"c","schedules":["* * * * * *"]}],)"
      R"("operator":"and","mode":"full-serial"})";
  ToolPtr t = MustDecode(doc);
  tooltest::FakeInput in;
  // Four closes match the four candles that the repeater's trigger asks for.
  in.candles = tooltest::Closes({1, 2, 3, 4});
  t->PrepareExec(in);
  // The request passes through two levels, from the trigger to the repeater to the sequence.
  EXPECT_EQ(in.candle_count, 4);
  EXPECT_TRUE(t->Exec(in)->Permits());
  std::vector<std::string> paths;
  for (const auto& [path, v] : in.published) paths.push_back(path);
  // The trigger has no context id, which leaves the empty part in "tools..permit". It publishes
  // before the repeater around it, and the curfew follows only after the repeater is done.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"tools..permit", "tools.r.permit", "tools.r.valid_until",
                                      "tools.r.triggered", "tools.c.permit", "tools.s.permit"}));
  nlohmann::ordered_json out;
  ASSERT_FALSE(t->MarshalJSON(out));
  std::string want = doc;
  // The erased text is exactly 12 characters long, including its comma, so what remains is valid
  // JSON.
  want.erase(want.find(R"("candles":4,)"), 12);  // the test kind does not write it back
  EXPECT_EQ(out.dump(), want);

  ToolPtr binds = MustDecode(R"({"type":"sequence","tools":[{"type":"test-permit"},
      {"type":"test-permit","bind_err":true},{"type":"curfew","bind_err":true}]})");
  tooltest::FakeBindInput bind;
  // The second tool's binding error comes back as the sequence's own, with its text unchanged.
  EXPECT_EQ(binds->Bind(bind).Text(), "error");
}

TEST(SequenceTest, Validation) {
  struct Case {
    std::string doc;
    const char* want;
  };
  // An empty text means valid. Several faults are joined in the order of the member names, so
  // "mode" comes before "operator" although it is checked later. A fault in a tool is named by its
  // index, here 1 for the second.
  const Case cases[] = {
      {SequenceOf("and", "full-serial", {true, true}), ""},
      {SequenceOf("and", "full-serial", {true}), "tools: the length must be no less than 2."},
      {R"({"type":"sequence","operator":"and","mode":"full-serial"})", "tools: cannot be blank."},
      {R"({"type":"sequence","tools":[{"type":"test-permit"},{"type":"test-permit"}]})",
       "mode: invalid sequence mode; operator: invalid sequence operator."},
      {R"({"type":"sequence","operator":"or","mode":"partial-serial",
           "tools":[{"type":"test-permit"},{"type":"test-permit","invalid":true}]})",
       "tools: (1: (permit: must be blank.).)."},
  };
  for (const Case& c : cases) {
    qv::Error err = MustDecode(c.doc)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }
  // An unknown operator or mode fails the decoding, unlike a missing one, which only Validate
  // reports. The error keeps both its identity and the name of the member.
  qv::Error op = FromJSON(json::parse(R"({"type":"sequence","operator":"xor"})")).error();
  EXPECT_TRUE(op.Is(stratutil::ErrInvalidSequenceOperator));
  EXPECT_EQ(stratutil::MemberPath(op), std::vector<std::string>{"operator"});
  qv::Error mode = FromJSON(json::parse(R"({"type":"sequence","mode":"serial"})")).error();
  EXPECT_TRUE(mode.Is(stratutil::ErrInvalidSequenceMode));
  EXPECT_EQ(stratutil::MemberPath(mode), std::vector<std::string>{"mode"});
  // A member of an inner tool is named from the sequence down.
  qv::Error inner = FromJSON(json::parse(R"({"type":"sequence","tools":[{"type":"test-permit"},)"
                                         R"({"type":"test-permit","permit":"yes"}]})"))
                        .error();
  // The text itself does not say where the fault is; the path does, with the list index as a
  // string.
  EXPECT_EQ(inner.Text(), "invalid permit");
  EXPECT_EQ(stratutil::MemberPath(inner), (std::vector<std::string>{"tools", "1", "permit"}));
}

TEST(PlaceholderTest, PermitsAsConfigured) {
  // The kind is written with a capital here and comes back in lower case below, so reading it
  // ignores case.
  ToolPtr t =
      MustDecode(R"({"type":"Placeholder","permit":true,"bind_err":true,"context_id":"p"})");
  tooltest::FakeBindInput bind;
  EXPECT_EQ(t->Bind(bind).Text(), "error");
  // A configured binding error is no fault of the configuration, so validation passes.
  EXPECT_FALSE(t->Validate());
  tooltest::FakeInput in;
  t->PrepareExec(in);
  EXPECT_EQ(in.candle_count, 0);
  EXPECT_TRUE(t->Exec(in)->Permits());
  EXPECT_TRUE(t->ExecHistorical(in)->Permits());
  // Nothing is published by either run, even though the tool has a context id.
  EXPECT_TRUE(in.published.empty());
  EXPECT_EQ(Written(*t->Exec(in)), R"({"type":"placeholder","permit":true})");
  nlohmann::ordered_json out;
  ASSERT_FALSE(t->MarshalJSON(out));
  // The context id "p" was read but is not written back, while the binding error is.
  EXPECT_EQ(out.dump(), R"({"type":"placeholder","bind_err":true,"permit":true})");

  // Without a permit the placeholder refuses, and the false is written out explicitly.
  ToolPtr refuses = MustDecode(R"({"type":"placeholder","description":"later"})");
  EXPECT_FALSE(refuses->Bind(bind));
  EXPECT_FALSE(refuses->Exec(in)->Permits());
  ASSERT_FALSE(refuses->MarshalJSON(out));
  EXPECT_EQ(out.dump(), R"({"type":"placeholder","description":"later","permit":false})");
}

}  // namespace
}  // namespace qv::tool
