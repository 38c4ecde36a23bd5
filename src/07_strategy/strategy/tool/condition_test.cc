/*
 * Drives conditions from JSON text through every stage a tool puts them through: decoding,
 * validating against a kind's limits, declaring the candles needed, evaluating against market
 * data, reporting and publishing. Most tests walk a table, building each condition with Parse and
 * comparing the error text or written JSON as a plain string. Fake inputs stand in for the
 * exchange and count what is asked of them. Evaluation keeps one order: PrepareExec states the
 * candle need before Eval reads the candles, and the report is written or published afterwards.
 */
#include "07_strategy/strategy/tool/condition.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "02_util/validation/validation.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;

Decimal D(const char* text) { return Decimal::MustParse(text); }

// A document that fails to decode marks the test as failed but yields a default Condition, so a
// table loop goes on to its next row. The error is read only inside the failure message, which
// gtest builds only when the check fails.
Condition Parse(const std::string& doc) {
  auto c = Condition::FromJSON(json::parse(doc));
  EXPECT_TRUE(c.has_value()) << doc << ": " << c.error().Text();
  return c ? *c : Condition();
}

// Folds a marshalling failure into the returned string, so one comparison covers both outcomes.
// ordered_json keeps keys in the order they were inserted, which makes the expected strings pin
// the key order too.
std::string Written(const Condition& c) {
  nlohmann::ordered_json j;
  qv::Error err = c.MarshalJSON(j);
  return err ? "error: " + err.Text() : j.dump();
}

// Keywords are matched whole, after blanks at both ends and letter case are set aside: "
// greater-than\t" is read, while "greater" alone is not. Text that names no operator gives kUnset
// instead of an error, so refusing it is left to validation.
TEST(ConditionOperatorTest, KeywordsAndComparison) {
  struct Case {
    const char* text;
    ConditionOperator want;
  };
  for (const Case& c :
       std::vector<Case>{{"==", ConditionOperator::kEqual},
                         {" EQ ", ConditionOperator::kEqual},
                         {">", ConditionOperator::kGreaterThan},
                         {"GT", ConditionOperator::kGreaterThan},
                         {"  greater-than\t", ConditionOperator::kGreaterThan},
                         {"ge", ConditionOperator::kGreaterThanOrEqual},
                         {"<", ConditionOperator::kLessThan},
                         {"Less-Than-Or-Equal", ConditionOperator::kLessThanOrEqual},
                         {"!=", ConditionOperator::kNotEqual},
                         {"ne", ConditionOperator::kNotEqual},
                         {"=>", ConditionOperator::kUnset},
                         {"greater", ConditionOperator::kUnset},
                         {"", ConditionOperator::kUnset}}) {
    EXPECT_EQ(ParseConditionOperator(c.text), c.want) << c.text;
  }
  // Writing uses the long keyword whichever alias was read, and kUnset becomes an empty string.
  EXPECT_EQ(ConditionOperatorText(ConditionOperator::kGreaterThan), "greater-than");
  EXPECT_EQ(ConditionOperatorText(ConditionOperator::kUnset), "");

  // Each operator against a target below, equal to (written differently)
  // and above the value 1.5.
  struct Row {
    ConditionOperator op;
    bool below, equal, above;  // results for targets 1.4, 1.50, 1.6
  };
  // The value stands on the left of the operator and the target on the right: kGreaterThan holds
  // for 1.5 against 1.4 and fails against 1.6. kUnset holds for no target, so a condition without
  // an operator can't come out true.
  for (const Row& r : std::vector<Row>{{ConditionOperator::kEqual, false, true, false},
                                       {ConditionOperator::kGreaterThan, true, false, false},
                                       {ConditionOperator::kGreaterThanOrEqual, true, true, false},
                                       {ConditionOperator::kLessThan, false, false, true},
                                       {ConditionOperator::kLessThanOrEqual, false, true, true},
                                       {ConditionOperator::kNotEqual, true, false, true},
                                       {ConditionOperator::kUnset, false, false, false}}) {
    const auto op = static_cast<int>(r.op);
    EXPECT_EQ(Compare(r.op, D("1.5"), D("1.4")), r.below) << op;
    // 1.5 and 1.50 must count as the same number, so the comparison goes by value and not by the
    // digits as written.
    EXPECT_EQ(Compare(r.op, D("1.5"), D("1.50")), r.equal) << op;
    EXPECT_EQ(Compare(r.op, D("1.5"), D("1.6")), r.above) << op;
  }
}

// Written JSON is a normal form, not a copy of what was read. A target given as "100.50" or as the
// number 7 comes out as the string "100.5" or "7", aliases become long keywords, and an absent
// change or multiply is written as "0" or false. Member names are read in any letter case, but the
// type's value is not: "Constant" is unknown and its target is left out of the output.
TEST(ConditionJSONTest, ReadAndWrite) {
  struct Case {
    const char* doc;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"constant","operator":">","target":"100.50"})",
            R"({"operator":"greater-than","target":"100.5","type":"constant"})"},
           {R"({"type":"constant","operator":"lt","target":7})",
            R"({"operator":"less-than","target":"7","type":"constant"})"},
           {R"({"type":"candle","operator":"ge","field":"close","offset":2,"multiply":true,)"
            R"("change":"1.01"})",
            R"({"change":"1.01","field":"close","multiply":true,"offset":2,)"
            R"("operator":"greater-than-or-equal","type":"candle"})"},
           {R"({"Type":"ticker","OPERATOR":"==","Field":"bid"})",
            R"({"change":"0","field":"bid","multiply":false,"operator":"equal","type":"ticker"})"},
           // Unknown types and operators decode; validation refuses them.
           {R"({"type":"Constant","operator":"=>","target":"1"})",
            R"({"operator":"","type":"Constant"})"},
           {R"({})", R"({"operator":"","type":""})"},
       }) {
    EXPECT_EQ(Written(Parse(c.doc)), c.written) << c.doc;
  }
  // A candle condition without a field decodes, since Parse reports no failure here, and it is the
  // writing that refuses it.
  EXPECT_EQ(Written(Parse(R"({"type":"candle","operator":"eq"})")), "error: invalid candle field");

  struct Bad {
    const char* doc;
    std::string want;
  };
  // Each message names the member that could not be read. Several rows have no operator and still
  // fail on another member, which shows that a missing operator is no decoding error.
  for (const Bad& b : std::vector<Bad>{
           {R"({"type":"constant","target":"abc"})", "invalid target"},
           {R"({"type":"constant","target":true})", "invalid target"},
           {R"({"type":"candle","offset":1.5})", "invalid offset"},
           {R"({"type":"candle","field":"closing"})", "invalid candle field"},
           {R"({"type":"ticker","field":"close"})", "invalid ticker field"},
           {R"({"type":"ticker","multiply":"yes"})", "invalid multiply"},
           {R"({"type":1})", "invalid type"},
           {R"({"type":"constant","operator":2})", "invalid operator"},
           {R"([])", "invalid condition"},
       }) {
    auto got = Condition::FromJSON(json::parse(b.doc));
    // Stops the test if decoding succeeded, because the next lines read error(), which a
    // successful result doesn't hold.
    ASSERT_FALSE(got.has_value()) << b.doc;
    EXPECT_EQ(got.error().Text(), b.want) << b.doc;
    // Decoding errors carry status 400, so a bad document is reported as the caller's mistake.
    EXPECT_EQ(errutil::Code(got.error()), 400) << b.doc;
  }
}

// A record holding a condition, as a tool does.
struct Holder {
  // The declaration gives this member the name "condition", and that name, not "cond", prefixes
  // the nested error checked at the end of the validation test.
  Condition cond;
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Cond", "condition", &Holder::cond));
};

// Which targets a condition may use depends on the kind of tool that holds it. The same constant
// -1 is refused for kPosition and kAroon, whose targets start at 0, while kROC admits -250. When
// several members are wrong the messages are joined by "; " in alphabetical order of the member
// names.
TEST(ConditionValidationTest, LimitsOfTheKinds) {
  struct Case {
    std::string_view kind;
    const char* doc;
    std::string want;  // "" passes
  };
  // Both ends of a range are admitted: 0 passes for kPosition and 100 for kRSI, while 100.5 does
  // not. A change of -1 passes when it is added to the market price but is refused once multiply
  // makes it a factor. The ticker field percent_change is admitted for kTicker and refused for
  // kSMA.
  const std::vector<Case> cases = {
      {kind::kPosition, R"({"type":"constant","operator":"gt","target":"-1"})",
       "target: must be no less than 0."},
      {kind::kPosition, R"({"type":"constant","operator":"gt","target":"-0.5"})",
       "target: must be no less than 0."},
      {kind::kPosition, R"({"type":"constant","operator":"gt","target":"0"})", ""},
      {kind::kRSI, R"({"type":"constant","operator":"gt","target":"100"})", ""},
      {kind::kRSI, R"({"type":"constant","operator":"gt","target":"100.5"})",
       "target: must be no greater than 100."},
      {kind::kAroon, R"({"type":"constant","operator":"gt","target":"-1"})",
       "target: must be no less than 0."},
      {kind::kROC, R"({"type":"constant","operator":"gt","target":"-250"})", ""},
      {kind::kMACD, R"({"type":"constant","operator":"gt","target":"1e9"})", ""},
      {kind::kSMA, R"({"type":"Constant","operator":"gt","target":"1"})",
       "type: must be a valid value."},
      {kind::kSMA, R"({"type":"constant","operator":"=>","target":"1"})",
       "operator: cannot be blank."},
      {kind::kSMA, R"({"operator":"gt"})", "type: cannot be blank."},
      {kind::kSMA,
       R"({"type":"candle","operator":"gt","field":"close","multiply":true,)"
       R"("change":"-1"})",
       "change: must be no less than 0."},
      {kind::kSMA, R"({"type":"candle","operator":"gt","field":"close","change":"-1"})", ""},
      {kind::kSMA, R"({"type":"candle","operator":"gt","field":"typical-price","offset":7})", ""},
      // A negative offset cannot be read from the candles: refused.
      {kind::kSMA, R"({"type":"candle","operator":"gt","field":"close","offset":-1})",
       "offset: must be no less than 0."},
      {kind::kSMA, R"({"type":"ticker","operator":"gt","field":"change"})",
       "field: must be a valid value."},
      {kind::kSMA, R"({"type":"ticker","operator":"gt","field":"percent_change"})",
       "field: must be a valid value."},
      {kind::kTicker, R"({"type":"ticker","operator":"gt","field":"percent_change"})", ""},
      {kind::kSMA, R"({"type":"ticker","operator":"gt"})", "field: cannot be blank."},
      // No field of a market target is admitted, so the type is refused too.
      {kind::kStoch, R"({"type":"ticker","operator":"gt","field":"bid","multiply":true})",
       "field: must be a valid value; multiply: must be blank; type: must be a valid value."},
      {kind::kStoch, R"({"type":"candle","operator":"gt","field":"close"})",
       "field: must be a valid value; type: must be a valid value."},
      {kind::kRSI, R"({"type":"candle","operator":"gt","field":"close"})",
       "field: must be a valid value; type: must be a valid value."},
      {kind::kTelegramMatcher, R"({"type":"ticker","operator":"gt","field":"bid"})",
       "field: must be a valid value; type: must be a valid value."},
      {kind::kOrderMatcher, R"({"type":"constant","operator":"ge","target":"2"})", ""},
  };
  for (const Case& c : cases) {
    const ConditionTargetLimits* limits = ConditionLimitsOf(c.kind);
    // The limits are dereferenced just below, so a kind without any must end the test here.
    ASSERT_NE(limits, nullptr) << c.kind;
    qv::Error err = Parse(c.doc).Validate(*limits);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.kind << " " << c.doc;
  }
  // Kinds that have no condition limits give a null pointer, as does a name that is no kind at
  // all, so a caller has to check the pointer unless it knows the kind.
  for (std::string_view k : {kind::kCurfew, kind::kCustom, kind::kRepeater, kind::kSequence,
                             kind::kPlaceholder, std::string_view("vwap")}) {
    EXPECT_EQ(ConditionLimitsOf(k), nullptr) << k;
  }
  // The order matcher's filter admits market targets.
  EXPECT_FALSE(Parse(R"({"type":"ticker","operator":"gt","field":"bid"})")
                   .Validate(OrderMatcherFilterLimits()));

  // Through the rule a tool puts on its field, the errors nest under it.
  Holder h{Parse(R"({"type":"constant","operator":"gt","target":"-1"})")};
  // The field is handed over by address from the same object that is validated, which ties the
  // rule to its declaration in Holder::kFields.
  qv::Error err = validation::ValidateStruct(
      &h, validation::Field(&h.cond, ConditionRule(*ConditionLimitsOf(kind::kRSI))));
  EXPECT_EQ(err.Text(), "condition: (target: must be no less than 0.).");
  // Used on a value that is no condition, the rule returns an error of its own instead of a
  // message about limits.
  EXPECT_EQ(validation::Validate(5, ConditionRule(*ConditionLimitsOf(kind::kRSI))),
            ErrInvalidConditionType);
}

// The bounds are inclusive and compared without rounding: 100 passes and 100.0000001 is refused.
TEST(NullDecimalRangeTest, Bounds) {
  const NullDecimalRange percent = NullDecimalRange::New("0", "100");
  struct Case {
    const char* value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"0", ""},
                                         {"100", ""},
                                         {"100.0000001", "must be no greater than 100"},
                                         {"-0.0000001", "must be no less than 0"}}) {
    qv::Error err = percent.ValidateInput(validation::ToValue(D(c.value)));
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.value;
  }
  // A bound of "inf" lifts the limit on its side, for the minimum as well: -1e30 passes here. A
  // default range likewise has no bounds, yet it still refuses a value that is not a decimal.
  EXPECT_FALSE(NullDecimalRange::New("inf", "inf").ValidateInput(validation::ToValue(D("-1e30"))));
  EXPECT_FALSE(NullDecimalRange{}.ValidateInput(validation::ToValue(D("-5"))));
  EXPECT_EQ(NullDecimalRange{}.ValidateInput(validation::ToValue(5)), ErrInvalidDecimalType);
}

// A target is the market price with the change added, or multiplied by it when multiply is set.
// The first row gives 99.5 + 1 = 100.5, and 99.5 is less than that, so it holds. The second gives
// 100 * 2 = 200, and 200 is not greater than 200, so it fails.
TEST(ConditionEvalTest, Targets) {
  // Closes 10, 11, 12, 13, 14 (newest last).
  struct Case {
    const char* name;
    const char* doc;
    const char* value;
    bool result;
    // The "value" in a report is the market price before the change, not the number passed to
    // Eval: the second row evaluates 200 but reports the bid of 100. A constant has no market
    // price, so its report leaves out both value and target.
    std::string report;             // the condition report's JSON
    std::vector<std::string> keys;  // what it publishes
    // A candle at offset n needs n + 1 candles, because offset 0 is the newest one: offset 2 over
    // five closes picks 12 and declares 3. Ticker and constant conditions declare 0.
    int64_t declared;               // its candle need
  };
  const std::vector<Case> cases = {
      {"ticker plus change",
       R"({"type":"ticker","operator":"less-than","field":"last","change":"1"})",
       "99.5",
       true,
       R"({"result":true,"target":"100.5","type":"ticker","value":"99.5"})",
       {"condition.value=99.5", "condition.target=100.5", "condition.result=true"},
       0},
      {"ticker times change",
       R"({"type":"ticker","operator":"gt","field":"bid","multiply":true,"change":"2"})",
       "200",
       false,
       R"({"result":false,"target":"200","type":"ticker","value":"100"})",
       {"condition.value=100", "condition.target=200", "condition.result=false"},
       0},
      {"third newest candle",
       R"({"type":"candle","operator":"eq","field":"close","offset":2})",
       "12",
       true,
       R"({"result":true,"target":"12","type":"candle","value":"12"})",
       {"condition.value=12", "condition.target=12", "condition.result=true"},
       3},
      {"newest candle minus one",
       R"({"type":"candle","operator":"eq","field":"close","change":"-1"})",
       "13",
       true,
       R"({"result":true,"target":"13","type":"candle","value":"14"})",
       {"condition.value=14", "condition.target=13", "condition.result=true"},
       1},
      {"constant",
       R"({"type":"constant","operator":"eq","target":"1.5"})",
       "1.50",
       true,
       R"({"result":true,"type":"constant"})",
       {"condition.result=true"},
       0},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so a candle count declared by one condition can't carry over into
    // the next check.
    tooltest::FakeInput in;
    in.candles = tooltest::Closes({10, 11, 12, 13, 14});
    chartutil::Ticker t;
    t.Last = D("99.5");
    t.Bid = D("100");
    in.ticker = t;
    Condition cond = Parse(c.doc);
    // Has to run before the count is checked, as this call is what records the need on the input.
    cond.PrepareExec(in);
    EXPECT_EQ(in.candle_count, c.declared) << c.name;
    // Replaces the declared count with the five closes held above, so each row is evaluated under
    // the same count.
    in.candle_count = 5;
    auto report = cond.Eval(in, D(c.value));
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().Text();
    EXPECT_EQ(report->Result, c.result) << c.name;
    nlohmann::ordered_json j;
    report->MarshalJSON(j);
    EXPECT_EQ(j.dump(), c.report) << c.name;

    std::vector<std::string> keys;
    // With an empty prefix the keys start with "condition."; the hidden-result test below passes
    // "filter" and gets "filter." in its place. The order of publishing is value, target, result.
    report->UpdateContext(stratutil::ContextConfig{stratutil::ContextID::Unchecked("t1")}, "",
                          [&keys](const stratutil::ContextID& id, std::string_view k, Value v) {
                            EXPECT_EQ(id.String(), "t1");
                            keys.push_back(std::string(k) + "=" + stratutil::FormatValue(v));
                          });
    EXPECT_EQ(keys, c.keys) << c.name;

    // Written reports read back the same.
    auto back = ConditionReport::FromJSON(json::parse(j.dump()));
    ASSERT_TRUE(back.has_value()) << c.name;
    nlohmann::ordered_json again;
    back->MarshalJSON(again);
    EXPECT_EQ(again.dump(), c.report) << c.name;
  }
}

// The largest offset validates; asking for it must saturate, not wrap.
TEST(ConditionEvalTest, AHugeCandleOffsetAsksForTooManyCandles) {
  // The offset is the largest int64_t, so the usual offset + 1 would overflow.
  Condition cond =
      Parse(R"({"type":"candle","operator":"gt","field":"close","offset":9223372036854775807})");
  // Validation lets this offset through, so PrepareExec and Eval have to cope with it themselves.
  EXPECT_FALSE(cond.Validate(*ConditionLimitsOf(kind::kSMA)));
  tooltest::FakeInput in;
  in.candles = tooltest::Closes({10, 11, 12});
  cond.PrepareExec(in);
  EXPECT_EQ(in.candle_count, std::numeric_limits<int64_t>::max());
  // With three candles at hand, Eval must return ErrNotEnoughCandles and not index past the
  // series.
  in.candle_count = 3;
  auto report = cond.Eval(in, D("1"));
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().Is(ErrNotEnoughCandles));
}

TEST(ConditionEvalTest, FailuresHiddenResultAndBinding) {
  tooltest::FakeInput in;
  // The ticker slot holds either a ticker or an error. Eval hands a failed fetch on with its text
  // unchanged, and the candle error further down takes the same path.
  in.ticker = Fail(errutil::NewStatus(429, "exchange needs to cool down"));
  Condition ticker = Parse(R"({"type":"ticker","operator":"gt","field":"ask"})");
  EXPECT_EQ(ticker.Eval(in, D("1")).error().Text(), "exchange needs to cool down");
  in.candles_error = qv::NewError("fetch failed");
  Condition candle = Parse(R"({"type":"candle","operator":"gt","field":"open"})");
  EXPECT_EQ(candle.Eval(in, D("1")).error().Text(), "fetch failed");

  ConditionReport hidden;
  // The second member is the market value and the third the target, as the JSON below shows:
  // "value" is 1 and "target" is 2.
  hidden.target = ConditionTargetReport{true, D("1"), D("2")};
  hidden.Type = "ticker";
  hidden.Result = true;
  // Keeps the result out of both the JSON and the published keys, although Result itself is set;
  // value and target still appear.
  hidden.hide_result = true;
  nlohmann::ordered_json j;
  hidden.MarshalJSON(j);
  EXPECT_EQ(j.dump(), R"({"target":"2","type":"ticker","value":"1"})");
  std::vector<std::string> keys;
  hidden.UpdateContext({}, "filter",
                       [&keys](const stratutil::ContextID&, std::string_view k, Value) {
                         keys.push_back(std::string(k));
                       });
  EXPECT_EQ(keys, (std::vector<std::string>{"filter.value", "filter.target"}));

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(candle.Bind(bind));
  EXPECT_FALSE(ticker.Bind(bind));
  // A constant needs no market data and so adds no subscription. It has neither operator nor
  // target here, so binding does not depend on a valid condition.
  EXPECT_FALSE(Parse(R"({"type":"constant"})").Bind(bind));
  EXPECT_EQ(bind.subscriptions, (std::set<std::string>{"candle", "ticker"}));

  // An unknown report type has no target report.
  auto other = ConditionReport::FromJSON(json::parse(R"({"type":"x","result":true})"));
  // An unknown type is no reading error for a report, just as for a condition.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->target.has_value());
}

// The repeater wraps another input and keeps the first ticker and the first candle series it
// fetches, so conditions evaluated many times in one run ask the market once for each.
TEST(ConditionInputRepeaterTest, AsksTheMarketOnce) {
  tooltest::FakeInput in;
  in.candles = tooltest::Closes({1, 2, 3});
  in.candle_count = 3;
  ConditionInputRepeater repeat(in);
  Condition filter = Parse(R"({"type":"ticker","operator":"gt","field":"bid"})");
  // Offset 1 asks for two candles, and that first request settles the size of the series the
  // repeater keeps. The close it picks from 1, 2, 3 is 2.
  Condition by_candle = Parse(R"({"type":"candle","operator":"gt","field":"close","offset":1})");
  for (int order = 0; order < 10; ++order) {
    ASSERT_TRUE(filter.Eval(repeat, D("1")).has_value());
    auto r = by_candle.Eval(repeat, D("1"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->target->Value, D("2"));
  }
  // Ten rounds of both conditions leave each counter of the wrapped input at 1.
  EXPECT_EQ(in.ticker_calls, 1);
  EXPECT_EQ(in.candle_calls, 1);
  // Later calls get the first answer whatever count they give.
  EXPECT_EQ(repeat.Candles(1)->size(), 2u);
  // Everything else passes through.
  EXPECT_EQ(repeat.Symbol().String(), "BTC_USDT");
  // Written through the repeater, the key lands in the wrapped input under "tools.", the context
  // ID and the key name.
  repeat.SetContextData(stratutil::ContextID::Unchecked("om"), "permit", true);
  EXPECT_EQ(in.Published("tools.om.permit"), Value(true));
}

}  // namespace
}  // namespace qv::tool
