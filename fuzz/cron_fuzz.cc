// Both cron dialects: the scheduler's schedules (Next) and the curfew
// tool's expressions (IsDue). Input: expression, then a time as Unix
// seconds text, then a zone name (UTC when empty), split at 0x1F.
// Properties: Next lies after its input and is due there by the curfew's
// reading of the same expression; the seconds between are not due.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "01_vocab/base/time.h"
#include "03_log/timeutil/cron_schedule.h"
#include "07_strategy/strategy/tool/cron_check.h"
#include "fuzz/fuzz_support.h"

namespace {

int64_t ReadSeconds(std::string_view text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Whether the scheduler and the curfew read expr alike: six fields with
// seconds, no descriptor, and one day field open (the scheduler matches
// either day field when both are restricted, the curfew both).
bool SameReading(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) i++;
    size_t j = i;
    while (j < expr.size() && expr[j] != ' ' && expr[j] != '\t') j++;
    if (j > i) fields.push_back(expr.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6 || fields[5].size() == 4) return false;
  for (char c : expr) {
    if (c != ' ' && c != '\t' && c != ',' && c != '-' && c != '/' && c != '*' && c != '?' &&
        !(c >= '0' && c <= '9')) {
      return false;  // names and other blanks: the dialects spell them differently
    }
  }
  auto open = [](std::string_view f) { return f == "*" || f == "?"; };
  return open(fields[3]) || open(fields[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = qv::fuzz::Split(qv::fuzz::AsText(data, size), 3);
  std::string_view expr = parts[0];
  const qv::Location* loc = qv::Location::UTC();
  if (!parts[2].empty()) {
    auto l = qv::Location::Load(parts[2]);
    if (!l) return 0;
    loc = *l;
  }
  const qv::Time t = qv::Time::FromUnix(ReadSeconds(parts[1])).In(loc);

  auto curfew = qv::tool::CronExpression::Parse(expr);
  if (curfew) (void)curfew->IsDue(t);
  auto schedule = qv::timeutil::ParseCronSpec(expr, loc);
  if (!schedule) {
    (void)schedule.error().Text();
    return 0;
  }
  const qv::Time next = (*schedule)->Next(t);
  if (next.IsZero()) return 0;
  if (next <= t) qv::fuzz::Fail("Next is not after its input", t.FormatRFC3339());
  if (!(*schedule)->Next(next).IsZero() && (*schedule)->Next(next) <= next) {
    qv::fuzz::Fail("Next of Next is not after it", next.FormatRFC3339());
  }
  // Due times agree, where the wall clock runs evenly (no change of offset
  // between t and next) and the dialects read the expression alike.
  const int64_t gap = next.Unix() - t.Unix();
  const bool even =
      loc->IsUTC() || (gap < 86400 && loc->OffsetAt(t.Unix()) == loc->OffsetAt(next.Unix()));
  if (!curfew || !SameReading(expr) || !even) return 0;
  if (!curfew->IsDue(next)) qv::fuzz::Fail("Next is not due", next.FormatRFC3339());
  for (int64_t s = 1; s < gap && s <= 300; s++) {
    qv::Time between = qv::Time::FromUnix(t.Unix() + s).In(loc);
    if (curfew->IsDue(between)) {
      qv::fuzz::Fail("a time before Next is due",
                     t.FormatRFC3339() + " " + between.FormatRFC3339());
    }
  }
  return 0;
}
