// The change callbacks of a keeper (internal to the package).
//
// Raise starts every registered callback, in registration order, as a task
// of the signal's own supervisor with that supervisor's context, and does
// not wait for them; so a callback may call back into its keeper.
//
// Thread safety: every operation may be called from any task; Raise may be
// called with the keeper's lock held (it takes only its own).
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_CHANGE_SIGNAL_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_CHANGE_SIGNAL_H_

#include <memory>
#include <shared_mutex>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "10_exchange/live/internal/wsutil/keeper.h"

namespace qv::live::wsutil {

class ChangeSignal {
 public:
  void Add(ChangeFunc fn) {
    WriterLock lock(mu_);
    fns_.push_back(std::make_shared<const ChangeFunc>(std::move(fn)));
  }

  void Raise() {
    ReaderLock lock(mu_);
    for (const auto& fn : fns_) {
      supv_.Go([fn](const Context& ctx) { (*fn)(ctx); });
    }
  }

  // Ends the callbacks' context for good and waits for them.
  void Close() { supv_.CloseAndWait(); }

 private:
  supervisor::Supervisor supv_;
  SharedMutex mu_;
  std::vector<std::shared_ptr<const ChangeFunc>> fns_ GUARDED_BY(mu_);
};

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_CHANGE_SIGNAL_H_
