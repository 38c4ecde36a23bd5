// Task supervisor.
//
// A Supervisor runs background tasks on the process-wide worker pool and
// hands each one a context it can end: Stop ends the contexts of the tasks
// running now and gives later tasks a fresh one; Close ends them all for
// good. Wait returns once every task started before it has finished. An
// optional cap bounds how many task functions run at once; waiting tasks get
// their turn in arrival order, and a task whose context ends while it waits
// runs at once without a unit (it sees the ended context).
//
// Faults inside a task are not caught here: tasks that must survive them run
// the fault recovery themselves.
//
// Thread safety: every operation may be called from any thread, including
// from inside a supervised task, except that a task must not wait for its own
// supervisor.
#ifndef QV_02_UTIL_SUPERVISOR_SUPERVISOR_H_
#define QV_02_UTIL_SUPERVISOR_SUPERVISOR_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "01_vocab/base/context.h"

namespace qv::supervisor {

struct SupervisorConfig {
  Context base;
  int64_t max_active = 0;  // 0: no cap
};
using SupervisorOption = std::function<void(SupervisorConfig&)>;

// The parent of the base context: when it ends, every task's context ends.
SupervisorOption WithSupervisorBaseContext(Context base);
// At most n task functions at once; n must be positive (others mean no cap).
SupervisorOption WithSupervisorMaxActive(int64_t n);

class Supervisor {
 public:
  explicit Supervisor(std::initializer_list<SupervisorOption> options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Counts the task and starts it; returns at once.
  void Go(std::function<void(const Context&)> task);

  Context BaseContext() const;
  Context ActiveContext() const;

  void Wait() const;
  void Stop();
  void StopAndWait();
  void Close();
  void CloseAndWait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::supervisor

#endif  // QV_02_UTIL_SUPERVISOR_SUPERVISOR_H_
