/*
 * Decodes sequences from JSON built on the spot and runs them against a fake exchange that refuses
 * sell listings, so an inner canceller's side decides whether it succeeds. The fake logs the side
 * of each listing it is asked for, and the tests hold the length of that log, the published values
 * and the reports against what the operator and mode call for. Decoded reports, interruption,
 * validation, binding and the placeholder outcome are checked as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::outcome {
namespace {

using outcometest::Decode;
using outcometest::Dump;

// An order canceller with its own context id counts as a success, one
// whose id lists as "bad" fails (the fake refuses to list for it).
std::string Inner(bool ok, int i) {
  // With SellRefusingInput the side alone decides the result. The id only keeps the published
  // paths apart: Inner(false, 0) publishes under outcomes.bad0 and Inner(true, 1) under
  // outcomes.ok1.
  return R"({"type":"order-canceller","context_id":")" + std::string(ok ? "ok" : "bad") +
         std::to_string(i) + R"(","side":")" + (ok ? "buy" : "sell") + R"("})";
}

// Each inner text is pasted in as raw JSON, so the result of another SequenceDoc call can be
// passed as an inner outcome to nest sequences.
std::string SequenceDoc(const std::string& op, const std::string& mode,
                        const std::vector<std::string>& inner) {
  std::string list;
  for (const std::string& s : inner) list += (list.empty() ? "" : ",") + s;
  return R"({"type":"sequence","outcomes":[)" + list + R"(],"operator":")" + op + R"(","mode":")" +
         mode + R"("})";
}

// The fake fails every sell listing, so "sell" cancellers fail.
struct SellRefusingInput : outcometest::FakeInput {
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& o) override {
    // Logged before the refusal, so a canceller that fails counts as run too.
    ran.push_back(std::string(exchutil::SideWord(o.Side)));
    if (o.Side == exchutil::Side::kSell) return Fail(errutil::NewStatus(400, "refused"));
    return std::vector<exchutil::Order>{};
  }
  std::vector<std::string> ran;
};

// Runs each case twice, once alone and once as the first member of an outer sequence, because the
// sequence's own success is not in its JSON and shows only in Failed and in what an enclosing
// sequence does.
TEST(SequenceTest, CombinesAndStops) {
  struct Case {
    const char* op;
    const char* mode;
    std::vector<bool> inner;
    size_t want_ran;
    bool want_ok;
  };
  // In the first row the second outcome fails, which settles "and", so 2 of 3 run; under
  // "full-serial" the same list runs all 3 and still fails. For "or" it is the first success that
  // settles it: {false, true, true} stops after 2.
  const Case cases[] = {
      {"and", "partial-serial", {true, false, true}, 2, false},
      {"and", "full-serial", {true, false, true}, 3, false},
      {"and", "partial-serial", {true, true}, 2, true},
      {"and", "partial-serial", {false, true}, 1, false},
      {"or", "partial-serial", {false, true, true}, 2, true},
      {"or", "partial-serial", {true, false}, 1, true},
      {"or", "full-serial", {false, false, false}, 3, false},
      {"or", "full-serial", {true, false}, 2, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inner;
    for (size_t i = 0; i < c.inner.size(); ++i) inner.push_back(Inner(c.inner[i], int(i)));
    auto seq = Decode(SequenceDoc(c.op, c.mode, inner));
    ASSERT_TRUE(seq.has_value()) << seq.error().Text();
    // An error converts to true when one is set, so EXPECT_FALSE here means that validation
    // passed.
    EXPECT_FALSE((*seq)->Validate());
    SellRefusingInput in;
    ReportPtr r = (*seq)->Exec(in);
    const std::string label = std::string(c.op) + " " + c.mode;
    EXPECT_EQ(in.ran.size(), c.want_ran) << label;
    EXPECT_EQ(r->Failed(), !c.want_ok) << label;
    // Inner outcomes publish their own values; the sequence adds nothing.
    EXPECT_EQ(in.published.size(), c.want_ran) << label;

    // Nested in an "and" sequence with a succeeding outcome after it, a
    // failed sequence fails the outer one and stops it.
    auto outer = Decode(
        SequenceDoc("and", "partial-serial", {SequenceDoc(c.op, c.mode, inner), Inner(true, 9)}));
    ASSERT_TRUE(outer.has_value());
    // A fresh input, so the log of the run above does not add to this count.
    SellRefusingInput nested;
    EXPECT_EQ((*outer)->Exec(nested)->Failed(), !c.want_ok) << label;
    // In the first row the inner sequence runs 2 and fails, so the outer one stops at 2; in the
    // third it runs 2 and succeeds, so the extra canceller makes it 3.
    EXPECT_EQ(nested.ran.size(), c.want_ran + (c.want_ok ? 1 : 0)) << label;
  }
}

// Uses "full-serial" so that the second canceller runs although the first has already settled
// "and" as failed.
TEST(SequenceTest, ReportLaterOutcomesSeeEarlierOnesAndInterruption) {
  auto seq = Decode(SequenceDoc("and", "full-serial", {Inner(false, 0), Inner(true, 1)}));
  ASSERT_TRUE(seq.has_value());
  SellRefusingInput in;
  ReportPtr r = (*seq)->Exec(in);
  EXPECT_EQ(Dump(*r), R"({"type":"sequence","outcomes":[)"
                      R"({"type":"order-canceller","error":"refused"},)"
                      R"({"type":"order-canceller","count":0}]})");
  EXPECT_EQ(in.Published("outcomes.bad0.error"), stratutil::Value(std::string("refused")));
  EXPECT_EQ(in.Published("outcomes.ok1.count"), stratutil::Value(int64_t{0}));
  EXPECT_FALSE(r->IsInterrupted());
  // A decoded sequence report is a succeeded one.
  nlohmann::json j = nlohmann::json::parse(Dump(*r));
  // Success is not written to the JSON, so the failed report comes back as succeeded while its
  // text stays the same.
  Result<ReportPtr> back = ReportFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE((*back)->Failed());
  EXPECT_EQ(Dump(**back), Dump(*r));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The plain fake is used because SellRefusingInput's own Orders never looks at orders_error.
  // Both listings end with the cancellation error, and the sequence is interrupted because its
  // inner reports are.
  outcometest::FakeInput ended(asset::Symbol("BTC", "USDT"), ctx);
  ended.orders_error = qv::ErrCanceled;
  r = (*seq)->Exec(ended);
  EXPECT_TRUE(r->IsInterrupted());
  EXPECT_TRUE(r->Failed());
}

TEST(SequenceTest, ValidationAndBinding) {
  struct Case {
    std::string doc;
    const char* want;
  };
  // A missing list reports only that it is blank, not its length. Inner errors are keyed by
  // position from 0, so "1" is the second outcome. " OR " and "Full-Serial" raise no error despite
  // their spaces and capitals, and an operator and mode left out decode without error but fail
  // validation.
  const Case cases[] = {
      {SequenceDoc("and", "partial-serial", {Inner(true, 0)}),
       "outcomes: the length must be no less than 2."},
      {R"({"type":"sequence","operator":"and","mode":"full-serial"})",
       "outcomes: cannot be blank."},
      {SequenceDoc(" OR ", "Full-Serial", {Inner(true, 0), R"({"type":"custom"})"}),
       "outcomes: (1: (url: cannot be blank.).)."},
      {R"({"type":"sequence","outcomes":[{"type":"placeholder"},{"type":"placeholder"}]})",
       "mode: invalid sequence mode; operator: invalid sequence operator."},
  };
  for (const Case& c : cases) {
    auto seq = Decode(c.doc);
    ASSERT_TRUE(seq.has_value()) << c.doc << ": " << seq.error().Text();
    qv::Error err = (*seq)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }

  // Binding goes through the inner outcomes and stops at the first failure.
  auto seq = Decode(SequenceDoc(
      "or", "full-serial",
      {R"({"type":"order-placer"})", R"({"type":"placeholder","bind_err":true})", Inner(true, 0)}));
  ASSERT_TRUE(seq.has_value());
  tooltest::FakeBindInput bind;
  EXPECT_EQ((*seq)->Bind(bind).Text(), "error");
  // The order placer bound before the failure, and its subscriptions stay: a failed Bind does not
  // undo earlier ones.
  EXPECT_EQ(bind.subscriptions, (std::set<std::string>{"account", "positions", "ticker"}));
}

// The context id is accepted on decoding, but nothing is published under it and it is not written
// back to the JSON.
TEST(PlaceholderTest, DoesNothing) {
  auto p = Decode(R"({"type":"placeholder","context_id":"x"})");
  ASSERT_TRUE(p.has_value());
  outcometest::FakeInput in;
  ReportPtr r = (*p)->Exec(in);
  EXPECT_EQ(Dump(*r), R"({"type":"placeholder"})");
  EXPECT_FALSE(r->Failed());
  EXPECT_FALSE(r->IsInterrupted());
  EXPECT_TRUE(in.published.empty());
  EXPECT_TRUE(in.placed.empty() && in.listed.empty() && in.ticker_calls == 0);
  EXPECT_FALSE((*p)->Validate());
  tooltest::FakeBindInput bind;
  EXPECT_FALSE((*p)->Bind(bind));
  EXPECT_EQ(Dump(**p), R"({"type":"placeholder"})");
}

}  // namespace
}  // namespace qv::outcome
