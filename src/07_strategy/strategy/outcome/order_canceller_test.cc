/*
 * Runs decoded "order-canceller" outcomes on a fake input that holds a list of orders with their
 * statuses and records what is listed, cancelled and published. The tests compare those records
 * and the report's JSON, for complete runs as well as for runs stopped by a refused cancellation
 * or a failed listing.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::outcome {
namespace {

using outcometest::Decode;
using outcometest::Dump;
using stratutil::Value;

// An empty side is written as an empty string, not left out, so decoding has to accept that form
// too.
OutcomePtr Canceller(const std::string& side) {
  auto o = Decode(R"({"type":"order-canceller","context_id":"c","side":")" + side + R"("})");
  EXPECT_TRUE(o.has_value()) << o.error().Text();
  return o ? *o : nullptr;
}

outcometest::FakeInput::ListedOrder Open(const char* id, const char* side) {
  exchutil::Order o;
  o.ID = id;
  o.Side = exchutil::ParseSide(side).value();
  return {o, exchutil::OrderStatus::kOpen};
}

// Keeps the order of the calls, so comparing the result also checks the sequence. The symbol is
// checked here because the outcome leaves it unset and the input has to fill it in.
std::vector<std::string> CancelledIDs(const outcometest::FakeInput& in) {
  std::vector<std::string> ids;
  for (const exchutil::CancelOptions& c : in.cancelled) {
    EXPECT_EQ(c.Symbol, in.symbol);
    ids.push_back(c.ID);
  }
  return ids;
}

TEST(OrderCancellerTest, CancelsTheOpenOrdersOfTheSide) {
  struct Case {
    const char* side;
    std::vector<std::string> want;
  };
  // The orders are b1 (buy), s1 (sell) and b2 (buy); a blank side takes all three in the order
  // listed.
  const Case cases[] = {
      {"", {"b1", "s1", "b2"}},
      {"sell", {"s1"}},
      {"buy", {"b1", "b2"}},
  };
  for (const Case& c : cases) {
    outcometest::FakeInput in;
    in.orders = {Open("b1", "buy"), Open("s1", "sell"), Open("b2", "buy")};
    // This filled sell order matches the side of the "sell" case, so only the status filter keeps
    // it from being cancelled.
    in.orders.push_back({exchutil::Order{.ID = "f1", .Side = exchutil::Side::kSell},
                         exchutil::OrderStatus::kFilled});
    ReportPtr r = Canceller(c.side)->Exec(in);
    EXPECT_EQ(CancelledIDs(in), c.want) << c.side;
    const std::string count = std::to_string(c.want.size());
    EXPECT_EQ(Dump(*r), R"({"type":"order-canceller","count":)" + count + "}");
    EXPECT_EQ(in.Published("outcomes.c.count"), Value(static_cast<int64_t>(c.want.size())));
    // The orders are listed once per run, with side and status passed on as filters.
    ASSERT_EQ(in.listed.size(), 1u);
    EXPECT_EQ(in.listed[0], (exchutil::OrderOptions{.Symbol = in.symbol,
                                                    .Side = exchutil::ParseSide(c.side).value(),
                                                    .Status = exchutil::OrderStatus::kOpen}));
  }

  // Having nothing to cancel is a success with count 0, not an error.
  outcometest::FakeInput none;
  EXPECT_EQ(Dump(*Canceller("")->Exec(none)), R"({"type":"order-canceller","count":0})");
  EXPECT_TRUE(none.cancelled.empty());
}

TEST(OrderCancellerTest, TheFirstFailureStopsIt) {
  outcometest::FakeInput in;
  in.orders = {Open("a", "buy"), Open("b", "buy"), Open("c", "buy")};
  // The record holds only cancellations that went through. "c" would have succeeded if tried, so
  // finding "a" alone proves that the run stopped at "b".
  in.cancel_errors["b"] = errutil::NewStatus(404, "order not found");
  ReportPtr r = Canceller("")->Exec(in);
  EXPECT_EQ(Dump(*r), R"({"type":"order-canceller","error":"order not found"})");
  EXPECT_EQ(CancelledIDs(in), std::vector<std::string>{"a"});
  EXPECT_EQ(in.Published("outcomes.c.error"), Value(std::string("order not found")));
  // No count is published for a partial run, although one order is already cancelled.
  EXPECT_FALSE(in.Published("outcomes.c.count").has_value());

  outcometest::FakeInput listing;
  // A passed deadline is reported as an interruption, not by its own error text.
  listing.orders_error = qv::ErrDeadlineExceeded;
  r = Canceller("sell")->Exec(listing);
  EXPECT_EQ(Dump(*r), R"({"type":"order-canceller","error":"interrupted"})");
  EXPECT_TRUE(r->IsInterrupted());
}

TEST(OrderCancellerTest, ValidationAndBinding) {
  EXPECT_FALSE(Canceller("")->Validate());
  EXPECT_FALSE(Canceller("sell")->Validate());
  // The blank side given in the document disappears when the outcome is written back.
  EXPECT_EQ(Dump(*Canceller("")), R"({"type":"order-canceller","context_id":"c"})");
  tooltest::FakeBindInput bind;
  EXPECT_FALSE(Canceller("buy")->Bind(bind));
  // The subscription does not depend on the side: "buy" still asks for all open orders.
  EXPECT_EQ(bind.subscriptions, std::set<std::string>{"order:open"});
}

}  // namespace
}  // namespace qv::outcome
