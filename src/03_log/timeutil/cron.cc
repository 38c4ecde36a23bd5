/*
 * Runs jobs at the times their schedules give. Start puts State::Run on the loop supervisor, where
 * it sleeps until the earliest entry is due, and Launch hands each due job to a second supervisor,
 * so a slow job does not hold up the loop. Schedule and Stop change the shared state under mu and
 * wake the loop through cv.
 */
#include "03_log/timeutil/cron.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/recover.h"

namespace qv::timeutil {

namespace {

// The loop wakes at least this often, so that a wall clock set forward or
// back is noticed soon.
constexpr Duration kMaxSleep = kMinute;

}  // namespace

// Tasks hold it by shared_ptr, so it lives as long as any of them.
struct Cron::State {
  State(logutil::Logger l, const Location* z, Clock* c) : logger(std::move(l)), loc(z), clock(c) {}

  logutil::Logger logger;
  const Location* loc;
  Clock* const clock;
  const logutil::RecoveryPlan plan = logutil::NewRecoveryPlan("cannot execute cron job");

  struct Entry {
    EntryID id;
    std::shared_ptr<const CronSchedule> schedule;
    std::shared_ptr<const Job> job;
    Time next;  // zero: not scheduled
  };

  // Guards entries, last_id, running, stopping, changed, active_jobs and idle_waiters.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Entry> entries;
  EntryID last_id = 0;
  bool running = false;
  bool stopping = false;
  bool changed = false;
  int64_t active_jobs = 0;
  std::vector<CancelFunc> idle_waiters;  // ended once no job runs

  supervisor::Supervisor loop;
  supervisor::Supervisor jobs;

  void Run(const std::shared_ptr<State>& self);
  void Launch(const std::shared_ptr<State>& self, std::shared_ptr<const Job> job);
  void JobDone();
};

void Cron::State::Launch(const std::shared_ptr<State>& self, std::shared_ptr<const Job> job) {
  // Needs mu held. Counting before the task exists means Stop cannot miss a job that has yet to
  // begin.
  active_jobs++;
  jobs.Go([self, job = std::move(job)](const Context& ctx) {
    logutil::Recover(self->plan, self->logger, [&] { (*job)(ctx); });
    self->JobDone();
  });
}

void Cron::State::JobDone() {
  std::vector<CancelFunc> done;
  {
    std::lock_guard lock(mu);
    // Only the job that brings the count to 0 takes the waiters; they are cancelled below, after
    // mu is released.
    if (--active_jobs == 0) done.swap(idle_waiters);
  }
  for (auto& cancel : done) cancel();
}

void Cron::State::Run(const std::shared_ptr<State>& self) {
  std::unique_lock lock(mu);
  Time now = clock->Now();
  // Counts from now, so times that passed before the start are not made up.
  for (auto& e : entries) e.next = e.schedule->Next(now);
  auto woken = [this] { return stopping || changed; };
  while (!stopping) {
    // Chosen afresh each turn, because Schedule may grow entries, and so move them, during a wait.
    const Entry* first = nullptr;
    for (const auto& e : entries) {
      if (!e.next.IsZero() && (!first || e.next < first->next)) first = &e;
    }
    if (!first) {
      cv.wait(lock, woken);
    } else if (Duration wait = first->next.Sub(clock->Now()); wait > Duration::zero()) {
      // With 5 minutes to go this sleeps one minute, finds nothing due and measures the wait
      // again.
      clock->WaitUntil(lock, cv, clock->SteadyNow() + std::min(wait, kMaxSleep), woken);
    }
    if (stopping) break;
    if (changed) {
      // Left set, it would end every later wait at once.
      changed = false;
      continue;
    }
    now = clock->Now();
    for (auto& e : entries) {
      if (e.next.IsZero() || now.Before(e.next)) continue;
      Launch(self, e.job);
      // Counts from now and not from the missed time, so a late wake-up gives one run per entry,
      // however many times went by.
      e.next = e.schedule->Next(now);
    }
  }
  running = false;
  stopping = false;
}

Cron::Cron(logutil::Logger logger, const Location* loc, Clock* clock)
    : state_(std::make_shared<State>(std::move(logger), loc ? loc : Location::Local(),
                                     ClockOr(clock))) {}

Cron::~Cron() {
  Stop().WaitDone();
  // The context ends from inside the last job's task, so the tasks themselves may still be
  // finishing.
  state_->loop.CloseAndWait();
  state_->jobs.CloseAndWait();
}

Result<Cron::EntryID> Cron::AddFunc(std::string_view expr, Job job) {
  auto schedule = ParseCronSpec(expr, state_->loc);
  if (!schedule) return Fail(schedule.error());
  return Schedule(std::move(*schedule), std::move(job));
}

Cron::EntryID Cron::Schedule(std::shared_ptr<const CronSchedule> schedule, Job job) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  State::Entry e{++s.last_id, std::move(schedule), std::make_shared<const Job>(std::move(job)),
                 Time()};
  // Before Start the time stays zero, and Run fills it in.
  if (s.running) {
    e.next = e.schedule->Next(s.clock->Now());
    s.changed = true;
    s.cv.notify_all();
  }
  s.entries.push_back(std::move(e));
  return s.last_id;
}

void Cron::Start() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.running) return;
  // Set here and not in Run, so a second Start before the task begins does nothing.
  s.running = true;
  s.loop.Go([self = state_](const Context&) { self->Run(self); });
}

Context Cron::Stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) {
      s.stopping = true;
      s.cv.notify_all();
    }
  }
  // Waits without mu, which Run needs in order to finish.
  s.loop.Wait();
  s.jobs.Stop();
  // Ended by the last job to finish, when one still runs.
  auto [ctx, cancel] = WithCancel(Context()).Release();
  {
    std::lock_guard lock(s.mu);
    // JobDone lowers the count under the same lock, so the last job either finds this waiter or
    // has already made the count 0.
    if (s.active_jobs > 0) {
      s.idle_waiters.push_back(std::move(cancel));
      return ctx;
    }
  }
  cancel();
  return ctx;
}

std::unique_ptr<Cron> NewCron(logutil::Logger logger, const Location* loc, Clock* clock) {
  return std::make_unique<Cron>(std::move(logger), loc, clock);
}

}  // namespace qv::timeutil
