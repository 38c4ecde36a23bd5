/*
 * Compiles a cron expression into one bit set per field plus a list of year terms, then tests
 * instants against them. Parse splits the text at blanks, works out from the number of fields
 * whether a second and a year are present, and sends each field through ParseTerms, ParseTerm and
 * ParseValue. IsDue then needs only bit tests and, for years, a short loop. The first error met
 * ends parsing and is returned as it is.
 */
#include "07_strategy/strategy/tool/cron_check.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "01_vocab/stringutil/ascii.h"

namespace qv::tool {
namespace {

// Both bounds are inclusive. Only the first name_count names are compared, so the unused slots,
// which are empty, can't match an empty value.
struct FieldKind {
  const char* name;
  int64_t min;
  int64_t max;
  // names[i] stands for the value i + first_name.
  std::array<std::string_view, 12> names;
  int name_count;
  int64_t first_name;
  // Where "a/n" and "*/n" end; the day of week's 7 is only another name
  // for Sunday, so its steps stop at Saturday.
  int64_t step_end = max;
};

constexpr FieldKind kSecond{"second", 0, 59, {}, 0, 0};
constexpr FieldKind kMinute{"minute", 0, 59, {}, 0, 0};
constexpr FieldKind kHour{"hour", 0, 23, {}, 0, 0};
constexpr FieldKind kDay{"day of month", 1, 31, {}, 0, 0};
constexpr FieldKind kMonth{
    "month", 1,
    12,      {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"},
    12,      1};
// 7 is Sunday as well; folded onto 0 once parsed.
constexpr FieldKind kWeekday{
    "day of week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, 7, 0, 6};
// Years don't fit a 64-bit set, so they stay as terms. The upper limit is also the largest number
// that Number can read.
constexpr FieldKind kYear{"year", 1, 9999, {}, 0, 0};

// Covers low, low + step and so on up to high, inclusive. ParseTerm ensures low <= high and step
// >= 1.
struct Term {
  int64_t low;
  int64_t high;
  int64_t step;
};

using stringutil::EqualFoldASCII;

// Accepts plain digits only, so a sign or a blank is refused. The limit of four digits rules out
// overflow.
std::optional<int64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Names are tried before digits: "MON" is the second weekday name, giving 0 + 1 = 1, and "jan"
// gives 1 + 0 = 1.
Result<int64_t> ParseValue(std::string_view text, const FieldKind& kind) {
  for (int i = 0; i < kind.name_count; ++i) {
    if (EqualFoldASCII(text, kind.names[static_cast<std::size_t>(i)])) return kind.first_name + i;
  }
  std::optional<int64_t> v = Number(text);
  if (!v) return Fail(Errorf("invalid value {:?} in the {} field", std::string(text), kind.name));
  if (*v < kind.min || *v > kind.max) {
    return Fail(
        Errorf("value {} of the {} field is outside {}-{}", *v, kind.name, kind.min, kind.max));
  }
  return *v;
}

Result<Term> ParseTerm(std::string_view term, const FieldKind& kind) {
  std::string_view range = term;
  std::optional<int64_t> step;
  if (std::size_t slash = term.find('/'); slash != std::string_view::npos) {
    range = term.substr(0, slash);
    step = Number(term.substr(slash + 1));
    // A step of 0 would keep the loop in ParseBits from ending and make IsDue divide by zero.
    if (!step || *step == 0) {
      return Fail(Errorf("invalid step in the {} field", kind.name));
    }
  }
  Term t{kind.min, step ? kind.step_end : kind.max, step.value_or(1)};
  if (range == "*" || range == "?") return t;
  std::size_t dash = range.find('-');
  // Without a dash the whole text is the value, since substr accepts npos as a length. A leading
  // dash leaves an empty value, which ParseValue refuses.
  Result<int64_t> low = ParseValue(range.substr(0, dash), kind);
  if (!low) return Fail(low.error());
  t.low = t.high = *low;
  if (dash != std::string_view::npos) {
    Result<int64_t> high = ParseValue(range.substr(dash + 1), kind);
    if (!high) return Fail(high.error());
    t.high = *high;
  } else if (step) {
    t.high = kind.step_end;  // "a/n": from a to the end of the field
  }
  // Also catches a stepped start beyond step_end: "7/2" in the day of week would run from 7 to 6.
  if (t.low > t.high) return Fail(Errorf("backward range in the {} field", kind.name));
  return t;
}

Result<std::vector<Term>> ParseTerms(std::string_view field, const FieldKind& kind) {
  std::vector<Term> terms;
  for (;;) {
    std::size_t comma = field.find(',');
    std::string_view text = field.substr(0, comma);
    // Catches a doubled, leading or trailing comma.
    if (text.empty()) return Fail(Errorf("empty term in the {} field", kind.name));
    Result<Term> t = ParseTerm(text, kind);
    if (!t) return Fail(t.error());
    terms.push_back(*t);
    if (comma == std::string_view::npos) return terms;
    field.remove_prefix(comma + 1);
  }
}

Result<uint64_t> ParseBits(std::string_view field, const FieldKind& kind) {
  Result<std::vector<Term>> terms = ParseTerms(field, kind);
  if (!terms) return Fail(terms.error());
  uint64_t bits = 0;
  for (const Term& t : *terms) {
    for (int64_t v = t.low; v <= t.high; v += t.step) bits |= uint64_t{1} << v;
  }
  return bits;
}

struct Shortcut {
  std::string_view name;
  std::string_view expr;
};

// No expansion starts with "@", so the recursive call in Parse goes just one level deep.
constexpr std::array<Shortcut, 12> kShortcuts{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
    {"@always", "* * * * *"},
    {"@5minutes", "*/5 * * * *"},
    {"@10minutes", "*/10 * * * *"},
    {"@15minutes", "*/15 * * * *"},
    {"@30minutes", "0,30 * * * *"},
    {"@everysecond", "* * * * * *"},
}};

// The segments are views into the given text and must not outlive it. Blanks at either end yield
// no empty segment.
std::vector<std::string_view> Segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && stringutil::IsASCIISpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !stringutil::IsASCIISpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool IsYear(std::string_view field) { return field.size() == 4 && Number(field).has_value(); }

}  // namespace

Result<CronExpression> CronExpression::Parse(std::string_view expr) {
  std::vector<std::string_view> seg = Segments(expr);
  // An unknown shortcut falls through and fails the count below, as it is a single segment.
  if (seg.size() == 1 && seg[0].starts_with('@')) {
    for (const Shortcut& s : kShortcuts) {
      if (EqualFoldASCII(seg[0], s.name)) return Parse(s.expr);
    }
  }
  if (seg.size() < 5 || seg.size() > 7) {
    return Fail(NewError("expr should contain 5-7 segments separated by space"));
  }
  bool has_second = seg.size() == 7 || (seg.size() == 6 && !IsYear(seg[5]));
  bool has_year = seg.size() == 7 || (seg.size() == 6 && !has_second);

  CronExpression out;
  std::size_t i = 0;
  out.second_ = 1;  // no seconds field: second 0 only
  if (has_second) {
    Result<uint64_t> b = ParseBits(seg[i++], kSecond);
    if (!b) return Fail(b.error());
    out.second_ = *b;
  }
  // Must stay in the order of the fields in an expression, because the loop takes the segments one
  // after another.
  std::pair<uint64_t*, const FieldKind*> fields[] = {{&out.minute_, &kMinute},
                                                     {&out.hour_, &kHour},
                                                     {&out.day_, &kDay},
                                                     {&out.month_, &kMonth},
                                                     {&out.weekday_, &kWeekday}};
  for (auto [bits, kind] : fields) {
    Result<uint64_t> b = ParseBits(seg[i++], *kind);
    if (!b) return Fail(b.error());
    *bits = *b;
  }
  // Done after the steps are expanded, so a range can run up to 7: "5-7/2" sets bits 5 and 7, and
  // bit 0 is added for Sunday.
  if (out.weekday_ & (uint64_t{1} << 7)) out.weekday_ |= 1;
  if (has_year) {
    Result<std::vector<Term>> terms = ParseTerms(seg[i], kYear);
    if (!terms) return Fail(terms.error());
    bool any = false;
    for (const Term& t : *terms) {
      if (t.low == kYear.min && t.high == kYear.max && t.step == 1) any = true;
      out.years_.push_back(YearTerm{t.low, t.high, t.step});
    }
    if (any) out.years_.clear();
  }
  return out;
}

// Both day fields must match, unlike classic cron, where either is enough once both are
// restricted. Fractions of a second play no part.
bool CronExpression::IsDue(const Time& t) const {
  CivilTime c = t.Civil();
  auto has = [](uint64_t bits, int v) { return (bits >> v) & 1; };
  if (!has(second_, c.second) || !has(minute_, c.minute) || !has(hour_, c.hour) ||
      !has(day_, c.day) || !has(month_, c.month) || !has(weekday_, c.weekday)) {
    return false;
  }
  if (years_.empty()) return true;
  for (const YearTerm& y : years_) {
    // Steps count from the term's low end: for 2023-2029/2, 2025 is 2 years on and matches, while
    // 2024 is 1 year on and does not.
    if (c.year >= y.low && c.year <= y.high && (c.year - y.low) % y.step == 0) return true;
  }
  return false;
}

}  // namespace qv::tool
