/*
 * Tests the JSON form of Time in both directions, through the serializer and through TimeFromJSON,
 * and then the clock helpers. Many cases share one instant, 1708342860, which is
 * 2024-02-19T11:41:00Z.
 */
#include "03_log/timeutil/time_json.h"

#include <gtest/gtest.h>

#include "03_log/timeutil/clock.h"

namespace qv::timeutil {
namespace {

TEST(TimeJSONTest, WritesRFC3339WithNeededFraction) {
  const Location* plus2 = Location::Fixed(2 * 3600);
  struct Case {
    Time t;
    const char* json;
  } cases[] = {
      {Unix(1708342860), R"("2024-02-19T11:41:00Z")"},
      {Time::FromUnix(1708342860, 500000000), R"("2024-02-19T11:41:00.5Z")"},
      {Time::FromUnix(1708342860, 123456789), R"("2024-02-19T11:41:00.123456789Z")"},
      {Time::FromUnix(1708342860, 1000), R"("2024-02-19T11:41:00.000001Z")"},
      {Time::FromUnix(1708342860, 250000000).In(plus2), R"("2024-02-19T13:41:00.25+02:00")"},
      {Time(), R"("0001-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json(c.t).dump(), c.json);
    // And back, to the same instant.
    auto back = nlohmann::ordered_json::parse(c.json).get<Time>();
    EXPECT_EQ(back, c.t) << c.json;
    // Equality compares instants and ignores the zone, so the offset needs a check of its own.
    EXPECT_EQ(back.OffsetSeconds(), c.t.OffsetSeconds()) << c.json;
  }
}

TEST(TimeJSONTest, Reading) {
  auto t = TimeFromJSON(nlohmann::json::parse(R"("2024-02-19T13:41:00+02:00")"));
  ASSERT_TRUE(t.has_value());
  // 13:41 at +02:00 is 11:41 UTC, the shared instant.
  EXPECT_EQ(*t, Unix(1708342860));
  auto zero = TimeFromJSON(nlohmann::json(nullptr));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());

  // The first two are text that does not parse, the last two are neither text nor null; both kinds
  // must fail.
  for (const char* bad : {R"("2024-02-19")", R"("yesterday")", "12", "{}"}) {
    auto j = nlohmann::json::parse(bad);
    EXPECT_FALSE(TimeFromJSON(j).has_value()) << bad;
    try {
      (void)j.get<Time>();
      ADD_FAILURE() << bad << " decoded";
    } catch (const nlohmann::json::exception& e) {
      // The exception is caught as the library's base class, yet its text must be the bare parse
      // error, without the prefix the library puts before its own messages.
      EXPECT_EQ(e.what(), TimeFromJSON(j).error().Text());
    }
  }
  EXPECT_TRUE(TimeFromJSON(nlohmann::json(12)).error().Is(ErrInvalidTimeJSON));
}

TEST(ClockTest, UnixAndFormat) {
  EXPECT_TRUE(Now().IsUTCZone());
  EXPECT_EQ(Unix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UnixMilli(1708342860123).FormatRFC3339(), "2024-02-19T11:41:00.123Z");
  // Before the epoch the fraction still counts forward: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(UnixMilli(-1).FormatRFC3339(), "1969-12-31T23:59:59.999Z");
  // A time with a fraction at UTC+2 gives the UTC time, whole seconds, "Z".
  Time t = Time::FromUnix(1708342860, 987654321).In(Location::Fixed(2 * 3600));
  // The fraction .987654321 is cut off, not rounded up to 11:41:01.
  EXPECT_EQ(Format(t), "2024-02-19T11:41:00Z");
}

}  // namespace
}  // namespace qv::timeutil
