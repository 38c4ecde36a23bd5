// The market and account readers: "candle", "ticker", "position" and
// "order-matcher".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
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

// For literals in the tests only, where a text that does not parse is a mistake in the test.
Decimal D(const char* text) { return Decimal::MustParse(text); }

using tooltest::MustDecode;
using tooltest::Refusal;
using tooltest::Written;

// Stands for any failed market request. The reports below show its text alone, without the status
// 429.
const qv::Error kCoolDown = errutil::NewStatus(429, "exchange needs to cool down");

TEST(MarketToolJSONTest, ReadAndWrite) {
  // The document uses the short operator "gt", while the written form spells it "greater-than" and
  // puts the keys in a different order. Comparing against gt_written therefore checks the
  // normalized form, not an echo of the input.
  const std::string gt = R"({"type":"constant","operator":"gt","target":"1"})";
  const std::string gt_written = R"({"operator":"greater-than","target":"1","type":"constant"})";
  struct Case {
    std::string doc;
    std::string written;
  };
  // The first case shows that the type is trimmed and lowercased and that "Offset" and "FIELD" are
  // found whatever their case. The order matcher cases show durations rewritten in full, so "90m"
  // comes out as "1h30m0s" and "24h" as "24h0m0s". The bare documents show which members are
  // written even when they were never given.
  const std::vector<Case> cases = {
      {R"({"type":" Candle ","context_id":"c1","Offset":1,"FIELD":"close","condition":)" + gt + "}",
       R"({"type":"candle","context_id":"c1","offset":1,"field":"close","condition":)" +
           gt_written + "}"},
      {R"({"type":"ticker","description":"spread","field":"percent_change","condition":)" + gt +
           "}",
       R"({"type":"ticker","description":"spread","field":"percent_change","condition":)" +
           gt_written + "}"},
      {R"({"type":"position","quote_asset":true,"condition":)" + gt + "}",
       R"({"type":"position","quote_asset":true,"condition":)" + gt_written + "}"},
      {R"({"type":"position"})",
       R"({"type":"position","quote_asset":false,"condition":{"operator":"","type":""}})"},
      // The order matcher writes its "type" last.
      {R"({"type":"order-matcher","context_id":"om","side":" BUY ","status":"filled",)"
       R"("field":"price","limit":10,"start_time_delta":"24h","end_time_delta":"90m",)"
       R"("filter":)" +
           gt + R"(,"condition":)" + gt + "}",
       R"({"context_id":"om","side":"buy","status":"filled","field":"price","limit":10,)"
       R"("start_time_delta":"24h0m0s","end_time_delta":"1h30m0s","filter":)" +
           gt_written + R"(,"condition":)" + gt_written + R"(,"type":"order-matcher"})"},
      {R"({"type":"order-matcher"})",
       R"({"side":"","status":"","field":"","limit":0,"start_time_delta":"0s",)"
       R"("end_time_delta":"0s","filter":{"operator":"","type":""},)"
       R"("condition":{"operator":"","type":""},"type":"order-matcher"})"},
  };
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Written(*t), c.written) << c.doc;
    // Reading the written form and writing it again must change nothing, so a stored tool does not
    // drift each time it is loaded and saved.
    ToolPtr again = MustDecode(c.written);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Written(*again), c.written);
  }
  // Without a field these two kinds still decode, and it is the writing that fails. Position has
  // no such member, which is why its bare document can be written above.
  EXPECT_EQ(Written(*MustDecode(R"({"type":"candle"})")), "error: invalid candle field");
  EXPECT_EQ(Written(*MustDecode(R"({"type":"ticker"})")), "error: invalid ticker field");

  struct Bad {
    const char* doc;
    std::string want;
  };
  // These documents fail while being read, before any validation: wrong JSON types, unknown words
  // and a negative limit. The last one shows that an error inside the nested filter comes out with
  // the filter's own message.
  for (const Bad& b : std::vector<Bad>{
           {R"({"type":"candle","field":"last"})", "invalid candle field"},
           {R"({"type":"candle","offset":"0"})", "invalid offset"},
           {R"({"type":"ticker","field":"close"})", "invalid ticker field"},
           {R"({"type":"ticker","condition":[]})", "invalid condition"},
           {R"({"type":"position","quote_asset":"yes"})", "invalid quote_asset"},
           {R"({"type":"order-matcher","side":"both"})", "invalid side"},
           {R"({"type":"order-matcher","side":1})", "invalid side"},
           {R"({"type":"order-matcher","limit":-1})", "invalid limit"},
           {R"({"type":"order-matcher","status":3})", "invalid status"},
           {R"({"type":"order-matcher","filter":{"type":"ticker","field":"open"}})",
            "invalid ticker field"},
       }) {
    auto got = FromJSON(json::parse(b.doc));
    ASSERT_FALSE(got.has_value()) << b.doc;
    EXPECT_EQ(got.error().Text(), b.want) << b.doc;
  }
  // Only the refusal is checked here, not its wording.
  EXPECT_FALSE(FromJSON(json::parse(R"({"type":"order-matcher","end_time_delta":"1 day"})")));
}

// Each document here decodes, and the rules are then checked through Refusal, which gives the
// validation text or an empty string when the tool passes.
TEST(MarketToolValidationTest, Rules) {
  const std::string ok = R"("condition":{"type":"constant","operator":"ge","target":"1"})";
  const std::string filter = R"("filter":{"type":"constant","operator":"gt","target":"0"})";
  // An order matcher with the given members, and a valid filter and condition.
  auto matcher = [&](const std::string& members) {
    // The members are pasted between two commas, so the argument must hold at least one member and
    // must not end in a comma, or the document is not valid JSON.
    return R"({"type":"order-matcher",)" + members + "," + filter + "," + ok + "}";
  };
  struct Case {
    std::string doc;
    std::string want;  // "" passes
  };
  // The deltas count back from the time of the run, so the larger one lies further in the past: a
  // start of 24h with an end of 1h covers 23 hours and passes, while a start of 1h with an end of
  // 2h is refused. When a nested record breaks several rules, its failures are joined by a
  // semicolon inside one pair of brackets, as in the position case with a ticker target.
  const std::vector<Case> cases = {
      {R"({"type":"candle","field":"close",)" + ok + "}", ""},
      {R"({"type":"candle","offset":-1,"field":"close",)" + ok + "}",
       "offset: must be no less than 0."},
      {R"({"type":"candle",)" + ok + "}", "field: cannot be blank."},
      {R"({"type":"candle","field":"close","condition":)"
       R"({"type":"ticker","operator":"gt","field":"change"}})",
       "condition: (field: must be a valid value.)."},
      {R"({"type":"ticker","field":"bid","condition":)"
       R"({"type":"ticker","operator":"gt","field":"percent_change","multiply":true,)"
       R"("change":"2"}})",
       ""},
      {R"({"type":"ticker",)" + ok + "}", "field: cannot be blank."},
      {R"({"type":"position",)" + ok + "}", ""},
      {R"({"type":"position","condition":{"type":"constant","operator":"gt","target":"-0.5"}})",
       "condition: (target: must be no less than 0.)."},
      {R"({"type":"position","condition":{"type":"ticker","operator":"gt","field":"bid"}})",
       "condition: (field: must be a valid value; type: must be a valid value.)."},
      {matcher(R"("side":"sell","status":"open","field":"total_quantity")"), ""},
      {matcher(R"("status":"filled","field":"price","start_time_delta":"24h",)"
               R"("end_time_delta":"1h")"),
       ""},
      // A window that ends before it starts.
      {matcher(R"("status":"filled","field":"price","start_time_delta":"1h",)"
               R"("end_time_delta":"2h")"),
       "start_time_delta: must be greater than 2h0m0s."},
      // An end without a start is a window open to the past.
      {matcher(R"("status":"filled","field":"price","end_time_delta":"2h")"), ""},
      {matcher(R"("status":"filled","field":"price","end_time_delta":"-1h")"),
       "end_time_delta: must be no less than 1."},
      {matcher(R"("status":"filled","field":"price","start_time_delta":"-1h")"),
       "start_time_delta: must be no less than 1."},
      {matcher(R"("field":"price")"), "status: cannot be blank."},
      {matcher(R"("status":"Filled","field":"price")"), "status: invalid order status."},
      {matcher(R"("status":"open","field":"quantity")"), "field: must be a valid value."},
      {matcher(R"("status":"open")"), "field: cannot be blank."},
      {R"({"type":"order-matcher","status":"open","field":"price",)" + ok +
           R"(,"filter":{"type":"ticker","operator":"gt","field":"change"}})",
       "filter: (field: must be a valid value.)."},
      {R"({"type":"order-matcher","status":"open","field":"price",)" + filter +
           R"(,"condition":{"type":"candle","operator":"gt","field":"close"}})",
       "condition: (field: must be a valid value; type: must be a valid value.)."},
  };
  for (const Case& c : cases) {
    // A document that does not decode would make the rule check meaningless, so that stops the
    // test first.
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Refusal(*t), c.want) << c.doc;
  }
}

TEST(CandleToolTest, Runs) {
  struct Case {
    std::string doc;
    // The candle count the tool must have asked for after PrepareExec: its offset plus one, or
    // more when the condition looks further back.
    int64_t declared;
    bool permit;
    std::string report;
  };
  // The comparison is strict, so the close of exactly 100 in the second case does not permit.
  const std::string gt100 = R"({"type":"constant","operator":"gt","target":"100"})";
  // With closes of 99, 100 and 101, offset 0 reads 101, offset 1 reads 100 and offset 2 reads 99.
  // The third case takes its value from offset 0 but its target from offset 2, so it needs three
  // candles and compares 101 with 99. The volume case reads 1, which is below 100.
  const std::vector<Case> cases = {
      {R"({"type":"candle","context_id":"c","field":"close","condition":)" + gt100 + "}", 1, true,
       R"({"type":"candle","permit":true,"condition":{"result":true,"type":"constant"},)"
       R"("value":"101"})"},
      {R"({"type":"candle","context_id":"c","offset":1,"field":"close","condition":)" + gt100 + "}",
       2, false,
       R"({"type":"candle","permit":false,"condition":{"result":false,"type":"constant"},)"
       R"("value":"100"})"},
      // The condition's candle target reaches further back than the tool.
      {R"({"type":"candle","context_id":"c","field":"close","condition":)"
       R"({"type":"candle","operator":"gt","field":"close","offset":2}})",
       3, true,
       R"({"type":"candle","permit":true,"condition":{"result":true,"target":"99",)"
       R"("type":"candle","value":"99"},"value":"101"})"},
      {R"({"type":"candle","context_id":"c","field":"volume","condition":)" + gt100 + "}", 1, false,
       R"({"type":"candle","permit":false,"condition":{"result":false,"type":"constant"},)"
       R"("value":"1"})"},
  };
  for (const Case& c : cases) {
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(Refusal(*t), "") << c.doc;
    // A new input for each case, so that candle counts and published values do not carry over from
    // the one before.
    tooltest::FakeInput in;
    in.candles = tooltest::Closes({99, 100, 101});
    // Comes before Exec, as in a real run, because this is where the tool and its condition
    // declare how many candles they need.
    t->PrepareExec(in);
    EXPECT_EQ(in.candle_count, c.declared) << c.doc;
    ReportPtr r = t->Exec(in);
    EXPECT_EQ(r->Permits(), c.permit) << c.doc;
    EXPECT_EQ(Written(*r), c.report) << c.doc;
    // Values are published under "tools.", then the context id, then the name of the value.
    EXPECT_EQ(in.Published("tools.c.permit"), Value(c.permit)) << c.doc;
  }

  tooltest::FakeInput in;
  in.candles = tooltest::Closes({99, 100, 101});
  ToolPtr t =
      MustDecode(R"({"type":"candle","context_id":"c","field":"close","condition":)" + gt100 + "}");
  t->PrepareExec(in);
  t->Exec(in);
  // The vectors are compared in order, so the sequence of publishing is checked too. A constant
  // condition publishes its result only, with no value or target.
  EXPECT_EQ(in.PublishedKeys("c"),
            (std::vector<std::string>{"permit", "condition.result", "value"}));
  // The published value is a Decimal, whereas the report shows the same number as a string.
  EXPECT_EQ(in.Published("tools.c.value"), Value(Decimal::FromInt(101)));

  // On a failed fetch the report holds the error in place of the permit, condition and value, and
  // the error is the only key published. No permit from the failed run can be mistaken for a
  // verdict.
  tooltest::FakeInput failing;
  failing.candles_error = kCoolDown;
  t->PrepareExec(failing);
  EXPECT_EQ(Written(*t->Exec(failing)),
            R"({"type":"candle","error":"exchange needs to cool down"})");
  EXPECT_EQ(failing.PublishedKeys("c"), std::vector<std::string>{"error"});

  tooltest::FakeBindInput bind;
  // An Error is true when it holds a failure, so EXPECT_FALSE means that Bind succeeded.
  EXPECT_FALSE(t->Bind(bind));
  EXPECT_EQ(bind.subscriptions, std::set<std::string>{"candle"});
}

TEST(TickerToolTest, Runs) {
  // Both sides come from the ticker: the ask is the value and the bid is the target, so the tool
  // permits while the ask is above the bid.
  ToolPtr t = MustDecode(R"({"type":"ticker","context_id":"t","field":"ask","condition":)"
                         R"({"type":"ticker","operator":"gt","field":"bid"}})");
  ASSERT_EQ(Refusal(*t), "");
  chartutil::Ticker ticker;
  ticker.Ask = D("101");
  ticker.Bid = D("100");

  tooltest::FakeInput in;
  in.ticker = ticker;
  t->PrepareExec(in);
  // Neither the tool nor its ticker condition reads candles, so nothing may be declared.
  EXPECT_EQ(in.candle_count, 0);
  ReportPtr r = t->Exec(in);
  EXPECT_TRUE(r->Permits());
  EXPECT_EQ(Written(*r),
            R"({"type":"ticker","permit":true,"condition":{"result":true,"target":"100",)"
            R"("type":"ticker","value":"100"},"value":"101"})");
  // The target asks for the ticker on its own.
  EXPECT_EQ(in.ticker_calls, 2);
  // Unlike a constant, a market target also publishes the value it read and the target made from
  // it, ahead of the result.
  EXPECT_EQ(in.PublishedKeys("t"),
            (std::vector<std::string>{"permit", "condition.value", "condition.target",
                                      "condition.result", "value"}));

  // Only the ask changes. 99 is now below the bid of 100, which turns the verdict round.
  ticker.Ask = D("99");
  tooltest::FakeInput lower;
  lower.ticker = ticker;
  EXPECT_FALSE(t->Exec(lower)->Permits());

  tooltest::FakeInput failing;
  // The fake's ticker is a Result, so it can hold an error in place of a ticker.
  failing.ticker = Fail(kCoolDown);
  EXPECT_EQ(Written(*t->Exec(failing)),
            R"({"type":"ticker","error":"exchange needs to cool down"})");
  EXPECT_EQ(failing.Published("tools.t.error"), Value(std::string("exchange needs to cool down")));

  // There is no ticker in a replayed frame. The tool permits without asking for one, publishes
  // nothing, and its report leaves out the condition and value.
  tooltest::FakeInput frame;
  EXPECT_EQ(Written(*t->ExecHistorical(frame)), R"({"type":"ticker","permit":true})");
  EXPECT_EQ(frame.ticker_calls, 0);
  EXPECT_TRUE(frame.published.empty());

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(t->Bind(bind));
  // The tool and its condition both depend on the ticker, and the set holds that subscription
  // once.
  EXPECT_EQ(bind.subscriptions, std::set<std::string>{"ticker"});

  // Both report forms read back as written.
  for (const std::string& doc : {Written(*r), std::string(R"({"type":"ticker","permit":true})")}) {
    // back is a Result around a report pointer, hence the two dereferences. The short report from
    // a replay must be readable as well as the full one.
    auto back = ReportFromJSON(json::parse(doc));
    ASSERT_TRUE(back.has_value()) << doc;
    EXPECT_EQ(Written(**back), doc);
    EXPECT_TRUE((*back)->Permits());
  }
}

TEST(PositionToolTest, Runs) {
  const std::string gt0 = R"({"type":"constant","operator":"gt","target":"0"})";
  struct Case {
    const char* name;
    std::string doc;
    asset::Symbol symbol;
    exchutil::Positions positions;
    qv::Error positions_error;
    std::string report;
  };
  // With the symbol BTC and USDT, the tool reads BTC by default and USDT when quote_asset is true.
  // The cases then vary what the account holds: 0.5 BTC permits against a target of 0, an asset
  // that is missing counts as 0 and does not, and 10 USDT permits. The last two end in an error
  // report.
  const std::vector<Case> cases = {
      {"base asset held",
       R"({"type":"position","context_id":"p","condition":)" + gt0 + "}",
       asset::Symbol("BTC", "USDT"),
       exchutil::Positions{{"BTC", {D("0.5")}}},
       {},
       R"({"type":"position","permit":true,"condition":{"result":true,"type":"constant"},)"
       R"("value":"0.5"})"},
      // An asset the exchange does not list is held at 0.
      {"base asset not listed",
       R"({"type":"position","context_id":"p","condition":)" + gt0 + "}",
       asset::Symbol("BTC", "USDT"),
       exchutil::Positions{{"USDT", {D("10")}}},
       {},
       R"({"type":"position","permit":false,"condition":{"result":false,"type":"constant"},)"
       R"("value":"0"})"},
      {"quote asset",
       R"({"type":"position","context_id":"p","quote_asset":true,"condition":)" + gt0 + "}",
       asset::Symbol("BTC", "USDT"),
       exchutil::Positions{{"USDT", {D("10")}}},
       {},
       R"({"type":"position","permit":true,"condition":{"result":true,"type":"constant"},)"
       R"("value":"10"})"},
      // An account-wide symbol has no quote asset: a refusal, not a fault.
      {"no quote asset",
       R"({"type":"position","context_id":"p","quote_asset":true,"condition":)" + gt0 + "}",
       asset::Symbol("BTC", std::string(asset::kAccountQuote)),
       {},
       {},
       R"({"type":"position","error":"quote asset's position data is not available"})"},
      {"positions failed",
       R"({"type":"position","context_id":"p","condition":)" + gt0 + "}",
       asset::Symbol("BTC", "USDT"),
       {},
       kCoolDown,
       R"({"type":"position","error":"exchange needs to cool down"})"},
  };
  for (const Case& c : cases) {
    // Must be alive while the tool is decoded and run. The cases that end in an error report have
    // to leave it empty too, which separates an expected error from a crash.
    tooltest::CrashCapture crashes;
    ToolPtr t = MustDecode(c.doc);
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(Refusal(*t), "") << c.name;
    tooltest::FakeInput in(c.symbol);
    in.positions = c.positions;
    // Left empty in the cases that do not fail, which leaves the fake's request successful.
    in.positions_error = c.positions_error;
    t->PrepareExec(in);
    EXPECT_EQ(Written(*t->Exec(in)), c.report) << c.name;
    EXPECT_TRUE(crashes.Texts().empty()) << c.name;
  }

  ToolPtr t = MustDecode(R"({"type":"position","context_id":"p","condition":)" + gt0 + "}");
  // Uses the fake's default symbol, BTC_USDT, so the BTC position is the one that counts.
  tooltest::FakeInput in;
  in.positions = {{"BTC", {D("0.5")}}};
  t->Exec(in);
  EXPECT_EQ(in.PublishedKeys("p"),
            (std::vector<std::string>{"permit", "condition.result", "value"}));

  tooltest::FakeInput frame;
  // Replay permits even though the frame holds no position, where a live run against a target of 0
  // would refuse.
  EXPECT_EQ(Written(*t->ExecHistorical(frame)), R"({"type":"position","permit":true})");
  EXPECT_EQ(frame.position_calls, 0);
  EXPECT_TRUE(frame.published.empty());

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(t->Bind(bind));
  // The subscription is the plural "positions", although the kind is called "position".
  EXPECT_EQ(bind.subscriptions, std::set<std::string>{"positions"});
}

// Makes a buy order with a total quantity of 2. An empty filled stays unset on the order, which is
// not the same input as a quantity of 0.
exchutil::Order MakeOrder(const char* id, const char* price, std::optional<Decimal> filled) {
  exchutil::Order o;
  o.ID = id;
  o.Side = exchutil::Side::kBuy;
  o.Price = D(price);
  o.TotalQuantity = D("2");
  o.FilledQuantity = std::move(filled);
  return o;
}

// Takes the ids from the written JSON, in the order of the report. The report must have "matches":
// indexing a const json object with a missing key is undefined, so an error report must not be
// passed in.
std::vector<std::string> MatchIDs(const Report& r) {
  const json written = json::parse(Written(r));
  std::vector<std::string> ids;
  for (const auto& m : written["matches"]) ids.push_back(m["id"]);
  return ids;
}

TEST(OrderMatcherToolTest, Runs) {
  // The filled quantities are 0, 1, unset, 2 and 0.5, and the prices lie on both sides of 100.
  // Order "a" comes first and fails the first two filters, so the cases do not depend on the first
  // order being a match.
  const std::vector<exchutil::Order> orders = {
      MakeOrder("a", "90", D("0")), MakeOrder("b", "95", D("1")), MakeOrder("c", "105", {}),
      MakeOrder("d", "110", D("2")), MakeOrder("e", "99", D("0.5"))};
  // The filter picks orders by their field, and the condition is then applied to how many were
  // picked.
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> matches;
    bool permit;
    std::string filter;             // the report's filter
    std::vector<std::string> keys;  // published
  };
  // In the first case "a" has 0 and "c" has no filled quantity, which leaves three matches and
  // meets "at least 2". In the second only 105 and 110 are above the bid of 100, and two matches
  // fall short of 3. In the third all five orders have a total of 2, so the count equals 5.
  const std::vector<Case> cases = {
      {"filled quantities above 0, at least two",
       R"("field":"filled_quantity","filter":{"type":"constant","operator":"gt","target":"0"},)"
       R"("condition":{"type":"constant","operator":"ge","target":"2"})",
       {"b", "d", "e"},
       true,
       R"({"type":"constant"})",
       {"permit", "condition.result"}},
      // The filter's market values come from the first order, which fails it.
      {"prices above the bid",
       R"("field":"price","filter":{"type":"ticker","operator":"gt","field":"bid"},)"
       R"("condition":{"type":"constant","operator":"ge","target":"3"})",
       {"c", "d"},
       false,
       R"({"target":"100","type":"ticker","value":"100"})",
       {"permit", "filter.value", "filter.target", "condition.result"}},
      {"total quantities of 2",
       R"("field":"total_quantity","filter":{"type":"constant","operator":"eq","target":"2"},)"
       R"("condition":{"type":"constant","operator":"eq","target":"5"})",
       {"a", "b", "c", "d", "e"},
       true,
       R"({"type":"constant"})",
       {"permit", "condition.result"}},
  };
  chartutil::Ticker ticker;
  // The bid is the only price the filters read, so the rest of the ticker stays unset.
  ticker.Bid = D("100");
  for (const Case& c : cases) {
    // The members are pasted in last, so they must not end in a comma.
    ToolPtr t = MustDecode(R"({"type":"order-matcher","context_id":"om","status":"filled",)" +
                           c.members + "}");
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(Refusal(*t), "") << c.name;
    tooltest::FakeInput in;
    in.orders = orders;
    in.ticker = ticker;
    t->PrepareExec(in);
    ReportPtr r = t->Exec(in);
    EXPECT_EQ(r->Permits(), c.permit) << c.name;
    EXPECT_EQ(MatchIDs(*r), c.matches) << c.name;
    // Parsing into json sorts the keys, so the expected text has "target" before "type" whatever
    // order the report wrote them in.
    EXPECT_EQ(json::parse(Written(*r))["filter"].dump(), c.filter) << c.name;
    EXPECT_EQ(in.PublishedKeys("om"), c.keys) << c.name;
    // The ticker filter runs on five orders but may ask for the ticker once at most; a constant
    // filter does not ask at all.
    EXPECT_LE(in.ticker_calls, 1) << c.name;
    EXPECT_EQ(in.order_calls, 1) << c.name;

    // The report has to survive being read back, with its list of matches and the filter's values.
    auto back = ReportFromJSON(json::parse(Written(*r)));
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    EXPECT_EQ(Written(**back), Written(*r)) << c.name;
  }
}

TEST(OrderMatcherToolTest, WindowEdgesAndFailures) {
  // The filter needs the ticker, but the condition asks for exactly 0 matches. An empty order list
  // therefore permits, and any ticker request would show that the filter ran.
  ToolPtr t =
      MustDecode(R"({"type":"order-matcher","context_id":"om","side":"sell","status":"open",)"
                 R"("field":"price","limit":7,"start_time_delta":"24h","end_time_delta":"1h",)"
                 R"("filter":{"type":"ticker","operator":"gt","field":"ask"},)"
                 R"("condition":{"type":"constant","operator":"eq","target":"0"}})");
  ASSERT_EQ(Refusal(*t), "");

  // The window is measured back from the wall clock of the run.
  tooltest::FakeInput in;
  // The tool reads the clock somewhere between before and after, so the exact window is unknown.
  // Each edge is instead held between the two times shifted by its delta, for example from before
  // minus 24 hours to after minus 24 hours. This holds however slow the run is.
  const Time before = Now();
  ReportPtr r = t->Exec(in);
  const Time after = Now();
  ASSERT_TRUE(in.last_order_options.has_value());
  const exchutil::OrderOptions& o = *in.last_order_options;
  EXPECT_EQ(o.Symbol.String(), "BTC_USDT");
  EXPECT_EQ(o.Side, exchutil::Side::kSell);
  EXPECT_EQ(o.Status, exchutil::OrderStatus::kOpen);
  // The JSON limit arrives as an unsigned number, which is why the literal has a suffix.
  EXPECT_EQ(o.Limit, 7u);
  EXPECT_FALSE(o.StartTime.Before(before.Add(-24 * kHour)));
  EXPECT_FALSE(o.StartTime.After(after.Add(-24 * kHour)));
  EXPECT_FALSE(o.EndTime.Before(before.Add(-kHour)));
  EXPECT_FALSE(o.EndTime.After(after.Add(-kHour)));

  // Without orders no filter ran: the report keeps its type alone, the
  // count is 0, and nothing of the filter is published.
  EXPECT_TRUE(r->Permits());
  EXPECT_EQ(Written(*r), R"({"type":"order-matcher","permit":true,"filter":{"type":"ticker"},)"
                         R"("condition":{"result":true,"type":"constant"},"matches":[]})");
  // A ticker filter would publish "filter.value" and "filter.target", and both have to be absent
  // here.
  EXPECT_EQ(in.PublishedKeys("om"), (std::vector<std::string>{"permit", "condition.result"}));
  EXPECT_EQ(in.ticker_calls, 0);
  auto back = ReportFromJSON(json::parse(Written(*r)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Written(**back), Written(*r));

  // Without deltas the window is open on both sides.
  ToolPtr open = MustDecode(R"({"type":"order-matcher","status":"filled","field":"price",)"
                            R"("filter":{"type":"constant","operator":"gt","target":"0"},)"
                            R"("condition":{"type":"constant","operator":"gt","target":"0"}})");
  // Keeps the options of the last request, so the test can look at the window without any orders
  // in the fake.
  tooltest::FakeInput all;
  open->Exec(all);
  // A zero time stands for no bound on that side.
  EXPECT_TRUE(all.last_order_options->StartTime.IsZero());
  EXPECT_TRUE(all.last_order_options->EndTime.IsZero());

  tooltest::FakeInput orders_failed;
  // The request for orders fails before any filter can run, so the error report has neither a
  // filter nor a list of matches.
  orders_failed.orders_error = kCoolDown;
  EXPECT_EQ(Written(*t->Exec(orders_failed)),
            R"({"type":"order-matcher","error":"exchange needs to cool down"})");
  EXPECT_EQ(orders_failed.PublishedKeys("om"), std::vector<std::string>{"error"});

  // Two orders are given but the ticker is asked for once: the first filter failure ends the run,
  // and the matches found so far are not reported.
  tooltest::FakeInput filter_failed;
  filter_failed.orders = {MakeOrder("a", "1", {}), MakeOrder("b", "2", {})};
  filter_failed.ticker = Fail(kCoolDown);
  EXPECT_EQ(Written(*t->Exec(filter_failed)),
            R"({"type":"order-matcher","error":"exchange needs to cool down"})");
  EXPECT_EQ(filter_failed.ticker_calls, 1);

  tooltest::FakeInput frame;
  // In a replay the orders are not requested, and the report has no filter, condition or matches.
  EXPECT_EQ(Written(*t->ExecHistorical(frame)), R"({"type":"order-matcher","permit":true})");
  EXPECT_EQ(frame.order_calls, 0);
  EXPECT_TRUE(frame.published.empty());

  tooltest::FakeBindInput bind;
  EXPECT_FALSE(t->Bind(bind));
  // The order subscription carries the status the tool looks for, here "open". The ticker is there
  // because of the filter, since the condition is a constant.
  EXPECT_EQ(bind.subscriptions, (std::set<std::string>{"order:open", "ticker"}));
}

TEST(MarketToolBackTest, FramesReadCandlesOnly) {
  // The candle tool takes the close at offset 1 as its value and the newest close as its target,
  // so "lt" means that the older close is below the newer one. The other three tools have targets
  // that empty market data would not meet, so a replay that evaluated them would spoil the
  // verdicts.
  auto tools = Tools::FromJSON(json::parse(
      R"([{"type":"candle","context_id":"c","offset":1,"field":"close",)"
      R"("condition":{"type":"candle","operator":"lt","field":"close"}},)"
      R"({"type":"ticker","field":"last",)"
      R"("condition":{"type":"constant","operator":"gt","target":"1"}},)"
      R"({"type":"position","condition":{"type":"constant","operator":"gt","target":"1"}},)"
      R"({"type":"order-matcher","status":"open","field":"price",)"
      R"("filter":{"type":"constant","operator":"gt","target":"0"},)"
      R"("condition":{"type":"constant","operator":"gt","target":"0"}}])"));
  ASSERT_TRUE(tools.has_value());
  // Validate returns an Error, and false means that all four tools passed.
  ASSERT_FALSE(tools->Validate());
  // The candle tool permits while the close rises; the others only permit.
  const std::vector<chartutil::Candle> history = tooltest::Closes({1, 2, 3, 2, 4});
  std::vector<bool> verdicts;
  // Slides a window of two candles over the history, which gives four frames for five closes.
  // Writing the bound as i + 2 avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 <= history.size(); ++i) {
    tooltest::FakeInput frame;
    // Two candles are just enough: the tool needs its offset of 1 plus one, and its target needs
    // the newest.
    frame.candles.assign(history.begin() + i, history.begin() + i + 2);
    tools->PrepareExec(frame);
    // The combined verdict follows the candle tool alone, because the other three permit in each
    // frame.
    verdicts.push_back(tools->ExecHistorical(frame).permit);
    EXPECT_EQ(frame.ticker_calls + frame.position_calls + frame.order_calls, 0);
    // In contrast to the others, the candle tool publishes in a replay just as it does live.
    EXPECT_EQ(frame.PublishedKeys("c"),
              (std::vector<std::string>{"permit", "condition.value", "condition.target",
                                        "condition.result", "value"}));
  }
  // The pairs are 1 and 2, 2 and 3, 3 and 2, then 2 and 4. Only the third falls, so only that
  // frame is refused.
  EXPECT_EQ(verdicts, (std::vector<bool>{true, true, false, true}));
}

}  // namespace
}  // namespace qv::tool
