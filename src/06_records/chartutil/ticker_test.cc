/*
 * Checks which fields an update overwrites, how field numbers, keywords and values correspond, and
 * what the JSON form keeps. The tests use small distinct numbers, so that a wrong copy or a
 * swapped field shows up as a wrong value.
 */
#include "06_records/chartutil/ticker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::chartutil {
namespace {

Decimal Dec(std::string_view s) { return Decimal::MustParse(s); }

// Gives all six fields the same value, so the value of a field tells which ticker it came from.
Ticker T(std::string_view v, TickerStatus status = TickerStatusFull) {
  Ticker t{Dec(v), Dec(v), Dec(v), Dec(v), Dec(v), Dec(v), status, ""};
  return t;
}

TEST(TickerTest, ApplyChangeByStatus) {
  struct Case {
    TickerStatus status;
    bool book, stats;
  };
  // The last row is a status outside the enum, which must leave the target as it was.
  const Case cases[] = {
      {TickerStatusFull, true, true},
      {TickerStatusStats, false, true},
      {TickerStatusBook, true, false},
      {static_cast<TickerStatus>(5), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Ticker target = T("1");
    // Status and key differ from the change's in the target, so that copying them by mistake would
    // fail the checks below; only the book row has equal statuses.
    target.Status = TickerStatusBook;
    target.DuplicationPreventionKey = "mine";
    Ticker change = T("2", c.status);
    change.DuplicationPreventionKey = "theirs";
    target.ApplyChange(change);
    Decimal book = c.book ? Dec("2") : Dec("1"), stats = c.stats ? Dec("2") : Dec("1");
    EXPECT_EQ(target.Ask, book);
    EXPECT_EQ(target.Bid, book);
    EXPECT_EQ(target.Last, stats);
    EXPECT_EQ(target.Change, stats);
    EXPECT_EQ(target.PercentChange, stats);
    EXPECT_EQ(target.Volume, stats);
    EXPECT_EQ(target.Status, TickerStatusBook);
    EXPECT_EQ(target.DuplicationPreventionKey, "mine");
  }
}

TEST(TickerFieldTest, KeywordsAndExtract) {
  // Each field holds its own field number, so Extract for value v must return v.
  Ticker t{Dec("1"), Dec("2"), Dec("3"), Dec("4"), Dec("5"), Dec("6"), TickerStatusFull, ""};
  const std::string_view keywords[] = {"last", "ask", "bid", "change", "percent_change", "volume"};
  for (int v = 1; v <= 6; ++v) {
    auto f = static_cast<TickerField>(v);
    // An Error converts to true when it is set, so false here means the field is valid.
    EXPECT_FALSE(Validate(f));
    EXPECT_EQ(*MarshalText(f), keywords[v - 1]);
    EXPECT_EQ(*ParseTickerField(keywords[v - 1]), f);
    EXPECT_EQ(Extract(f, t), Decimal::FromInt(v));
  }
  // Matching is exact: no case folding, trimming or other separators, unlike interval keywords.
  for (std::string_view bad : {"percent-change", "Last", "", "volume "}) {
    EXPECT_EQ(ParseTickerField(bad).error(), ErrInvalidTickerField) << bad;
  }
  EXPECT_EQ(Validate(static_cast<TickerField>(0)), ErrInvalidTickerField);
  EXPECT_TRUE(Extract(static_cast<TickerField>(9), t).IsZero());
}

TEST(TickerTest, JSONLeavesStatusAndKeyOut) {
  Ticker t{Dec("10.5"), Dec("10.6"), Dec("10.4"),       Dec("-0.5"),
           Dec("-4.5"), Dec("1000"), TickerStatusStats, "cache"};
  nlohmann::ordered_json j = t;
  EXPECT_EQ(j.dump(),
            R"({"last":"10.5","ask":"10.6","bid":"10.4","change":"-0.5","percent_change":"-4.5",)"
            R"("volume":"1000"})");
  auto back = TickerFromJSON(j);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Last, Dec("10.5"));
  EXPECT_EQ(back->Status, TickerStatusFull);
  EXPECT_EQ(back->DuplicationPreventionKey, "");
  // The other five members are missing, which is allowed, so the error can only come from bid
  // holding an object.
  EXPECT_EQ(TickerFromJSON(nlohmann::json::parse(R"({"bid":{}})")).error().Text(), "invalid bid");
}

}  // namespace
}  // namespace qv::chartutil
