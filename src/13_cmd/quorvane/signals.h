// Interrupt, termination and hang-up signals as a request to shut down.
//
// A SignalWatcher replaces the default reaction to SIGINT, SIGTERM and
// SIGHUP for its lifetime: the first of them runs the given function once on a plain
// task, under a fault guard that only reports to crash reporting; later
// ones have no effect. The destructor stops waiting, waits for the function
// when it runs and gives the signals their default reaction back.
//
// The handler only writes a byte to a pipe that lives for the whole
// process, so it stays async-signal-safe and never writes to a closed file.
//
// Thread safety: one watcher at a time; make and destroy it on one thread.
#ifndef QV_13_CMD_QUORVANE_SIGNALS_H_
#define QV_13_CMD_QUORVANE_SIGNALS_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::quorvane {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_SIGNALS_H_
