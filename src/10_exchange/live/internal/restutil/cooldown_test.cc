/*
 * Checks that a rate-limit reply becomes a refusal period of the right length and that request
 * metrics carry the flags their result implies. The first cooldown test feeds FromReply various
 * Retry-After headers on the default clock and then asks Check; the second repeats this on a
 * ManualClock stepped to the last nanosecond. ReportRequest is observed through Recorder, which
 * turns each collector call into a line of text, so order and flags compare as one vector.
 */
#include "10_exchange/live/internal/restutil/cooldown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "06_records/exchutil/records.h"

namespace qv::live::restutil {
namespace {

httpserver::Header RetryAfter(std::string_view value) {
  httpserver::Header h;
  h.Set("Retry-After", value);
  return h;
}

TEST(CooldownTest, RateLimitRepliesCoolDown) {
  struct Case {
    const char* name;
    httpserver::Header header;
    // Set against the expected outcome where the header is readable: "5" must cool down despite a
    // zero fallback, and "0" must not despite an hour's, so using the wrong source fails the case.
    Duration fallback;
    bool cooling;  // afterwards
  };
  const Case cases[] = {
      {"seconds", RetryAfter("5"), Duration::zero(), true},
      {"zero seconds", RetryAfter("0"), kHour, false},
      {"date in the past", RetryAfter("Tue, 20 Oct 2015 07:28:00 GMT"), kHour, false},
      // Unreadable or missing: the fallback, never no cool-down at all.
      {"unreadable", RetryAfter("soon"), kHour, true},
      {"missing", httpserver::Header(), kHour, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cooldown cd;
    EXPECT_FALSE(cd.Check());
    Error err = cd.FromReply(c.header, c.fallback);
    EXPECT_EQ(err, exchutil::ErrCooldown);  // the reply itself always fails so
    EXPECT_EQ(cd.Check() == exchutil::ErrCooldown, c.cooling);
  }
  Cooldown cd;
  EXPECT_EQ(cd.FromReply(RetryAfter("3600")), exchutil::ErrCooldown);
  cd.Start(Duration::zero());  // a later reply replaces the period
  EXPECT_FALSE(cd.Check());
  // Now plus the largest Duration can exceed what a time point holds; such a period must still
  // refuse requests, not wrap into the past.
  cd.Start(Duration::max());
  EXPECT_EQ(cd.Check(), exchutil::ErrCooldown);
}

// The period ends exactly when it should, on the cool-down's clock: both
// its length and a Retry-After date are read there.
TEST(CooldownTest, ThePeriodRunsOnTheGivenClock) {
  struct Case {
    const char* name;
    std::string retry_after;
    Duration lasts;
  };
  // This start reads 22:13:20 GMT on the day the date case names, so its 22:13:30 lies 10 s ahead.
  ManualClock clock(Time::FromUnix(1'700'000'000));
  const Case cases[] = {
      {"seconds", "5", 5 * kSecond},
      {"a date", "Tue, 14 Nov 2023 22:13:30 GMT", 10 * kSecond},  // 10 s after the start
      {"missing", "", kDefaultCooldown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cooldown cd(&clock);
    // Undoes the previous case's advance. Without it the date case would start at 22:13:25 and ask
    // for only 5 s.
    clock.Set(Time::FromUnix(1'700'000'000));
    httpserver::Header header =
        c.retry_after.empty() ? httpserver::Header() : RetryAfter(c.retry_after);
    EXPECT_EQ(cd.FromReply(header), exchutil::ErrCooldown);
    clock.Advance(c.lasts - kNanosecond);
    EXPECT_EQ(cd.Check(), exchutil::ErrCooldown);
    clock.Advance(kNanosecond);
    EXPECT_FALSE(cd.Check());
  }
}

// Yields lines such as "count /candles GET - ok". The measured time cannot be predicted, so only
// its sign is checked: a negative one would add a suffix and break the comparison.
class Recorder final : public exchutil::MetricsCollector {
 public:
  std::vector<std::string> calls;
  void IncMessagesCount(std::string_view, std::string_view) override {}
  void IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                       bool success) override {
    calls.push_back("count " + std::string(endpoint) + " " + std::string(method) + " " +
                    (cooldown ? "cooldown" : "-") + " " + (success ? "ok" : "failed"));
  }
  void ObserveRequestDuration(std::string_view endpoint, std::string_view method, Duration d,
                              bool cooldown, bool success) override {
    calls.push_back("time " + std::string(endpoint) + " " + std::string(method) + " " +
                    (cooldown ? "cooldown" : "-") + " " + (success ? "ok" : "failed") +
                    (d >= Duration::zero() ? "" : " negative"));
  }
};

TEST(ReportRequestTest, FlagsFollowTheResult) {
  Recorder r;
  const SteadyTime start = std::chrono::steady_clock::now();
  ReportRequest(&r, "/candles", "GET", start, Error());
  ReportRequest(&r, "/orders", "POST", start, WrapError(exchutil::ErrCooldown, "custom"));
  ReportRequest(&r, "/orders", "DELETE", start, NewError("boom"));
  // Adds no line, so the three reports above leave six, a count before a time for each.
  ReportRequest(nullptr, "/x", "GET", start, Error());
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "count /candles GET - ok",
                         "time /candles GET - ok",
                         "count /orders POST cooldown failed",
                         "time /orders POST cooldown failed",
                         "count /orders DELETE - failed",
                         "time /orders DELETE - failed",
                     }));
}

}  // namespace
}  // namespace qv::live::restutil
