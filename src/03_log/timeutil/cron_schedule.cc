/*
 * Turns a cron expression into an immutable schedule and works out its next firing. ParseCronSpec
 * trims the text, resolves descriptors and hands six-field text to ParseFields, which folds each
 * field into a 64-bit mask where bit v stands for the value v. FieldSchedule::Next then walks real
 * time in windows of constant UTC offset; in each, FindWall searches the wall clock by month and
 * day, and TimeOfDay searches within a day. An @every period bypasses the masks and adds a fixed
 * number of seconds.
 */
#include "03_log/timeutil/cron_schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "01_vocab/stringutil/ascii.h"

namespace qv::timeutil {

const Error ErrInvalidCronExpression = NewError("invalid cron expression");

namespace {

constexpr int64_t kDay = 86400;
// Offsets stay put for far longer than a week in every zone, so a window of
// this length holds at most one change.
constexpr int64_t kWindow = 7 * kDay;
// 1830 days exceed five calendar years of at most 1827 days, so 29 February is found from 1 March
// of one leap year to the next, 1460 days later.
constexpr int64_t kHorizon = 5 * 366 * kDay;
// Longest backward step of a zone's clock worth looking back for.
constexpr int64_t kLookBack = 4 * 3600;

// Carries the reason in its text while Unwrap leads to the shared plain error, so a caller can
// show the one and test for the other.
class ExpressionError final : public ErrorRecord {
 public:
  explicit ExpressionError(std::string reason) : reason_(std::move(reason)) {}
  std::string Text() const override { return "invalid cron expression: " + reason_; }
  Error Unwrap() const override { return ErrInvalidCronExpression; }

 private:
  std::string reason_;
};

// The std::unexpected result converts to whatever Result type the caller returns; ParseTerm
// returns a bare Error and so takes .error() from it.
template <typename... Args>
std::unexpected<Error> Refuse(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(
      Error(std::make_shared<ExpressionError>(fmt::format(format, std::forward<Args>(args)...))));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, but days before 1970 must round down: for -1 / 86400 the
  // quotient 0 becomes -1, putting the last second of 1969 in day -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// The first set bit of mask at or above from, or -1.
int NextBit(uint64_t mask, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so this test comes first. With bits 2 and
  // 5 set and from 3, rest has bit 2 as its lowest, giving 3 + 2 = 5.
  if (from >= 64) return -1;
  uint64_t rest = mask >> from;
  if (rest == 0) return -1;
  return from + std::countr_zero(rest);
}

// ---- field parsing ----

struct FieldKind {
  // min and max bound the written values and also give the reach of "*". max must stay below 64,
  // since each value becomes a bit of a uint64_t.
  const char* name;
  int min;
  int max;
  std::array<const char*, 12> names;  // names[i] is the value min_name + i
  int min_name;
  int name_count;
};

constexpr FieldKind kSecondField{"second", 0, 59, {}, 0, 0};
constexpr FieldKind kMinuteField{"minute", 0, 59, {}, 0, 0};
constexpr FieldKind kHourField{"hour", 0, 23, {}, 0, 0};
constexpr FieldKind kDomField{"day of month", 1, 31, {}, 0, 0};
constexpr FieldKind kMonthField{
    "month", 1,
    12,      {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"},
    1,       12};
constexpr FieldKind kDowField{
    "day of week", 0, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, 0, 7};

struct Field {
  uint64_t bits = 0;
  bool star = false;  // "*" or "?": the field does not restrict
};

std::optional<int> ParseNumber(std::string_view text) {
  // Four digits at most keep v within 9999, so the arithmetic cannot overflow. Signs and blanks
  // fail the digit test; leading zeros are accepted.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (!stringutil::IsASCIIDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<int> ParseValue(std::string_view text, const FieldKind& kind) {
  // Names are tried before numbers. "mar" sits at index 2 of a table starting at 1, giving 3; a
  // field without names skips the loop.
  for (int i = 0; i < kind.name_count; i++) {
    if (stringutil::EqualFoldASCII(text, kind.names[static_cast<size_t>(i)]))
      return kind.min_name + i;
  }
  auto v = ParseNumber(text);
  if (!v) return Refuse("invalid value \"{}\" in the {} field", text, kind.name);
  if (*v < kind.min || *v > kind.max) {
    return Refuse("value {} of the {} field is outside {}-{}", *v, kind.name, kind.min, kind.max);
  }
  return *v;
}

// Adds the term's values to field->bits without clearing earlier ones, so a list becomes the union
// of its terms. *any tells whether this term on its own leaves the field unrestricted.
Error ParseTerm(std::string_view term, const FieldKind& kind, Field* field, bool* any) {
  std::string_view range = term;
  std::optional<int> step;
  if (auto slash = term.find('/'); slash != std::string_view::npos) {
    range = term.substr(0, slash);
    step = ParseNumber(term.substr(slash + 1));
    // A zero step would keep v in place in the loop below, which would then never end.
    if (!step || *step == 0) {
      return Refuse("invalid step \"{}\" in the {} field", term.substr(slash + 1), kind.name)
          .error();
    }
  }
  int low = 0, high = 0;
  *any = false;
  if (range == "*" || range == "?") {
    low = kind.min;
    high = kind.max;
    *any = true;
  } else {
    // Without a dash, substr(0, npos) takes the whole range. An empty side, as in "1-", is refused
    // by ParseValue.
    auto dash = range.find('-');
    auto first = ParseValue(range.substr(0, dash), kind);
    if (!first) return first.error();
    low = high = *first;
    if (dash != std::string_view::npos) {
      auto last = ParseValue(range.substr(dash + 1), kind);
      if (!last) return last.error();
      high = *last;
    } else if (step) {
      high = kind.max;  // "a/n" runs from a to the end of the field
    }
    if (low > high) {
      return Refuse("range {}-{} of the {} field runs backwards", low, high, kind.name).error();
    }
  }
  int by = step.value_or(1);
  // "5/20" in the second field has low 5 and high 59 and sets bits 5, 25 and 45. The 64-bit one is
  // needed because values go up to 59.
  for (int v = low; v <= high; v += by) field->bits |= uint64_t{1} << v;
  if (by > 1) *any = false;
  return Error();
}

Result<Field> ParseField(std::string_view text, const FieldKind& kind) {
  Field field;
  size_t terms = 0;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view term = text.substr(0, comma);
    if (term.empty()) return Refuse("empty term in the {} field", kind.name);
    if (Error err = ParseTerm(term, kind, &field, &any)) return Fail(err);
    terms++;
    // A trailing comma leaves text empty for another pass, which refuses the empty term.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // any holds the answer for the last term only, so the count is needed too: "5,*" matches every
  // value but still counts as restricted.
  field.star = terms == 1 && any;
  return field;
}

// ---- schedules ----

class EverySchedule final : public CronSchedule {
 public:
  explicit EverySchedule(int64_t seconds) : seconds_(seconds) {}
  Time Next(const Time& t) const override {
    // The limit is tested by subtraction because the sum itself could overflow.
    if (t.Unix() > std::numeric_limits<int64_t>::max() - seconds_) return Time();
    // Built from whole seconds, so 10:00:00.7 plus 90 seconds gives 10:01:30. The zone is that of
    // t; the one passed to ParseCronSpec plays no part.
    return Time::FromUnix(t.Unix() + seconds_).In(t.Loc());
  }

 private:
  int64_t seconds_;
};

class FieldSchedule final : public CronSchedule {
 public:
  // f is in expression order. every_hour_ compares against bits 0 to 23 all set, so "0-23"
  // qualifies just as "*" does.
  FieldSchedule(const std::array<Field, 6>& f, const Location* loc)
      : second_(f[0].bits),
        minute_(f[1].bits),
        hour_(f[2].bits),
        dom_(f[3].bits),
        month_(f[4].bits),
        dow_(f[5].bits),
        days_either_(!f[3].star && !f[5].star),
        every_hour_(f[2].bits == (uint64_t{1} << 24) - 1),
        loc_(loc) {}

  Time Next(const Time& t) const override;

 private:
  // A star field has all its bits set, so with one star the && depends on the other field alone.
  // With "1" and "MON", Monday the 5th matches through dow.
  bool DayMatches(int day, int weekday) const {
    bool dom = (dom_ >> day) & 1;
    bool dow = (dow_ >> weekday) & 1;
    return days_either_ ? (dom || dow) : (dom && dow);
  }
  // The first second of the day at or after tod that matches, or -1.
  int64_t TimeOfDay(int64_t tod) const;
  // The first matching wall time (seconds since 1970 on the wall clock) in
  // [lo, hi), or nothing.
  std::optional<int64_t> FindWall(int64_t lo, int64_t hi) const;
  // The first instant in (a, b] whose offset differs from offset; b's
  // offset must differ.
  int64_t FirstChange(int64_t a, int64_t b, int offset) const;

  uint64_t second_, minute_, hour_, dom_, month_, dow_;
  bool days_either_;
  bool every_hour_;
  // Borrowed, so the location must outlive the schedule. ParseCronSpec has replaced null by the
  // local zone before this is set.
  const Location* loc_;
};

int64_t FieldSchedule::TimeOfDay(int64_t tod) const {
  int h0 = static_cast<int>(tod / 3600), m0 = static_cast<int>(tod / 60 % 60),
      s0 = static_cast<int>(tod % 60);
  for (int h = NextBit(hour_, h0); h >= 0; h = NextBit(hour_, h + 1)) {
    // The lower bound on minutes holds only in the starting hour, and that on seconds only in the
    // starting minute. With minute 30, second 0 and every hour, a search from 02:45:10 finds
    // nothing left in hour 2 and gives 03:30:00.
    int mfrom = h == h0 ? m0 : 0;
    for (int m = NextBit(minute_, mfrom); m >= 0; m = NextBit(minute_, m + 1)) {
      int s = NextBit(second_, (h == h0 && m == m0) ? s0 : 0);
      if (s >= 0) return int64_t{h} * 3600 + m * 60 + s;
    }
  }
  return -1;
}

std::optional<int64_t> FieldSchedule::FindWall(int64_t lo, int64_t hi) const {
  if (lo >= hi) return std::nullopt;
  int64_t day = FloorDiv(lo, kDay);
  int64_t tod = lo - day * kDay;
  // hi is exclusive, so a range ending at midnight does not reach into the day that begins there.
  int64_t last_day = FloorDiv(hi - 1, kDay);
  while (day <= last_day) {
    int64_t year = 0;
    unsigned month = 0, mday = 0;
    CivilFromDays(day, &year, &month, &mday);
    // A month that does not match is passed in one step: from 15 April, 30 - 15 + 1 = 16 days lead
    // to 1 May.
    if (!((month_ >> month) & 1)) {
      // Skip to the first day of the next month.
      day += DaysIn(year, static_cast<int>(month)) - static_cast<int64_t>(mday) + 1;
      tod = 0;
      continue;
    }
    int64_t wd = (day + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder is negative for days before -4: day -5 gives -1, which becomes 6, a Saturday.
    if (wd < 0) wd += 7;
    if (DayMatches(static_cast<int>(mday), static_cast<int>(wd))) {
      int64_t s = TimeOfDay(tod);
      if (s >= 0) {
        int64_t wall = day * kDay + s;
        if (wall < hi) return wall;
        // Candidates come in rising order, so once the first match reaches hi no later one can lie
        // below it.
        return std::nullopt;
      }
    }
    day++;
    // Only the first day starts part-way through; each later day is searched from midnight.
    tod = 0;
  }
  return std::nullopt;
}

int64_t FieldSchedule::FirstChange(int64_t a, int64_t b, int offset) const {
  // The offset at a equals offset and the one at b differs, and both stay true as the gap halves,
  // so b ends as the first second of the new offset. A week takes about 20 steps. This relies on
  // there being a single change in between.
  while (b - a > 1) {
    int64_t mid = a + (b - a) / 2;
    if (loc_->OffsetAt(mid) == offset) {
      a = mid;
    } else {
      b = mid;
    }
  }
  return b;
}

Time FieldSchedule::Next(const Time& t) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 4;
  // The wide margin leaves room to add the horizon, a window and an offset without overflow.
  if (t.Unix() >= kMax || t.Unix() <= -kMax) return Time();
  // Firings fall on whole seconds, so the next second is the earliest one strictly after t:
  // 10:59:59.5 leads to 11:00:00.
  const int64_t start = t.Unix() + 1;
  const int64_t end = start + kHorizon;

  // Wall times below passed have been on the clock already; schedules that
  // do not match every hour fire only at a wall time's first occurrence.
  int64_t passed = std::numeric_limits<int64_t>::min();
  if (!every_hour_) {
    int before = loc_->OffsetAt(start - kLookBack);
    // A larger offset earlier means the clock went back recently. In Berlin on 27 October 2024
    // passed becomes 03:00, the old clock's reading at the change, so a search from 02:10 in the
    // second pass does not fire 02:30 again.
    if (before > loc_->OffsetAt(start)) {
      passed = FirstChange(start - kLookBack, start, before) + before;
    }
  }

  // The first window opens at t itself, not at start: a change at start
  // (the second right after t) must be seen as a change, or the wall times
  // it skips would never fire.
  int64_t a = t.Unix();
  while (a < end) {
    int offset = loc_->OffsetAt(a);
    int64_t b = a + kWindow;
    int next_offset = loc_->OffsetAt(b);
    bool change = next_offset != offset;
    // Cutting the window at the change makes offset hold for all of [a, b), so wall time and
    // instant differ by one constant.
    if (change) b = FirstChange(a, b, offset);

    int64_t lo = std::max(a, start) + offset;
    if (!every_hour_) lo = std::max(lo, passed);
    if (auto wall = FindWall(lo, b + offset)) return Time::FromUnix(*wall - offset).In(loc_);
    // After a backward change the next window opens at a lower wall time than this one reached;
    // the mark keeps the repeated hour from firing twice.
    passed = std::max(passed, b + offset);

    if (change) {
      next_offset = loc_->OffsetAt(b);
      // Clocks moved forward at b: the wall times they skipped fire at b.
      if (next_offset > offset && FindWall(b + offset, b + next_offset)) {
        return Time::FromUnix(b).In(loc_);
      }
    }
    a = b;
  }
  return Time();
}

// ---- expression text ----

std::vector<std::string_view> SplitFields(std::string_view text) {
  // The views point into text, which must outlive them. A run of spaces and tabs counts as one
  // separator.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') j++;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Descriptor {
  std::string_view name;
  std::string_view expr;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

Result<std::shared_ptr<const CronSchedule>> ParseFields(std::string_view expr,
                                                        const Location* loc) {
  auto parts = SplitFields(expr);
  if (parts.size() != 6) return Refuse("expected exactly 6 fields, found {}", parts.size());
  // This order must agree with the indexes used by FieldSchedule's constructor, or masks would
  // land in the wrong fields.
  static constexpr const FieldKind* kKinds[] = {&kSecondField, &kMinuteField, &kHourField,
                                                &kDomField,    &kMonthField,  &kDowField};
  std::array<Field, 6> fields;
  for (size_t i = 0; i < 6; i++) {
    auto f = ParseField(parts[i], *kKinds[i]);
    if (!f) return Fail(f.error());
    fields[i] = *f;
  }
  return std::make_shared<const FieldSchedule>(fields, loc);
}

}  // namespace

Result<std::shared_ptr<const CronSchedule>> ParseCronSpec(std::string_view expr,
                                                          const Location* loc) {
  if (!loc) loc = Location::Local();
  expr = stringutil::TrimASCIISpace(expr);
  if (expr.empty()) return Refuse("empty expression");
  if (expr.front() != '@') return ParseFields(expr, loc);

  constexpr std::string_view kEvery = "@every";
  // A blank must follow the word, so a bare "@every" or "@every5s" falls through and is refused as
  // an unknown descriptor.
  if (expr.starts_with(kEvery) && expr.size() > kEvery.size() &&
      (expr[kEvery.size()] == ' ' || expr[kEvery.size()] == '\t')) {
    std::string_view text = stringutil::TrimASCIISpace(expr.substr(kEvery.size()));
    auto d = ParseDuration(text);
    if (!d) return Refuse("invalid duration \"{}\"", text);
    if (*d <= Duration::zero()) return Refuse("the period of @every must be positive");
    // 1500ms is cut to 1 second and 300ms is raised from 0 to 1; a period of 0 would make Next
    // return t's own second forever.
    int64_t seconds = std::max<int64_t>(1, d->count() / kSecond.count());
    return std::make_shared<const EverySchedule>(seconds);
  }
  for (const auto& d : kDescriptors) {
    // The whole text must match in lower case, so "@daily extra" is refused.
    if (expr == d.name) return ParseFields(d.expr, loc);
  }
  return Refuse("unknown descriptor \"{}\"", expr);
}

}  // namespace qv::timeutil
