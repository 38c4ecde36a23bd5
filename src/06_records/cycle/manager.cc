/*
 * Numbers and times cycles under mu_, then stores each one on the calling thread or on the writer
 * thread. Both routes end the cycle in Finish, which turns the running state into a record, and go
 * through Save, which writes it and launches the completion subscribers. The queue and its two
 * flags sit under save_mu_, with one condition variable for both directions. No method holds mu_
 * and save_mu_ together, so the writer can finish while a caller waits on it.
 */
#include "06_records/cycle/manager.h"

#include <mutex>

#include "01_vocab/base/ids.h"

namespace qv::cycle {

Manager::Manager(const metricutil::Factory& metrics, std::shared_ptr<Creator> db,
                 logutil::Logger log, Clock* clock)
    : log_(std::move(log)),
      db_(std::move(db)),
      clock_(ClockOr(clock)),
      cycles_counter_(metrics.NewCounterVec(
          {.name = "cycles_total", .help = "Tracks the number of cycles executed."},
          {"session_id"})),
      cycles_duration_(metrics.NewHistogramVec(
          {.name = "cycles_seconds_duration", .help = "Tracks the durations of cycles executions."},
          {"session_id"})) {
  // Started in the body, not the initialiser list: supv_ is declared after writer_, and the loop
  // reaches it through Save.
  writer_ = std::thread([this] { WriteLoop(); });
}

Manager::~Manager() { Close(); }

void Manager::StartSession() {
  WriterLock lock(mu_);
  session_id_ = NewSortableID();
  session_started_at_ = clock_->Now();
  cycle_number_ = 0;
  cycle_started_at_ = Time();
}

void Manager::EndSession() {
  WriterLock lock(mu_);
  session_id_ = kZeroID;
  session_started_at_ = Time();
  cycle_number_ = 0;
  cycle_started_at_ = Time();
}

ActiveCycle Manager::Active() const {
  ReaderLock lock(mu_);
  return ActiveCycle{session_id_, cycle_number_, cycle_started_at_};
}

std::string Manager::SessionID() const {
  ReaderLock lock(mu_);
  return session_id_;
}

uint64_t Manager::Number() const {
  ReaderLock lock(mu_);
  return cycle_number_;
}

Time Manager::StartedAt() const {
  ReaderLock lock(mu_);
  return cycle_started_at_;
}

void Manager::Start(const Context&, const Report&) {
  WriterLock lock(mu_);
  ++cycle_number_;
  cycle_started_at_ = clock_->Now();
  log_.Info("started", {{"session_id", session_id_}, {"number", cycle_number_}});
  cycles_counter_.With({{"session_id", session_id_}}).Inc();
  ReaderLock fns_lock(start_mu_);
  for (const StartFunc& fn : start_fns_) {
    // Copies the values, since the task may run after the next Start or EndSession has changed the
    // fields.
    supv_.Go([fn, id = session_id_, n = cycle_number_, t = cycle_started_at_](const Context& ctx) {
      fn(ctx, id, n, t);
    });
  }
}

Cycle Manager::Finish(const Report& report) {
  // Read first, so that building the final report does not count towards the cycle's duration.
  const Time completed_at = clock_->Now();
  Cycle rec;
  rec.ID = NewSortableID();
  rec.SessionID = session_id_;
  rec.Number = cycle_number_;
  rec.StartedAt = cycle_started_at_;
  rec.CompletedAt = completed_at;
  rec.Report = report.Final();
  log_.Info("completed", {{"session_id", session_id_}, {"number", cycle_number_}});
  // The duration below uses the copy in rec, as the field is zero from here on.
  cycle_started_at_ = Time();
  const double seconds = std::chrono::duration<double>(completed_at.Sub(rec.StartedAt)).count();
  cycles_duration_.With({{"session_id", session_id_}}).Observe(seconds);
  return rec;
}

void Manager::Save(const Context& ctx, const Cycle& rec) {
  if (Error saved = db_->CreateEngineCycle(ctx, rec)) {
    log_.Error(saved, "cannot save on completion",
               {{"session_id", rec.SessionID}, {"number", rec.Number}});
    return;
  }
  // Keeps the Core part only, so a slow subscriber does not hold the report in memory.
  const Core core = rec;
  ReaderLock fns_lock(completion_mu_);
  for (const CompletionFunc& fn : completion_fns_) {
    supv_.Go([fn, core](const Context& c) { fn(c, core); });
  }
}

void Manager::Complete(const Context& ctx, const Report& report) {
  // After the cycles handed over before it.
  WaitStored();
  // Locked only after the wait, so readers are not held up by the writer's backlog.
  WriterLock lock(mu_);
  Save(ctx, Finish(report));
}

void Manager::CompleteLater(const Report& report, Duration timeout) {
  Cycle rec;
  {
    // mu_ is released before the wait for room, so readers go on while the writer is behind.
    WriterLock lock(mu_);
    rec = Finish(report);
  }
  UniqueLock lock(save_mu_);
  // One cycle being written and one waiting: a writer that falls behind
  // slows the cycles down instead of piling up their reports.
  save_cv_.Wait(save_mu_, [&]() REQUIRES(save_mu_) { return pending_.empty() || closing_; });
  if (closing_) {
    // Closed: no writer is left to take it; saved here after the writer's.
    save_cv_.Wait(save_mu_, [&]() REQUIRES(save_mu_) { return pending_.empty() && !writing_; });
    lock.Unlock();
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    Save(ctx, rec);
    return;
  }
  pending_.push_back({std::move(rec), timeout});
  save_cv_.NotifyAll();
}

void Manager::WaitStored() {
  UniqueLock lock(save_mu_);
  save_cv_.Wait(save_mu_, [&]() REQUIRES(save_mu_) { return pending_.empty() && !writing_; });
}

void Manager::WriteLoop() {
  UniqueLock lock(save_mu_);
  for (;;) {
    save_cv_.Wait(save_mu_, [&]() REQUIRES(save_mu_) { return !pending_.empty() || closing_; });
    if (pending_.empty()) return;  // closing, and everything is saved
    PendingSave job = std::move(pending_.front());
    pending_.pop_front();
    // Set under the same lock as the pop: otherwise WaitStored could find an empty queue and an
    // idle writer with this record still unsaved.
    writing_ = true;
    save_cv_.NotifyAll();  // room for the next one
    lock.Unlock();
    {
      auto [ctx, cancel] = WithTimeout(Context(), job.timeout);
      Save(ctx, job.rec);
      cancel();
      // The report's documents are freed here too, off the caller's task.
      job = PendingSave{};
    }
    lock.Lock();
    writing_ = false;
    save_cv_.NotifyAll();
  }
}

void Manager::OnStart(StartFunc fn) {
  WriterLock lock(start_mu_);
  start_fns_.push_back(std::move(fn));
}

void Manager::OnCompletion(CompletionFunc fn) {
  WriterLock lock(completion_mu_);
  completion_fns_.push_back(std::move(fn));
}

void Manager::Close() {
  {
    MutexLock lock(save_mu_);
    closing_ = true;
    save_cv_.NotifyAll();
  }
  // The writer ends before the supervisor closes, because its last saves still start subscriber
  // tasks. A repeated Close, as from the destructor, skips the join.
  if (writer_.joinable()) writer_.join();
  supv_.CloseAndWait();
}

}  // namespace qv::cycle
