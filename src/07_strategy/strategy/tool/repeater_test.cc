/*
 * Exercises the "repeater" tool from its JSON form, mostly with a test tool as its single trigger.
 * The tests decode a configuration, run it against a fake input whose clock, cache and published
 * values they can set and read, and compare the report with exact JSON text. The latch lives in
 * the input's cache, so the order of runs matters: an earlier run that permits decides whether a
 * later one runs the trigger at all. Further tests cover the report's round trip, preparation,
 * binding and validation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::MustDecode;
using tooltest::Written;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
Time At(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// The trigger permits whenever it runs, so the clock and the cache alone decide the outcome. The
// context ids "r" and "t" become the middle part of published paths such as "tools.r.triggered".
constexpr const char* kRepeater =
    R"({"type":"repeater","context_id":"r","duration":"5m",
        "trigger":[{"type":"test-permit","context_id":"t","permit":true}]})";

TEST(RepeaterTest, KeepsPermittingUntilTheLatchExpires) {
  ToolPtr t = MustDecode(kRepeater);
  tooltest::FakeInput in;
  struct Step {
    const char* at;
    bool triggered;  // the trigger ran (and permitted)
    const char* valid_until;
  };
  // One tool and one cache go through all steps, so their order counts. The run at 12:00 latches
  // until 12:00 + 5m = 12:05, which the next two steps reuse unchanged. At 12:06 the latch is
  // over, the trigger runs again and the new end is 12:06 + 5m = 12:11.
  const Step steps[] = {
      {"2024-05-01T12:00:00Z", true, "2024-05-01T12:05:00Z"},
      {"2024-05-01T12:03:00Z", false, "2024-05-01T12:05:00Z"},
      {"2024-05-01T12:05:00Z", false, "2024-05-01T12:05:00Z"},  // still valid, to the instant
      {"2024-05-01T12:06:00Z", true, "2024-05-01T12:11:00Z"},
  };
  for (const Step& s : steps) {
    in.exec_time = At(s.at);
    // Without this, keys published by earlier steps would still be there and the count for "t"
    // could not tell whether the trigger ran in this step.
    in.published.clear();
    ReportPtr r = t->Exec(in);
    EXPECT_TRUE(r->Permits()) << s.at;
    // The trigger publishes one key when it runs, so zero keys prove that the latch answered in
    // its place.
    EXPECT_EQ(in.PublishedKeys("t").size(), s.triggered ? 1u : 0u) << s.at;
    EXPECT_EQ(in.PublishedKeys("r"),
              (std::vector<std::string>{"permit", "valid_until", "triggered"}));
    EXPECT_EQ(in.Published("tools.r.triggered"), Value(s.triggered)) << s.at;
    EXPECT_EQ(in.Published("tools.r.valid_until"), Value(At(s.valid_until))) << s.at;
    // A run answered by the latch has no trigger report to show, so the member is left out rather
    // than written as an empty list.
    std::string trigger = s.triggered ? R"("trigger":[{"type":"test-permit","permit":true}],)" : "";
    EXPECT_EQ(Written(*r), R"({"type":"repeater","permit":true,)" + trigger + R"("valid_until":")" +
                               s.valid_until + R"("})");
  }
  // Back-test frames run the trigger historically and share the latch.
  in.exec_time = At("2024-05-01T12:08:00Z");
  // 12:08 lies before the 12:11 stored by the last live step, so the historical run finds that
  // latch. The last step published true, so the false below can only come from this run.
  EXPECT_TRUE(t->ExecHistorical(in)->Permits());
  EXPECT_EQ(in.Published("tools.r.triggered"), Value(false));
}

TEST(RepeaterTest, TheLatchIsKeptPerSymbol) {
  ToolPtr t = MustDecode(kRepeater);
  tooltest::FakeInput btc;
  btc.exec_time = At("2024-05-01T12:00:00Z");
  ASSERT_TRUE(t->Exec(btc)->Permits());
  ASSERT_EQ(btc.Published("tools.r.triggered"), Value(true));

  // The strategy's cache is shared by its symbols: ETH sees what BTC stored,
  // yet its own trigger must run.
  tooltest::FakeInput eth(asset::Symbol("ETH", "USDT"));
  // ETH starts with BTC's latch until 12:05 in its cache. Were the entry keyed by the tool alone,
  // the run at 12:01 would reuse it and publish triggered as false.
  eth.cache = btc.cache;
  eth.exec_time = At("2024-05-01T12:01:00Z");
  ReportPtr r = t->Exec(eth);
  EXPECT_TRUE(r->Permits());
  EXPECT_EQ(eth.Published("tools.r.triggered"), Value(true));
  EXPECT_EQ(eth.Published("tools.r.valid_until"), Value(At("2024-05-01T12:06:00Z")));
  // One entry for each symbol: ETH's latch was added beside BTC's and did not replace it.
  EXPECT_EQ(eth.cache.size(), 2u);

  // 12:02 is within BTC's own latch until 12:05, so BTC's trigger stays idle.
  btc.exec_time = At("2024-05-01T12:02:00Z");
  t->Exec(btc);
  EXPECT_EQ(btc.Published("tools.r.triggered"), Value(false));

  // A new decoding has a new id, so it does not inherit the latch.
  ToolPtr again = MustDecode(kRepeater);
  again->Exec(btc);
  EXPECT_EQ(btc.Published("tools.r.triggered"), Value(true));
}

TEST(RepeaterTest, ARefusingOrFailingTriggerStoresNothing) {
  // The first trigger merely does not permit, the second fails with a message. Both must leave the
  // cache empty, or a refusal would be repeated for the whole duration.
  for (const char* trigger : {R"({"type":"test-permit","permit":false})",
                              R"({"type":"test-permit","refuse":"no luck"})"}) {
    ToolPtr t = MustDecode(std::string(R"({"type":"repeater","context_id":"r","duration":"1m",)") +
                           R"("trigger":[)" + trigger + "]}");
    tooltest::FakeInput in;
    ReportPtr r = t->Exec(in);
    EXPECT_FALSE(r->Permits()) << trigger;
    EXPECT_TRUE(in.cache.empty()) << trigger;
    EXPECT_EQ(in.Published("tools.r.valid_until"), Value(Time())) << trigger;
    EXPECT_EQ(in.Published("tools.r.triggered"), Value(false)) << trigger;
    // A failing trigger counts as a refusal: the repeater publishes no error of its own.
    EXPECT_FALSE(in.Published("tools.r.error").has_value()) << trigger;
  }
  // A cached value of another kind counts as the zero time.
  ToolPtr t = MustDecode(kRepeater);
  tooltest::FakeInput in;
  t->Exec(in);
  // The keys stay and only the kind of the values changes, so the next run finds its entry but
  // cannot read a time from it. It must run the trigger again instead of failing.
  for (auto& [key, value] : in.cache) value = std::string("garbage");
  in.published.clear();
  EXPECT_TRUE(t->Exec(in)->Permits());
  EXPECT_EQ(in.Published("tools.r.triggered"), Value(true));
}

TEST(RepeaterTest, ReportJSONRoundTrips) {
  // The three reports are a run that triggered, a failed trigger with the zero time, and an answer
  // from the latch without a trigger. The last also checks that half a second survives the round
  // trip.
  for (const char* doc :
       {R"({"type":"repeater","permit":true,"trigger":[{"type":"test-permit","permit":true}],)"
        R"("valid_until":"2024-05-01T12:05:00Z"})",
        R"({"type":"repeater","permit":false,"trigger":[{"type":"test-permit","error":"boom"}],)"
        R"("valid_until":"0001-01-01T00:00:00Z"})",
        R"({"type":"repeater","permit":true,"valid_until":"2024-05-01T12:05:00.5Z"})"}) {
    auto r = ReportFromJSON(json::parse(doc));
    ASSERT_TRUE(r.has_value()) << doc << ": " << r.error().Text();
    EXPECT_EQ(Written(**r), doc);
  }
  // The trigger of a report must be a list, so an object is refused.
  EXPECT_FALSE(ReportFromJSON(json::parse(R"({"type":"repeater","trigger":{}})")).has_value());
}

TEST(RepeaterTest, PassesBindingAndCandleNeedsOnAndRoundTrips) {
  ToolPtr t = MustDecode(R"({"type":"repeater","duration":"90s","description":"d",
                         "trigger":[{"type":"test-permit","candles":3,"bind_err":true}]})");
  tooltest::FakeInput in;
  t->PrepareExec(in);
  // The count of 3 is asked for by the trigger, not by the repeater itself.
  EXPECT_EQ(in.candle_count, 3);
  tooltest::FakeBindInput bind;
  EXPECT_EQ(t->Bind(bind).Text(), "error");
  nlohmann::ordered_json out;
  ASSERT_FALSE(t->MarshalJSON(out));
  // The duration comes back in normal form, 90s as 1m30s. The test tool writes its default permit
  // but not its candles.
  EXPECT_EQ(out.dump(), R"({"type":"repeater","description":"d","trigger":[{"type":"test-permit",)"
                        R"("bind_err":true,"permit":false}],"duration":"1m30s"})");
}

TEST(RepeaterTest, Validation) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // An empty text means that the configuration is valid. A zero duration counts as blank, while a
  // negative one is present but below the minimum, hence the two different messages.
  const Case cases[] = {
      {R"({"type":"repeater","duration":"1s","trigger":[{"type":"test-permit"}]})", ""},
      {R"({"type":"repeater","duration":"1s"})", "trigger: cannot be blank."},
      {R"({"type":"repeater","duration":"1s",
           "trigger":[{"type":"test-permit"},{"type":"test-permit"}]})",
       "trigger: the length must be exactly 1."},
      {R"({"type":"repeater","duration":"1s","trigger":[{"type":"test-permit","invalid":true}]})",
       "trigger: (0: (permit: must be blank.).)."},
      {R"({"type":"repeater","duration":"0s","trigger":[{"type":"test-permit"}]})",
       "duration: cannot be blank."},
      {R"({"type":"repeater","duration":"-1s","trigger":[{"type":"test-permit"}]})",
       "duration: must be no less than 1."},
  };
  for (const Case& c : cases) {
    // Each of these documents must decode: the faults are found by Validate alone. A duration that
    // cannot be parsed, as in the last check, already fails the decoding.
    qv::Error err = MustDecode(c.doc)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }
  EXPECT_FALSE(FromJSON(json::parse(R"({"type":"repeater","duration":"soon"})")).has_value());
}

}  // namespace
}  // namespace qv::tool
