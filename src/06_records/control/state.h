// The engine's state controller.
//
// State holds whether the engine runs and turns the commands start, stop,
// restart and shutdown into signals for the main loop, the only receiver of
// StartCh, StopCh and ShutDownCh. A signal is handed over only when the loop
// takes it; commands run one at a time, each holding the controller from its
// first test to its last step (IsRunning and ChangedAt wait for it). Every
// change is announced to the subscribers: one task per subscriber on the
// controller's own supervisor, in registration order, never awaited.
//
// Two hand-overs could otherwise wait for ever; both give up instead:
//  - a stop or shutdown pending while the main loop marks the engine stopped
//    (Reset): the pending command carries out the reset on the loop's behalf;
//    a stop then ends there (the engine is stopped), a start or shutdown is
//    offered again and the loop takes it once its Reset has returned;
//  - any command after the loop has taken a shutdown signal (the loop has
//    ended): nothing is sent; a shutdown is still stamped and announced.
//
// Snapshot reads the running flag and the change time as one pair without
// waiting for a command in progress: it shows the last settled state.
//
// A stop the engine makes of its own (Halt, or a Reset with a reason)
// keeps its reason until a stop that a person asks for: the operator sees
// why the engine stands still. CheckStart runs the start check, if one is
// set, so that whoever asks for a start learns at once why it cannot begin.
//
// Thread safety: every operation may be called from any thread; callers
// that must not wait issue the commands from a task of their own.
#ifndef QV_06_RECORDS_CONTROL_STATE_H_
#define QV_06_RECORDS_CONTROL_STATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/control/signal_queue.h"

namespace qv::control {

// One engine action; other values are possible and have the empty text.
enum class Action : int64_t {
  kStart = 1,
  kStop = 2,
  kShutdown = 3,
};

// "start", "stop", "shutdown", or "" for any other value.
std::string_view String(Action action);

using ChangeFunc = std::function<void(const Context& ctx, Action action)>;

// The engine state at one instant.
struct StateSnapshot {
  bool running = false;
  Time changed_at;
  Duration uptime{};  // since the controller was made
  // Why the engine last stopped of its own; empty after a stop a person
  // asked for and before any stop.
  std::string stop_reason;
};

// Tells whether a start could begin now: the error says why not.
using StartCheck = std::function<Error(const Context& ctx)>;

class State {
 public:
  explicit State(logutil::Logger log);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Time InitializedAt() const { return init_at_; }
  // Time since creation (not since the last start).
  Duration Uptime() const;
  bool IsRunning() const;
  Time ChangedAt() const;
  // Running flag, change time and uptime read together.
  StateSnapshot Snapshot() const;

  // Subscribers cannot be removed.
  void OnChange(ChangeFunc fn);

  void Start();
  // A stop a person asks for: it clears the reason of an earlier one.
  void Stop(bool hard);
  // A hard stop of the engine's own, for reason.
  void Halt(std::string reason);
  void Restart(bool hard);
  void ShutDown(bool hard);
  // Marks the engine stopped without signalling the main loop; a reason
  // given is kept as the stop's reason.
  void Reset(std::string reason = {});

  // Replaces the start check; null removes it.
  void SetStartCheck(StartCheck check);
  // The start check's error while the engine is stopped; none while it
  // runs or without a check.
  Error CheckStart(const Context& ctx) const;

  SignalReceiver StartCh() const { return SignalReceiver(hub_, kStartQueue); }
  SignalReceiver StopCh() const { return SignalReceiver(hub_, kStopQueue); }
  SignalReceiver ShutDownCh() const { return SignalReceiver(hub_, kShutDownQueue); }

  // The running cycle's cancel function, called by a hard stop.
  void EnableHardStop(std::function<void()> fn);
  void DisableHardStop();

  // Cancels the subscriber tasks' contexts and waits for them.
  void Close();

 private:
  static constexpr int kStartQueue = 0;
  static constexpr int kStopQueue = 1;
  static constexpr int kShutDownQueue = 2;

  void Acquire();
  void Release();
  // Hands a signal over; carries out a reset that the main loop asks for
  // while the signal waits.
  SendResult Signal(int queue);
  void StopFor(bool hard, std::string reason);
  void DoReset();  // held
  void ExecFns(Action action);
  void ExecHardStop();

  const Time init_at_;
  const std::shared_ptr<SignalHub> hub_;
  logutil::Logger log_;

  // Guards hard_stop_.
  mutable std::shared_mutex hard_stop_mu_;
  std::function<void()> hard_stop_;

  // Guarded by hub_->mutex(): busy_ is the command lock; readers wait while
  // it is taken.
  bool busy_ = false;
  bool reset_requested_ = false;
  uint64_t resets_done_ = 0;
  bool running_ = false;
  Time changed_at_;
  std::string stop_reason_;
  std::string reset_reason_;  // of the reset asked for

  // Guards start_check_.
  mutable std::shared_mutex check_mu_;
  StartCheck start_check_;

  // Guards fns_.
  mutable std::shared_mutex fns_mu_;
  std::vector<ChangeFunc> fns_;

  supervisor::Supervisor supv_;
};

}  // namespace qv::control

#endif  // QV_06_RECORDS_CONTROL_STATE_H_
