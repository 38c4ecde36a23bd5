#include "06_records/chartutil/interval.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"

namespace qv::chartutil {

const Error ErrInvalidInterval = errutil::NewStatus(400, "invalid interval");

namespace {

using Kind = Interval::Kind;

enum class Unit { kSeconds, kDays, kMonths, kYears };

struct Width {
  std::string_view keyword;
  std::string_view alias;  // the singular spelling, when the keyword is plural
  Unit unit;
  int64_t size;  // seconds, days, months or years per step
};

constexpr std::array<Width, 16> kWidths = {{
    {"1min", "", Unit::kSeconds, 60},
    {"3mins", "3min", Unit::kSeconds, 3 * 60},
    {"5mins", "5min", Unit::kSeconds, 5 * 60},
    {"15mins", "15min", Unit::kSeconds, 15 * 60},
    {"30mins", "30min", Unit::kSeconds, 30 * 60},
    {"1hour", "", Unit::kSeconds, 3600},
    {"2hours", "2hour", Unit::kSeconds, 2 * 3600},
    {"4hours", "4hour", Unit::kSeconds, 4 * 3600},
    {"6hours", "6hour", Unit::kSeconds, 6 * 3600},
    {"8hours", "8hour", Unit::kSeconds, 8 * 3600},
    {"12hours", "12hour", Unit::kSeconds, 12 * 3600},
    {"1day", "", Unit::kDays, 1},
    {"3days", "3day", Unit::kDays, 3},
    {"1week", "", Unit::kDays, 7},
    {"1month", "", Unit::kMonths, 1},
    {"1year", "", Unit::kYears, 1},
}};

Kind KindOf(std::string_view text) {
  for (std::size_t i = 0; i < kWidths.size(); ++i) {
    if (kWidths[i].keyword == text) return static_cast<Kind>(i);
  }
  return Kind::kUnknown;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// count * size, saturated; no real caller comes near the limits, but the
// arithmetic must not overflow on any input.
int64_t MulSat(int64_t count, int64_t size) {
  int64_t out;
  if (__builtin_mul_overflow(count, size, &out)) {
    return (count < 0) == (size < 0) ? std::numeric_limits<int64_t>::max()
                                     : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t AddSat(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Calendar fields take int; a count beyond that range is clamped.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max() / 2) return std::numeric_limits<int>::max() / 2;
  if (v < std::numeric_limits<int>::min() / 2) return std::numeric_limits<int>::min() / 2;
  return static_cast<int>(v);
}

// Midnight of the day that is `back` days before t's day, in t's zone.
Time MidnightBefore(const CivilTime& c, int back, const Location* loc) {
  return Time::FromCivil(c.year, c.month, c.day - back, 0, 0, 0, 0, loc);
}

struct Canonical {
  std::array<Interval, 16> all;
  Interval empty;
};

}  // namespace

Interval::Interval(std::string_view text) : text_(text), kind_(KindOf(text)) {}

const Interval& IntervalOf(Interval::Kind kind) {
  static const Canonical* canonical = [] {
    auto* c = new Canonical;
    for (std::size_t i = 0; i < kWidths.size(); ++i) c->all[i] = Interval(kWidths[i].keyword);
    return c;
  }();
  if (kind == Kind::kUnknown) return canonical->empty;
  return canonical->all[static_cast<std::size_t>(kind)];
}

std::span<const Interval> AllIntervals() {
  return std::span<const Interval>(&IntervalOf(Kind::k1Min), kWidths.size());
}

Result<Interval> ParseInterval(std::string_view text) {
  text = stringutil::TrimASCIISpace(text);
  // Longest accepted spelling is "12hours".
  if (text.empty() || text.size() > 7) return Fail(ErrInvalidInterval);
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) buf[i] = stringutil::ASCIILower(text[i]);
  std::string_view lower(buf, text.size());
  for (std::size_t i = 0; i < kWidths.size(); ++i) {
    if (kWidths[i].keyword == lower || (!kWidths[i].alias.empty() && kWidths[i].alias == lower)) {
      return IntervalOf(static_cast<Kind>(i));
    }
  }
  return Fail(ErrInvalidInterval);
}

Time Interval::NextTime(const Time& t, int64_t count) const {
  if (kind_ == Kind::kUnknown || count == 0) return t;
  const Width& width = kWidths[static_cast<std::size_t>(kind_)];
  switch (width.unit) {
    case Unit::kSeconds:
      return Time::FromUnix(AddSat(t.Unix(), MulSat(count, width.size)), t.Nanosecond())
          .In(t.Loc());
    case Unit::kDays:
      // UTC days all have 86400 seconds; zones with clock changes need the
      // calendar.
      if (t.IsUTCZone()) {
        return Time::FromUnix(AddSat(t.Unix(), MulSat(MulSat(count, width.size), 86400)),
                              t.Nanosecond());
      }
      return t.AddDate(0, 0, ClampInt(MulSat(count, width.size)));
    case Unit::kMonths:
      return t.AddDate(0, ClampInt(count), 0);
    case Unit::kYears:
      return t.AddDate(ClampInt(count), 0, 0);
  }
  return t;
}

Time Interval::CurrentStart(const Time& t) const {
  if (kind_ == Kind::kUnknown) return t;
  const Width& width = kWidths[static_cast<std::size_t>(kind_)];
  if (width.unit == Unit::kSeconds) {
    // Every fixed width divides a day and the zero instant is a UTC
    // midnight, so the grid from the zero instant is the grid from 1970.
    int64_t sec = t.Unix();
    return Time::FromUnix(AddSat(sec, -FloorMod(sec, width.size)), 0).In(t.Loc());
  }
  if (t.IsUTCZone() && (kind_ == Kind::k1Day || kind_ == Kind::k1Week)) {
    int64_t days = FloorDiv(t.Unix(), 86400);
    if (kind_ == Kind::k1Week) days -= FloorMod(days + 3, 7);  // 1970-01-01 was a Thursday
    return Time::FromUnix(MulSat(days, 86400), 0);
  }
  const Location* loc = t.Loc();
  CivilTime c = t.Civil();
  switch (kind_) {
    case Kind::k1Day:
      return MidnightBefore(c, 0, loc);
    case Kind::k3Days:
      // Periods start on the days of the year divisible by 3.
      return MidnightBefore(c, c.yearday % 3, loc);
    case Kind::k1Week:
      return MidnightBefore(c, (c.weekday + 6) % 7, loc);  // back to Monday
    case Kind::k1Month:
      return Time::FromCivil(c.year, c.month, 1, 0, 0, 0, 0, loc);
    case Kind::k1Year:
      return Time::FromCivil(c.year, 1, 1, 0, 0, 0, 0, loc);
    default:
      return t;
  }
}

Time Interval::NextStart(const Time& t) const { return NextTime(CurrentStart(t), 1); }

std::pair<Time, Time> Interval::RangeSides(int64_t count, const Time& end, Duration extra) const {
  Time start = CurrentStart(end);
  // 1 - count overflows for the two smallest counts; they go as far back
  // as the largest step does.
  int64_t steps;
  if (__builtin_sub_overflow(int64_t{1}, count, &steps))
    steps = std::numeric_limits<int64_t>::max();
  return {NextTime(start, steps), start.Add(extra)};
}

void to_json(nlohmann::ordered_json& j, const Interval& i) { j = i.String(); }
void to_json(nlohmann::json& j, const Interval& i) { j = i.String(); }

namespace {
template <class Json>
Result<Interval> FromJSON(const Json& j) {
  const auto* text = j.template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return Fail(ErrInvalidInterval);
  return ParseInterval(*text);
}
}  // namespace

Result<Interval> IntervalFromJSON(const nlohmann::ordered_json& j) { return FromJSON(j); }
Result<Interval> IntervalFromJSON(const nlohmann::json& j) { return FromJSON(j); }

}  // namespace qv::chartutil
