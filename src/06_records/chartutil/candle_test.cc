/*
 * Checks candle parsing, trade folding, gap filling, column keywords and JSON against literal
 * expected values. Small helpers build decimals, times on one fixed day and flat candles, so a
 * case shows only what matters to it. The gap tests are split in two: one compares filled lists
 * candle by candle, the other runs a table of refused lists and compares code and message. Tests
 * share no state and can run in any order.
 */
#include "06_records/chartutil/candle.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::chartutil {
namespace {

Decimal D(std::string_view s) { return Decimal::MustParse(s); }

Time At(int h, int m) { return Time::FromCivil(2024, 6, 10, h, m, 0, 0); }

// All four prices equal close, the same shape as a filler. The default volume of 1 is what tells
// an input candle from a filler, whose volume is zero.
Candle C(Time t, std::string_view close, std::string_view volume = "1") {
  return Candle{t, D(close), D(close), D(close), D(close), D(volume)};
}

// Reduces a list to its opening times, so that the sequence can be compared apart from the prices.
std::vector<Time> Times(const std::vector<Candle>& cs) {
  std::vector<Time> out;
  for (const Candle& c : cs) out.push_back(c.OpenedAt);
  return out;
}

TEST(CandleTest, ParseCandle) {
  // The five values all differ, so two swapped fields would show. The volume also shows that
  // trailing zeros do not matter when decimals are compared.
  auto c = ParseCandle(At(10, 0), "1.5", "2", "1", "1.75", "100.000");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (Candle{At(10, 0), D("1.5"), D("2"), D("1"), D("1.75"), D("100")}));

  const Location* plus2 = Location::Fixed(7200);
  auto zoned = ParseCandle(At(10, 0).In(plus2), "1", "1", "1", "1", "1");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(zoned->OpenedAt.OffsetSeconds(), 7200);  // the zone is kept

  EXPECT_EQ(ParseCandle(Time(), "1", "1", "1", "1", "1").error(), ErrInvalidOpenTime);
  // Only times from 1970 to the end of year 9999 can be an exchange's.
  for (Time t : {Time::FromUnix(-1), Time::FromUnix(253402300800),
                 Time::FromUnix(std::numeric_limits<int64_t>::min())}) {
    EXPECT_EQ(ParseCandle(t, "1", "1", "1", "1", "1").error(), ErrInvalidOpenTime) << t.Unix();
  }
  // The last accepted second and, below, the first one; the refused values above include their
  // direct neighbours, 253402300800 and -1.
  EXPECT_TRUE(ParseCandle(Time::FromUnix(253402300799), "1", "1", "1", "1", "1").has_value());
  EXPECT_TRUE(ParseCandle(Time::FromUnix(0), "1", "1", "1", "1", "1").has_value());
  EXPECT_EQ(ErrInvalidOpenTime.Text(), "invalid open time");
  // The first bad text in field order decides the error.
  auto bad = ParseCandle(At(10, 0), "1", "x", "1", "y", "1");
  ASSERT_FALSE(bad.has_value());
  // The expected text comes from the decimal parser itself, so this test does not depend on its
  // wording.
  EXPECT_EQ(bad.error().Text(), Decimal::Parse("x").error().Text());
}

TEST(CandleTest, UpdateFoldsTrades) {
  Candle c;
  c.OpenedAt = At(10, 0);
  // The first trade sets open, high and low to 10. The second raises the high to 12, the third
  // lowers the low to 9 and leaves the close there, and the volume is 2 + 1 + 1 = 4.
  c.Update(D("10"), D("2"));
  c.Update(D("12"), D("1"));
  c.Update(D("9"), D("1"));
  EXPECT_EQ(c, (Candle{At(10, 0), D("10"), D("12"), D("9"), D("9"), D("4")}));
}

TEST(CandleTest, FillCandleGapsFillsHolesWithFlatCandles) {
  // Five candles ending at 10:04 start at 10:00, so the first input fits. The holes at 10:01 and
  // 10:02 lie between inputs, and the one at 10:04 comes after the last input.
  auto out = FillCandleGaps({C(At(10, 0), "7"), C(At(10, 3), "9")}, Interval("1min"), 5, At(10, 4));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(Times(*out),
            (std::vector<Time>{At(10, 0), At(10, 1), At(10, 2), At(10, 3), At(10, 4)}));
  EXPECT_EQ((*out)[1], (Candle{At(10, 1), D("7"), D("7"), D("7"), D("7"), Decimal()}));
  EXPECT_EQ((*out)[2], (Candle{At(10, 2), D("7"), D("7"), D("7"), D("7"), Decimal()}));
  EXPECT_EQ((*out)[3], C(At(10, 3), "9"));
  // A hole at the end takes the close of the latest input, 9, and not the 7 that filled the
  // earlier holes.
  EXPECT_EQ((*out)[4], (Candle{At(10, 4), D("9"), D("9"), D("9"), D("9"), Decimal()}));

  // Calendar intervals step by calendar months.
  auto months = FillCandleGaps({C(Time::FromCivil(2024, 1, 1, 0, 0, 0, 0), "1"),
                                C(Time::FromCivil(2024, 3, 1, 0, 0, 0, 0), "3")},
                               Interval("1month"), 3, Time::FromCivil(2024, 3, 20, 0, 0, 0, 0));
  // The end of 20 March falls in the period starting 1 March. Two months back from there is 1
  // January, which matches the first input and leaves February as the only hole.
  ASSERT_TRUE(months.has_value()) << months.error().Text();
  EXPECT_EQ((*months)[1].OpenedAt, Time::FromCivil(2024, 2, 1, 0, 0, 0, 0));
  EXPECT_EQ((*months)[1].Close, D("1"));
}

TEST(CandleTest, FillCandleGapsRefusals) {
  const Interval m("1min");
  struct Case {
    std::string name;
    std::vector<Candle> in;
    int64_t count;
    Time end;
    std::string_view message;
  };
  const std::string_view kNumber = "exchange returned invalid number of candles";
  const std::string_view kStart =
      "exchange returned invalid candle data (invalid start candle time)";
  const std::string_view kMiddle =
      "exchange returned invalid candle data (invalid middle candle time)";
  // The start cases expect 10:00, as three minutes ending at 10:02 begin there. In "beyond the
  // range" fillers take 10:01 and 10:02, and the leftover 10:05 stands where 10:03 is due. In "out
  // of order" the 10:01 input is passed over: a filler takes its place, the list runs to 10:03,
  // and the leftover 10:01 then breaks the sequence. A candle one second off the grid never equals
  // a period start and is left over in the same way.
  const Case cases[] = {
      {"empty", {}, 3, At(10, 2), kNumber},
      {"too many",
       {C(At(10, 0), "1"), C(At(10, 1), "1"), C(At(10, 2), "1")},
       2,
       At(10, 2),
       kNumber},
      {"zero count", {C(At(10, 0), "1")}, 0, At(10, 0), kNumber},
      {"late start", {C(At(10, 1), "1")}, 3, At(10, 2), kStart},
      {"beyond the range", {C(At(10, 0), "1"), C(At(10, 5), "1")}, 3, At(10, 2), kMiddle},
      {"out of order",
       {C(At(10, 0), "1"), C(At(10, 2), "1"), C(At(10, 1), "1")},
       4,
       At(10, 3),
       kMiddle},
      {"off the grid", {C(At(10, 0), "1"), C(At(10, 1).Add(kSecond), "1")}, 3, At(10, 2), kMiddle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = FillCandleGaps(c.in, m, c.count, c.end);
    // An ASSERT leaves the whole test, so error() is not reached on a successful result; the later
    // cases are then skipped too.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(errutil::Code(out.error()), 400);
    EXPECT_EQ(out.error().Text(), c.message);
  }
  // Exactly count candles come back as they are, in any order.
  std::vector<Candle> shuffled = {C(At(10, 5), "1"), C(At(9, 0), "2")};
  // Two candles ending at 10:02 would have to start at 10:01, yet the first opens at 10:05. The
  // call succeeds because the length test returns before any time is looked at.
  auto same = FillCandleGaps(shuffled, m, 2, At(10, 2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, shuffled);
}

TEST(CandleFieldTest, KeywordsAndExtract) {
  const std::pair<CandleField, std::string_view> keywords[] = {
      {CandleField::kOpen, "open"},     {CandleField::kHigh, "high"},
      {CandleField::kLow, "low"},       {CandleField::kClose, "close"},
      {CandleField::kVolume, "volume"}, {CandleField::kTypicalPrice, "typical-price"},
  };
  for (const auto& [field, keyword] : keywords) {
    // An empty Error converts to false, so false means the field is valid.
    EXPECT_FALSE(Validate(field));
    EXPECT_EQ(*MarshalText(field), keyword);
    EXPECT_EQ(*ParseCandleField(keyword), field);
  }
  // One case each for a capital letter, a leading space, an underscore in place of the hyphen, and
  // empty text.
  for (std::string_view bad : {"Close", " close", "typical_price", ""}) {
    EXPECT_EQ(ParseCandleField(bad).error(), ErrInvalidCandleField) << bad;
  }
  // 0 and 7 are the direct neighbours of the valid range 1 to 6.
  for (int v : {0, 7, -1}) {
    EXPECT_EQ(Validate(static_cast<CandleField>(v)), ErrInvalidCandleField);
    EXPECT_EQ(MarshalText(static_cast<CandleField>(v)).error(), ErrInvalidCandleField);
  }

  Candle c{At(10, 0), D("5"), D("3"), D("1"), D("1"), D("8")};
  // (3 + 1 + 1) / 3, rounded up in the 16th decimal place. The open of 5 takes no part.
  EXPECT_EQ(Extract(CandleField::kTypicalPrice, c).String(), "1.6666666666666667");
  EXPECT_EQ(Extract(CandleField::kVolume, c), D("8"));
  EXPECT_TRUE(Extract(static_cast<CandleField>(7), c).IsZero());
  std::vector<Candle> list = {c, C(At(10, 1), "4")};
  EXPECT_EQ(FromCandles(list, CandleField::kOpen), (std::vector<Decimal>{D("5"), D("4")}));
  EXPECT_TRUE(FromCandles({}, CandleField::kOpen).empty());
}

TEST(CandleTest, JSON) {
  // The 500000000 nanoseconds are half a second, which must come out as ".5". The open of 1.50 is
  // written without its trailing zero.
  Candle c{Time::FromUnix(1718013600, 500000000), D("1.50"), D("2"), D("1"), D("1.75"), D("0")};
  nlohmann::ordered_json j = c;
  // Comparing the whole dump also pins the order of the keys.
  EXPECT_EQ(j.dump(), R"({"opened_at":"2024-06-10T10:00:00.5Z","open":"1.5","high":"2","low":"1",)"
                      R"("close":"1.75","volume":"0"})");
  auto back = CandleFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // Numbers are read too; a bad member names itself.
  auto num =
      CandleFromJSON(nlohmann::json::parse(R"({"opened_at":"2024-06-10T10:00:00Z","open":1.5})"));
  // Four members are missing here and the read still succeeds, so absence is not an error.
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(num->Open, D("1.5"));
  // Each object holds a single, bad member, and the absent ones are not reported. The array is
  // refused before any member is read, hence the message about the candle as a whole.
  for (auto [text, message] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"opened_at":"yesterday"})", "invalid opened_at"},
           {R"({"high":"x"})", "invalid high"},
           {R"({"volume":true})", "invalid volume"},
           {R"([1,2])", "invalid candle"}}) {
    auto r = CandleFromJSON(nlohmann::json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), message);
    EXPECT_EQ(errutil::Code(r.error()), 400);
  }
}

}  // namespace
}  // namespace qv::chartutil
