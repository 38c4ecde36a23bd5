// The cron scheduler.
//
// A Cron runs jobs on cron schedules (see cron_schedule.h) in one zone, the
// machine's local zone unless told otherwise. Each job runs as a task of the
// scheduler's own supervisor with a context that Stop ends, under fault
// recovery: a job that throws is reported to crash reporting and logged at
// error level as "cannot execute cron job", and the schedule goes on. A job
// still running when its next time comes is not waited for: runs may
// overlap. Times are read, and waited for, on the scheduler's clock (the
// real one unless told otherwise).
//
//   auto cron = timeutil::NewCron(log);
//   if (auto id = cron->AddFunc("*/5 * * * * *", [&](const Context& ctx) { Ping(ctx); });
//       !id) return id.error();
//   cron->Start();
//   ...
//   cron->Stop().WaitDone();  // no new runs; wait for the running ones
//
// Thread safety: every operation may be called from any thread, jobs
// included, except that a job must not destroy its scheduler.
#ifndef QV_03_LOG_TIMEUTIL_CRON_H_
#define QV_03_LOG_TIMEUTIL_CRON_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "03_log/logutil/logger.h"
#include "03_log/timeutil/cron_schedule.h"

namespace qv::timeutil {

class Cron {
 public:
  using Job = std::function<void(const Context&)>;
  using EntryID = int64_t;

  // clock (null: the real one) must outlive the scheduler.
  Cron(logutil::Logger logger, const Location* loc, Clock* clock = nullptr);
  // Stops the scheduler and waits for the running jobs.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job on an expression read in the scheduler's zone.
  Result<EntryID> AddFunc(std::string_view expr, Job job);
  // Adds a job on a schedule.
  EntryID Schedule(std::shared_ptr<const CronSchedule> schedule, Job job);

  // Starts scheduling on the scheduler's own task; does nothing when it runs.
  void Start();
  // Stops scheduling: no job starts after Stop returns, and the contexts of
  // the running jobs end. The returned context ends once they have returned.
  Context Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A scheduler in the zone loc (the machine's local zone when null) that logs
// recovered job faults on logger, on clock (the real one when null).
std::unique_ptr<Cron> NewCron(logutil::Logger logger, const Location* loc = nullptr,
                              Clock* clock = nullptr);

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_CRON_H_
