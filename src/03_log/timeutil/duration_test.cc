/*
 * Checks durations as JSON through both the nlohmann serializer and DurationFromJSON, then the
 * unit helpers, and last rounding up to the limits of the type.
 */
#include "03_log/timeutil/duration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "03_log/timeutil/duration_json.h"

namespace qv::timeutil {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::string name;
  Duration timeout;
};

// Found by argument-dependent lookup. The timeout member goes through the adl_serializer of
// duration_json.h, which is what this record is here to exercise.
void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json{{"name", r.name}, {"timeout", r.timeout}};
}

TEST(DurationJSONTest, WritesDurationText) {
  struct Case {
    Duration d;
    const char* json;
  } cases[] = {
      {0ns, R"("0s")"},
      {1500us, R"("1.5ms")"},
      {90s, R"("1m30s")"},
      {90min, R"("1h30m0s")"},
      {-90s, R"("-1m30s")"},
      {1500ns, "\"1.5\xC2\xB5s\""},
      {72h + 3min + 500ms, R"("72h3m0.5s")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json(c.d).dump(), c.json);
    EXPECT_EQ(MarshalText(c.d), nlohmann::ordered_json::parse(c.json).get<std::string>());
  }
  EXPECT_EQ(nlohmann::ordered_json(Record{"a", 2s}).dump(), R"({"name":"a","timeout":"2s"})");
}

TEST(DurationJSONTest, ReadsDurationText) {
  struct Case {
    const char* json;
    Duration want;
  } cases[] = {
      {R"("")", 0ns},
      {R"("0")", 0ns},
      {R"("1h30m")", 90min},
      {R"("300ms")", 300ms},
      {R"("-1m30s")", -90s},
      {"\"1.5\xCE\xBCs\"", 1500ns},
      {R"("2h45m")", 2h + 45min},
  };
  // Each text is read by three routes, the serializer, DurationFromJSON and UnmarshalText, which
  // must agree.
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    EXPECT_EQ(j.get<Duration>(), c.want) << c.json;
    auto got = DurationFromJSON(j);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want);
    auto text = UnmarshalText(j.get<std::string>());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(DurationJSONTest, RefusesWhatIsNotDurationText) {
  // The quoted 5 lacks a unit and the bare 5 is not a string. 9999999h is well formed but is about
  // 3.6e19 nanoseconds, beyond the 9.2e18 that fit.
  for (const char* bad :
       {R"("5")", R"("1h 30m")", R"("abc")", "5", "null", "true", "[]", R"("9999999h")"}) {
    auto j = nlohmann::ordered_json::parse(bad);
    auto got = DurationFromJSON(j);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidDuration)) << bad;
    EXPECT_EQ(got.error().Text(), "invalid duration");
    try {
      (void)j.get<Duration>();
      // Reached only when decoding does not throw.
      ADD_FAILURE() << bad << " decoded";
    } catch (const nlohmann::json::exception& e) {
      // The text must be exact, without the prefix that the library puts before its own messages.
      EXPECT_STREQ(e.what(), "invalid duration");
    }
  }
  auto got = Parse("5");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid duration");
}

TEST(DurationTest, Helpers) {
  EXPECT_EQ(Abs(-5s), 5s);
  EXPECT_EQ(Abs(5s), 5s);
  // The most negative count has no positive counterpart, so the result saturates.
  EXPECT_EQ(Abs(Duration::min()), Duration::max());
  EXPECT_DOUBLE_EQ(Hours(90min), 1.5);
  EXPECT_DOUBLE_EQ(Minutes(90s), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(-1500ms), -1.5);
  EXPECT_EQ(Milliseconds(1999us), 1);
  EXPECT_EQ(Milliseconds(-1999us), -1);
  EXPECT_EQ(Microseconds(1999ns), 1);
  EXPECT_EQ(Nanoseconds(1s), 1000000000);
  EXPECT_EQ(String(90s), "1m30s");
}

TEST(DurationTest, RoundAndTruncate) {
  // For the largest duration and 1h the remainder is over 47 minutes, so rounding goes up, does
  // not fit and saturates. In the row of max - 10ns with a step of max - 5ns, only 5ns are missing
  // to the next multiple, so Round reaches it, while Truncate gives zero because d is smaller than
  // the step.
  struct Case {
    Duration d, m, round, truncate;
  } cases[] = {
      {1h + 15min + 30s, 1h, 1h, 1h},
      {1h + 30min, 1h, 2h, 1h},  // halfway rounds away from zero
      {-(1h + 30min), 1h, -2h, -1h},
      {-(1h + 15min), 1h, -1h, -1h},
      {1500ms, 1s, 2s, 1s},
      {7s, 0s, 7s, 7s},  // m <= 0 leaves d
      {7s, -1s, 7s, 7s},
      {Duration::max(), 1h, Duration::max(), Duration::max() - Duration::max() % 1h},
      {Duration::min(), 1h, Duration::min(), Duration::min() - Duration::min() % 1h},
      // Steps near the limits: the way up (or down) to the next multiple
      // fits, though d plus the step does not.
      {Duration::max() - 10ns, Duration::max() - 5ns, Duration::max() - 5ns, 0ns},
      {Duration::min() + 10ns, Duration::max() - 5ns, -(Duration::max() - 5ns), 0ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Round(c.d, c.m), c.round) << FormatDuration(c.d) << " " << FormatDuration(c.m);
    EXPECT_EQ(Truncate(c.d, c.m), c.truncate) << FormatDuration(c.d) << " " << FormatDuration(c.m);
  }
}

}  // namespace
}  // namespace qv::timeutil
