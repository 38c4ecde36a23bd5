// The cycle area of the API: the running cycle, the stored cycle records,
// and the "start@engine.cycles.active" and "completion@engine.cycles.active"
// publishers.
//
// Answers that hold a cycle report write the Telegram token inside its
// configuration snapshot as empty text; the stored report keeps it.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CYCLE_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CYCLE_HANDLER_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/cycle/cycle.h"
#include "06_records/cycle/manager.h"
#include "09_beast/ws/wsserver/router.h"

namespace qv::remote::cycles {

// 404 "engine cycle execution session not started".
extern const Error ErrSessionNotStarted;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<cycle::DB> db, std::shared_ptr<cycle::Info> info);

  // {"session_id","number","started_at"} of the open session, read as one
  // snapshot.
  void FetchActive(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindStart(std::shared_ptr<wsserver::Topic> topic);
  void BindCompletion(std::shared_ptr<wsserver::Topic> topic);

 private:
  logutil::Logger log_;
  std::shared_ptr<cycle::DB> db_;
  std::shared_ptr<cycle::Info> info_;
};

// {"id","session_id","number","started_at","completed_at"}.
nlohmann::ordered_json CoreToJSON(const cycle::Core& c);
// The core and, when the record has one, "report" with the snapshot's
// Telegram token emptied.
Result<nlohmann::ordered_json> CycleToJSON(const cycle::Cycle& c);
// Appends CycleToJSON(c) as the answer writes it, without building the
// stored report's tree when its text is already in that form.
Error AppendCycleText(std::string& out, const cycle::Cycle& c);

}  // namespace qv::remote::cycles

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CYCLE_HANDLER_H_
