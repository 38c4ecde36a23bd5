// The engine-state area of the API: the state fetch, start/stop/restart,
// and the "update@engine.state" publisher.
//
// A state change runs on a task of the handler's own, so the request is
// answered 202 at once; the caller learns the outcome from the topic or the
// next fetch. A start or restart that the state's start check refuses is
// answered with that error instead, its cause in the message. The fetch
// reads the running flag, the change time, the uptime and the reason of
// the last stop the engine made of its own as one snapshot, and never
// waits for a change in progress.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONTROL_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONTROL_HANDLER_H_

#include <memory>

#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/control/state.h"
#include "09_beast/ws/wsserver/router.h"

namespace qv::remote::enginestate {

// 400 "invalid action".
extern const Error ErrInvalidAction;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<control::State> state);
  ~Handler();  // Close()

  void Fetch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Update(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Publishes {"action","changed_at","uptime"} for every change.
  void BindUpdate(std::shared_ptr<wsserver::Topic> topic);
  // Waits for the state changes started so far.
  void Close();

 private:
  logutil::Logger log_;
  std::shared_ptr<control::State> state_;
  supervisor::Supervisor tasks_;
};

}  // namespace qv::remote::enginestate

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONTROL_HANDLER_H_
