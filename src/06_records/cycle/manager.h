// The cycle manager: the engine's cycle session and numbering.
//
// Within a session, cycles are numbered 1, 2, 3, ... in the order of Start;
// every StartSession begins again at 1 under a new id (a session counts its
// own cycles, so a session id and a number name one stored cycle).
// Complete saves the cycle with its final report; a failed save is logged
// ("cannot save on completion") and the cycle is counted and timed, but not
// announced: subscribers would be handed an id that answers 404.
// CompleteLater ends the cycle the same way at once and hands its save (and
// announcement) to the manager's writer thread, so that writing a report of
// megabytes does not hold up the next cycle. The writer saves in completion
// order, each save under a timeout of its own from when it begins; at most
// two cycles wait for it (a third waits for room). WaitStored waits until
// every cycle handed over is saved or has failed; Complete and Close wait
// for them too, so nothing handed over is lost or saved out of order.
// Start and completion subscribers run on tasks of the manager's own
// supervisor, one per subscriber in registration order, never awaited.
//
// Thread safety: every operation may be called from any thread. Start and
// Complete hold the manager across their work, Complete's save included;
// the readers wait for them.
#ifndef QV_06_RECORDS_CYCLE_MANAGER_H_
#define QV_06_RECORDS_CYCLE_MANAGER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/mutex.h"
#include "01_vocab/base/time.h"
#include "02_util/metricutil/factory.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/cycle/cycle.h"
#include "06_records/cycle/report.h"

namespace qv::cycle {

// The session id while no session is open.
inline constexpr std::string_view kZeroID = "00000000000000000000";

using StartFunc = std::function<void(const Context& ctx, const std::string& session_id,
                                     uint64_t number, const Time& started_at)>;
using CompletionFunc = std::function<void(const Context& ctx, const Core& core)>;

// The cycle session and the running cycle at one instant.
struct ActiveCycle {
  std::string SessionID{kZeroID};
  uint64_t Number = 0;
  Time StartedAt;  // zero between cycles
};

// The server's view.
class Info {
 public:
  virtual ~Info() = default;
  // Session id, number and start time read together.
  virtual ActiveCycle Active() const = 0;
  virtual uint64_t Number() const = 0;
  virtual void OnCompletion(CompletionFunc fn) = 0;
  virtual void OnStart(StartFunc fn) = 0;
  virtual std::string SessionID() const = 0;
  virtual Time StartedAt() const = 0;
};

// The engine loop's view.
class Processor : public Info {
 public:
  virtual void Complete(const Context& ctx, const Report& report) = 0;
  virtual void CompleteLater(const Report& report, Duration timeout) = 0;
  virtual void WaitStored() = 0;
  virtual void EndSession() = 0;
  virtual void Start(const Context& ctx, const Report& report) = 0;
  virtual void StartSession() = 0;
};

class Manager final : public Processor {
 public:
  // log: the manager's logger (component "cycle manager"); clock: the clock
  // of the stamps (tests substitute it; it outlives the manager), null for
  // RealClock().
  Manager(const metricutil::Factory& metrics, std::shared_ptr<Creator> db, logutil::Logger log,
          Clock* clock = nullptr);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void StartSession() override;
  void EndSession() override;
  ActiveCycle Active() const override;
  std::string SessionID() const override;
  uint64_t Number() const override;
  // Zero while no cycle runs.
  Time StartedAt() const override;

  void Start(const Context& ctx, const Report& report) override;
  // ctx bounds the save (the engine gives it 3 seconds).
  void Complete(const Context& ctx, const Report& report) override;
  // timeout bounds the save once the writer begins it.
  void CompleteLater(const Report& report, Duration timeout) override;
  void WaitStored() override;

  void OnStart(StartFunc fn) override;
  void OnCompletion(CompletionFunc fn) override;

  // Saves what was handed over, then cancels the subscriber tasks'
  // contexts and waits for them.
  void Close();

 private:
  struct PendingSave {
    Cycle rec;
    Duration timeout;
  };
  // Ends the running cycle and returns its record.
  Cycle Finish(const Report& report) REQUIRES(mu_);
  // Stores rec and announces it when stored.
  void Save(const Context& ctx, const Cycle& rec);
  void WriteLoop();
  logutil::Logger log_;
  std::shared_ptr<Creator> db_;
  Clock* const clock_;

  // Guards the session and the cycle in progress: session_id_, session_started_at_, cycle_number_
  // and cycle_started_at_.
  mutable SharedMutex mu_;
  std::string session_id_ GUARDED_BY(mu_){kZeroID};
  Time session_started_at_ GUARDED_BY(mu_);
  uint64_t cycle_number_ GUARDED_BY(mu_) = 0;
  Time cycle_started_at_ GUARDED_BY(mu_);

  mutable SharedMutex start_mu_;
  std::vector<StartFunc> start_fns_ GUARDED_BY(start_mu_);
  mutable SharedMutex completion_mu_;
  std::vector<CompletionFunc> completion_fns_ GUARDED_BY(completion_mu_);

  metricutil::CounterVec cycles_counter_;
  metricutil::HistogramVec cycles_duration_;

  // save_cv_ signals the changes of pending_, writing_ and closing_.
  Mutex save_mu_;
  CondVar save_cv_;
  std::deque<PendingSave> pending_ GUARDED_BY(save_mu_);
  bool writing_ GUARDED_BY(save_mu_) = false;
  bool closing_ GUARDED_BY(save_mu_) = false;
  std::thread writer_;

  supervisor::Supervisor supv_;
};

}  // namespace qv::cycle

#endif  // QV_06_RECORDS_CYCLE_MANAGER_H_
