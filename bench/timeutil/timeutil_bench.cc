// Cost of the next firing time of cron schedules, in UTC and in a zone with
// daylight-saving changes.
#include <benchmark/benchmark.h>

#include "03_log/timeutil/cron_schedule.h"

namespace {

// Feeds each firing time back into Next, so that a run walks forward through the calendar and its
// zone changes, and separately times parsing one spec.
void BM_CronNext(benchmark::State& state, const char* expr, const char* zone) {
  const qv::Location* loc = *qv::Location::Load(zone);
  auto schedule = *qv::timeutil::ParseCronSpec(expr, loc);
  qv::Time t = qv::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, loc);
  for (auto _ : state) {
    t = schedule->Next(t);
    // Restarts the walk: the leap-day schedule goes 2024, 2028, then 2032, which is past 2030 and
    // returns to 1 January 2024.
    if (t.IsZero() || t.Civil().year > 2030) t = qv::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, loc);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK_CAPTURE(BM_CronNext, every_5s_utc, "*/5 * * * * *", "UTC");
BENCHMARK_CAPTURE(BM_CronNext, every_5s_berlin, "*/5 * * * * *", "Europe/Berlin");
// In Berlin 02:30 is skipped in spring and occurs twice in autumn.
BENCHMARK_CAPTURE(BM_CronNext, daily_berlin, "0 30 2 * * *", "Europe/Berlin");
BENCHMARK_CAPTURE(BM_CronNext, yearly_leap_day_berlin, "0 0 0 29 2 *", "Europe/Berlin");

void BM_CronParse(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qv::timeutil::ParseCronSpec("0 */15 9-17 * JAN-JUN MON-FRI", qv::Location::UTC()));
  }
}
BENCHMARK(BM_CronParse);

}  // namespace

BENCHMARK_MAIN();
