// Candle interval arithmetic at any time, zone and count: no overflow on
// the way (the sanitizers abort on any), a period's start is not after the
// time it holds, and steps move in the direction of their count. Input:
// interval text, Unix seconds, nanoseconds, count, zone name, split at
// 0x1F.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "01_vocab/base/time.h"
#include "06_records/chartutil/interval.h"
#include "fuzz/fuzz_support.h"

namespace {

int64_t Read(std::string_view text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = qv::fuzz::Split(qv::fuzz::AsText(data, size), 5);
  auto interval = qv::chartutil::ParseInterval(parts[0]);
  if (!interval) return 0;
  const qv::Location* loc = qv::Location::UTC();
  if (!parts[4].empty()) {
    auto l = qv::Location::Load(parts[4]);
    if (!l) return 0;
    loc = *l;
  }
  const qv::Time t = qv::Time::FromUnix(Read(parts[1]), Read(parts[2])).In(loc);
  const int64_t count = Read(parts[3]);

  const qv::Time start = interval->CurrentStart(t);
  if (start > t) qv::fuzz::Fail("a period starts after the time it holds", t.FormatRFC3339());
  (void)interval->NextStart(t).FormatRFC3339();
  const qv::Time moved = interval->NextTime(t, count);
  if ((count > 0 && moved < t) || (count < 0 && moved > t)) {
    qv::fuzz::Fail("a step moves against its count",
                   t.FormatRFC3339() + " " + moved.FormatRFC3339());
  }
  auto [first, bound] = interval->RangeSides(count, t, qv::Duration(count));
  if (count > 0 && first > start) {
    qv::fuzz::Fail("a range starts after its last period", t.FormatRFC3339());
  }
  (void)bound.FormatRFC3339();
  (void)t.Civil();
  (void)t.Truncate(qv::Duration(count)).FormatRFC3339();
  (void)t.Add(qv::Duration(count)).Sub(start);
  return 0;
}
