/*
 * Compares durations, instants, zones and the shared digit helpers with literal expected values.
 * Most Time cases build an instant from a Unix count, calendar fields or text, apply arithmetic or
 * a zone, and read it back as RFC 3339 text, so a failure may lie in any of those steps. Equality
 * of Time ignores the zone, so what a zone does is checked through text, offset or abbreviation.
 * The named-zone cases need a tz database that knows Europe/Berlin.
 */
#include "01_vocab/base/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "01_vocab/base/time_text.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Once a larger unit appears, the smaller ones follow even when zero, as in "1h0m0s".
// Duration::min() has a magnitude of 2^63 ns, which int64 cannot hold, so a formatter that simply
// negates the count would overflow.
TEST(DurationTest, FormatTable) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-90s, "-1m30s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Micro has three spellings: "us", U+00B5 (C2 B5) and the Greek letter U+03BC (CE BC). The limit
// depends on the sign: 9223372036854775808ns is accepted only with a minus.
TEST(DurationTest, ParseTable) {
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"", 0ns},
      {"0", 0ns},
      {"-0", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"-1m30s", -90s},
      {"+5s", 5s},
      {"1h30m", 90min},
      {"1.5us", 1500ns},
      {"1.5\xC2\xB5s", 1500ns},
      {"1.5\xCE\xBCs", 1500ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : ok) {
    auto got = ParseDuration(c.text);
    // The result is dereferenced next, so a failure has to leave the test here.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A bare number needs a unit unless it is zero. 3000000h is 1.08e19 ns, past the limit of about
  // 9.22e18.
  for (const char* bad : {"5", "1", "-", "+", ".", "s", "1x", "1h 2m", " 1s",
                          "9223372036854775808ns", "3000000h", "1.5.5s", "1e3s"}) {
    auto got = ParseDuration(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidDuration));
    EXPECT_EQ(got.error().Text(), "invalid duration");
  }
}

TEST(DurationTest, RoundTrip) {
  // The explicit element type converts the mixed chrono units to Duration; a plain braced list of
  // them would not deduce one type.
  for (Duration d :
       std::initializer_list<Duration>{1ns, 999ns, 1001us, 59s, 61min, -3h, 123456789012345ns}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
}

// The default Time lies 719162 days before 1970, so Unix second 0 is an ordinary instant and not
// the zero time.
TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.weekday, 1);  // a Monday
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, RFC3339Format) {
  Time t = Time::FromUnix(1708342860, 0);  // 2024-02-19T11:41:00Z
  EXPECT_EQ(t.FormatRFC3339(), "2024-02-19T11:41:00Z");
  EXPECT_EQ(Time::FromUnix(1708342860, 120000000).FormatRFC3339(), "2024-02-19T11:41:00.12Z");
  EXPECT_EQ(Time::FromUnix(1708342860, 1).FormatRFC3339(), "2024-02-19T11:41:00.000000001Z");
  // The half second is cut, not rounded up to 11:41:01.
  EXPECT_EQ(Time::FromUnix(1708342860, 500000000).FormatRFC3339Seconds(), "2024-02-19T11:41:00Z");
  // In() keeps the instant and shifts only the display: 11:41 plus 7200 s reads 13:41.
  Time plus2 = Time::FromUnix(1708342860, 500000000).In(Location::Fixed(7200));
  EXPECT_EQ(plus2.FormatRFC3339(), "2024-02-19T13:41:00.5+02:00");
  EXPECT_EQ(Time::FromUnix(0).In(Location::Fixed(-(5 * 3600 + 30 * 60))).FormatRFC3339(),
            "1969-12-31T18:30:00-05:30");
  // Around the edges of four-digit years and two-digit offset hours, where
  // the text takes another path.
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromCivil(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z"},
      {Time::FromCivil(0, 1, 1, 0, 0, 0, 10), "0000-01-01T00:00:00.00000001Z"},
      {Time::FromCivil(-1, 12, 31, 0, 0, 0, 0), "-0001-12-31T00:00:00Z"},
      {Time::FromUnix(0, 100).In(Location::Fixed(99 * 3600 + 59 * 60)),
       "1970-01-05T03:59:00.0000001+99:59"},
      {Time::FromUnix(0).In(Location::Fixed(-100 * 3600)), "1969-12-27T20:00:00-100:00"},
  };
  // Large offsets move the date too: +99:59 is 4 days 3:59, giving January 5 at 03:59, and -100:00
  // is 4 days 4 hours back, giving December 27 at 20:00.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.want);
    // The leading bracket shows that appending keeps what out already holds.
    std::string out = "[";
    c.t.AppendRFC3339(out);
    EXPECT_EQ(out, std::string("[") + c.want);
  }
  std::string out = "at ";
  plus2.AppendRFC3339(out);
  EXPECT_EQ(out, "at " + plus2.FormatRFC3339());
}

TEST(TimeTest, DefaultTextForm) {
  EXPECT_EQ(Time::FromUnix(1708342860).String(), "2024-02-19 11:41:00 +0000 UTC");
  EXPECT_EQ(Time::FromUnix(1708342860, 120000000).String(), "2024-02-19 11:41:00.12 +0000 UTC");
  // A fixed zone without a name repeats its offset in place of the abbreviation.
  EXPECT_EQ(Time::FromUnix(1708342860).In(Location::Fixed(-(5 * 3600 + 30 * 60))).String(),
            "2024-02-19 06:11:00 -0530 -0530");
  EXPECT_EQ(Time::FromUnix(1708342860).In(Location::Fixed(3600, "CET")).String(),
            "2024-02-19 12:41:00 +0100 CET");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(TimeTest, RFC3339Parse) {
  auto t = Time::ParseRFC3339("2024-02-19T13:41:00.5+02:00");
  ASSERT_TRUE(t.has_value());
  // The offset is subtracted to get the instant: 13:41 at +02:00 is 11:41 UTC.
  EXPECT_EQ(t->Unix(), 1708342860);
  EXPECT_EQ(t->Nanosecond(), 500000000);
  EXPECT_EQ(t->OffsetSeconds(), 7200);
  EXPECT_EQ(t->FormatRFC3339(), "2024-02-19T13:41:00.5+02:00");
  auto z = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->IsZero());
  EXPECT_TRUE(z->IsUTCZone());
  // Parsing is strict where FromCivil normalises: February 30 and hour 24 are refused, as are a
  // point without digits, an offset without a colon and trailing text.
  for (const char* bad :
       {"", "2024-02-19", "2024-02-19T13:41:00", "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-02-19T24:00:00Z", "2024-02-19T13:41:00.Z", "2024-02-19T13:41:00+0200",
        "2024-02-19 13:41:00Z", "2024-02-19T13:41:00Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

// The shared digit readers stop at the text's end and at the ninth
// fractional digit; the writer pads and keeps the sign.
TEST(TimeTextTest, DigitsAtTheEdges) {
  int v = -1;
  EXPECT_TRUE(ReadFixedDigits("x2024", 1, 4, &v));
  EXPECT_EQ(v, 2024);
  EXPECT_FALSE(ReadFixedDigits("2024", 1, 4, &v));
  // Even zero digits cannot be read from beyond the end. A bound computed as size minus pos would
  // wrap round here, both being unsigned.
  EXPECT_FALSE(ReadFixedDigits("2024", 5, 0, &v));
  EXPECT_FALSE(ReadFixedDigits("20a4", 0, 4, &v));

  // Reading starts just after the point. All ten digits are consumed, so pos becomes 11, but the
  // tenth does not change the nanoseconds.
  std::size_t pos = 1;
  int64_t ns = -1;
  EXPECT_EQ(ReadNanoFraction(".1234567891Z", &pos, &ns), 10u);
  EXPECT_EQ(ns, 123456789);
  EXPECT_EQ(pos, 11u);
  // With no digits the value is still set to 0, so only the returned count tells a missing
  // fraction from a zero one.
  EXPECT_EQ(ReadNanoFraction("Z", &(pos = 0), &ns), 0u);
  EXPECT_EQ(ns, 0);

  std::string out;
  // The width counts digits without the sign and is a minimum: -7 at width 3 gives "-007", and
  // 12345 at width 2 stays whole.
  AppendZeroPadded(&out, 7, 4);
  AppendZeroPadded(&out, -7, 3);
  AppendZeroPadded(&out, 12345, 2);
  AppendZeroPadded(&out, INT64_MIN, 1);
  EXPECT_EQ(out, "0007-00712345-9223372036854775808");

  EXPECT_TRUE(IsValidDateTime(2024, 2, 29, 23, 59, 59));
  EXPECT_FALSE(IsValidDateTime(2023, 2, 29, 0, 0, 0));
  EXPECT_FALSE(IsValidDateTime(2024, 1, 1, 0, 0, 60));
}

TEST(TimeTest, CivilRoundTripAndNormalisation) {
  Time t = Time::FromCivil(2024, 2, 29, 23, 59, 59, 999999999);
  CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  // Counted from 1: 31 days of January plus 29.
  EXPECT_EQ(c.yearday, 60);
  EXPECT_EQ(t.Add(1ns).FormatRFC3339(), "2024-03-01T00:00:00Z");
  // Month 13 is January of the next year; day 0 is the last of the month before.
  EXPECT_EQ(Time::FromCivil(2023, 13, 1, 0, 0, 0, 0).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2024, 3, 0, 0, 0, 0, 0).FormatRFC3339(), "2024-02-29T00:00:00Z");
  // The month is added before normalising: February 31 is two days past February 29, hence March 2
  // and not a clamp to the month's end.
  EXPECT_EQ(Time::FromCivil(2024, 1, 31, 0, 0, 0, 0).AddDate(0, 1, 0).FormatRFC3339(),
            "2024-03-02T00:00:00Z");
}

TEST(TimeTest, NamedZoneAcrossDaylightSaving) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // 2024-03-31 02:30 does not exist in Berlin: the offset before the change applies.
  Time gap = Time::FromCivil(2024, 3, 31, 2, 30, 0, 0, *berlin);
  // 02:30 at the old +01:00 is 01:30 UTC, which is after the change at 01:00 UTC and therefore
  // displays as 03:30 at +02:00.
  EXPECT_EQ(gap.UTC().FormatRFC3339(), "2024-03-31T01:30:00Z");
  EXPECT_EQ(gap.FormatRFC3339(), "2024-03-31T03:30:00+02:00");
  // 2024-10-27 02:30 happens twice: the earlier instant is taken.
  Time twice = Time::FromCivil(2024, 10, 27, 2, 30, 0, 0, *berlin);
  EXPECT_EQ(twice.UTC().FormatRFC3339(), "2024-10-27T00:30:00Z");
  EXPECT_EQ(twice.ZoneAbbrev(), "CEST");
  // One hour later the wall clock reads 02:30 again, now at +01:00.
  EXPECT_EQ(twice.Add(std::chrono::hours(1)).FormatRFC3339(), "2024-10-27T02:30:00+01:00");
  EXPECT_FALSE(Location::Load("Mars/Olympus").has_value());
  EXPECT_EQ(Location::Load("Mars/Olympus").error().Text(), "unknown time zone Mars/Olympus");
}

TEST(TimeTest, ArithmeticAndOrder) {
  Time a = Time::FromUnix(10, 900000000);
  Time b = a.Add(200ms);
  EXPECT_EQ(b.Unix(), 11);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.In(Location::Fixed(3600)), a);  // comparison is by instant
  // The gap of about 1969 years exceeds the roughly 292 years a Duration can hold.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), Duration::min());
  // Seconds round down so that the nanosecond part stays non-negative: -1 ms is second -1 plus 999
  // ms.
  EXPECT_EQ(Time::FromUnixMilli(-1).FormatRFC3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromUnix(3599, 5).Truncate(1h).FormatRFC3339(), "1970-01-01T00:00:00Z");
  Time now = Now();
  EXPECT_TRUE(now.IsUTCZone());
  // A plausibility bound in November 2023; a machine whose clock is set earlier fails here.
  EXPECT_GT(now.Unix(), 1700000000);
}

// Times at the ends of the seconds' range saturate instead of wrapping
// (the sanitizer build aborts on any signed overflow on the way).
TEST(TimeTest, ExtremeTimesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Nanoseconds count upwards from the second, also for negative seconds, so the latest instant
  // has 999999999 and the earliest has 0.
  const Time latest = Time::FromUnix(kMax, 999999999);
  const Time earliest = Time::FromUnix(kMin);

  EXPECT_EQ(Time::FromUnix(kMax).Add(1s).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMax).Add(Duration::max()), latest);
  EXPECT_EQ(earliest.Add(-1ns), earliest);
  EXPECT_EQ(earliest.Add(Duration::min()), earliest);
  // Nanoseconds outside one second carry or borrow first, and that step must saturate as well.
  EXPECT_EQ(Time::FromUnix(kMax, 2000000000), latest);
  EXPECT_EQ(Time::FromUnix(kMin, -1), earliest);
  EXPECT_EQ(latest.Sub(earliest), Duration::max());
  EXPECT_EQ(earliest.Sub(latest), Duration::min());

  // Rounding down gives -9223372036854776 s plus 192 ms. On the way back, seconds times 1000 alone
  // would overflow although the final sum fits.
  EXPECT_EQ(Time::FromUnixMilli(kMin).Unix(), -9223372036854776);
  EXPECT_EQ(Time::FromUnixMilli(kMin).Nanosecond(), 192000000);
  EXPECT_EQ(Time::FromUnixMilli(kMax).Nanosecond(), 807000000);
  EXPECT_EQ(Time::FromUnixMilli(kMin).UnixMilli(), kMin);
  EXPECT_EQ(Time::FromUnixNano(kMin).Unix(), -9223372037);
  EXPECT_EQ(Time::FromUnixNano(kMin).Nanosecond(), 145224192);
  EXPECT_EQ(Time::FromUnixNano(kMin).UnixNano(), kMin);
  EXPECT_EQ(latest.UnixMilli(), kMax);
  EXPECT_EQ(earliest.UnixMilli(), kMin);

  EXPECT_EQ(Time::FromUnix(kMax).FormatRFC3339(), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(earliest.FormatRFC3339(), "-292277022657-01-27T08:29:52Z");
  // An offset moves the wall clock past the range of the seconds.
  EXPECT_EQ(Time::FromUnix(kMax).In(Location::Fixed(3600)).FormatRFC3339(),
            "292277026596-12-04T16:30:07+01:00");
  EXPECT_EQ(earliest.In(Location::Fixed(-3600)).FormatRFC3339(),
            "-292277022657-01-27T07:29:52-01:00");
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // Only completion without overflow matters here; the exact text would depend on the zone's
  // rules.
  EXPECT_FALSE(latest.In(*berlin).FormatRFC3339().empty());
  EXPECT_FALSE(earliest.In(*berlin).String().empty());

  // The multiple below lies outside the range, so the result stays at the earliest instant.
  EXPECT_EQ(earliest.Truncate(Duration::max()), earliest);
  EXPECT_EQ(latest.Truncate(1s), Time::FromUnix(kMax));
  EXPECT_EQ(Time::FromCivil(kMax, 1, 1, 0, 0, 0, 0), latest);
  EXPECT_EQ(Time::FromCivil(kMin, 1, 1, 0, 0, 0, 0), earliest);
  // Day 1 is offset 0, so day -2^31 lies 2^31 + 1 days earlier, a count that int cannot hold.
  EXPECT_EQ(Time::FromCivil(2024, 1, std::numeric_limits<int>::min(), 0, 0, 0, 0).Unix(),
            Time::FromCivil(2024, 1, 1, 0, 0, 0, 0).Unix() - ((int64_t{1} << 31) + 1) * 86400);
  EXPECT_EQ(latest.AddDate(1, 0, 0), latest);
  EXPECT_EQ(earliest.AddDate(-1, 0, 0), earliest);
}

// Before year 1 the time since the zero time is negative: truncating must
// still round down and keep the nanosecond in range.
TEST(TimeTest, TruncateBeforeTheZeroTime) {
  // With 100ms, 23:59:59.55 is -0.45 s from the zero time and must go down to -0.5 s; rounding
  // towards zero would give 59.6. With 7s, June 1 is -18489600 s and the multiple below is
  // -18489604, hence 23:59:56 of the day before.
  const struct {
    const char* in;
    Duration step;
    const char* want;
  } cases[] = {
      {"0000-12-31T23:59:59.55Z", 100ms, "0000-12-31T23:59:59.5Z"},
      {"0000-12-31T23:59:59.55Z", 1s, "0000-12-31T23:59:59Z"},
      {"0000-12-31T23:59:59.55Z", 24h, "0000-12-31T00:00:00Z"},
      {"0000-06-01T00:00:00.000000001Z", 1ns, "0000-06-01T00:00:00.000000001Z"},
      {"0000-06-01T00:00:00.3Z", 7s, "0000-05-31T23:59:56Z"},
      {"0001-01-01T00:00:00.55Z", 100ms, "0001-01-01T00:00:00.5Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    Time got = t->Truncate(c.step);
    EXPECT_EQ(got.FormatRFC3339(), c.want) << c.in << " by " << FormatDuration(c.step);
    EXPECT_GE(got.Nanosecond(), 0) << c.in;
    EXPECT_LE(got, *t) << c.in;
  }
}

}  // namespace
}  // namespace qv
