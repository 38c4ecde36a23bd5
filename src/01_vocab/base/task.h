// The process-wide elastic worker pool.
//
// Spawn runs a function on a pool thread. Idle threads are reused; when every
// thread is busy a new one starts, up to 64 threads. Beyond those, a task
// waits for a thread to free up while the others make progress, and a new
// thread starts once none has taken a task for 20 ms: tasks may block (a
// fixed pool could deadlock), yet a burst of requests stuck on a lock or on
// the processor is queued rather than given a thread each. A task goes to
// the thread that went idle last, so that after a burst the threads the
// steady load does not need stay idle and retire after 10 s (and what
// their tasks freed goes back to the system).
//
// A function that lets an exception escape ends the process, as any
// unexpected fault outside a recovery boundary does; tasks that must survive
// faults install the fault recovery themselves.
//
// Thread safety: Spawn may be called from any thread, including pool threads.
#ifndef QV_01_VOCAB_BASE_TASK_H_
#define QV_01_VOCAB_BASE_TASK_H_

#include <cstddef>
#include <functional>

namespace qv {

void Spawn(std::function<void()> fn);

// Pool figures, for tests and metrics.
struct PoolStats {
  std::size_t threads;
  std::size_t idle;
};
PoolStats GetPoolStats();

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_TASK_H_
