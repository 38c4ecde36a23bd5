/*
 * Checks that stored times have a fixed width, come back as the same instant and sort as text in
 * time order, and that ParseTime reads the looser forms and refuses malformed ones. The cases use
 * several zones, because the stored text must not depend on the zone a time was made in.
 */
#include "04_sql/sqlutil/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv::sqlutil {
namespace {

TEST(StoredTimeTest, FixedWidthUTCRoundTrip) {
  const Location* berlin = *Location::Load("Europe/Berlin");
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {Time::FromCivil(2024, 2, 19, 11, 41, 0, 500000000), "2024-02-19T11:41:00.500000000Z"},
      {Time::FromCivil(2024, 2, 19, 12, 41, 0, 1, berlin), "2024-02-19T11:41:00.000000001Z"},
      {Time(), "0001-01-01T00:00:00.000000000Z"},
      {Time::FromCivil(2006, 12, 9, 19, 0, 0, 0), "2006-12-09T19:00:00.000000000Z"},
  };
  for (const Case& c : cases) {
    std::string text = FormatTime(c.t);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), kStoredTimeSize);
    auto back = ParseTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, c.t) << text;
    // Equality compares instants and passes for the Berlin case too, so the zone of the result
    // needs its own check.
    EXPECT_TRUE(back->IsUTCZone());
  }
}

// Instants written from different zones must sort as texts in instant order.
TEST(StoredTimeTest, TextOrderIsInstantOrder) {
  const Location* tokyo = *Location::Load("Asia/Tokyo");
  const Location* ny = *Location::Load("America/New_York");
  // Local clocks would mislead here: the base reads 09:00 on March 1 in Tokyo, while the instant
  // one nanosecond later reads 19:00 on February 29 in New York.
  Time base = Time::FromCivil(2024, 3, 1, 0, 0, 0, 0);
  std::vector<Time> times = {base.In(tokyo), base.Add(kNanosecond).In(ny),
                             base.Add(-kHour).In(tokyo), base.Add(kHour * 30).In(ny)};
  std::vector<std::string> texts;
  for (const Time& t : times) texts.push_back(FormatTime(t));
  std::sort(times.begin(), times.end());
  std::sort(texts.begin(), texts.end());
  // The two lists were sorted independently, so they match pair by pair only if both orders agree.
  for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(*ParseTime(texts[i]), times[i]);
}

TEST(StoredTimeTest, ReadsOtherForms) {
  Time t = Time::FromCivil(2024, 2, 19, 11, 41, 26, 500000000);
  Time minute = Time::FromCivil(2024, 2, 19, 11, 41, 0, 0);
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-02-19 11:41:26.5 +0000 UTC", t},
      {"2024-02-19 12:41:26.5 +0100 CET m=+0.0123", t},
      {"  2024-02-19T11:41:26.5Z  ", t},
      {"2024-02-19T13:41:26.5+02:00", t},
      {"2024-02-19 11:41:26.5", t},
      {"2024-02-19T11:41", minute},
      {"2024-02-19 11:41Z", minute},
      {"2024-02-19", Time::FromCivil(2024, 2, 19, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Only February 30 and hour 25 get as far as the range check; the others fail while the text is
  // scanned.
  for (const char* bad : {"", "2024-02-30", "2024-02-19X11:41", "2024-02-19T11:41:26.5 junk",
                          "2024-02-19T25:00:00Z", "2024-02-19T11:41:26.1234567890Z", "yesterday"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::sqlutil
