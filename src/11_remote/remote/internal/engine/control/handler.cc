/*
 * Turns HTTP requests about the engine into calls on one shared control::State, and that state's
 * change notifications into topic messages. Update decodes the body, runs the start check for a
 * start or restart, then hands the change to a task in tasks_ and answers without waiting for it.
 * Fetch and the callback set by BindUpdate each build their JSON from a single Snapshot. The
 * destructor goes through Close, so it blocks until the handed-off changes have ended.
 */
#include "11_remote/remote/internal/engine/control/handler.h"

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "03_log/timeutil/duration.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/respond.h"

namespace qv::remote::enginestate {

const Error ErrInvalidAction = errutil::NewStatus(400, "invalid action");

namespace {

struct UpdateBody {
  std::string action;
  bool hard = false;
};

// An absent or null member keeps its default, so {} decodes to an empty action, which Update
// refuses later as invalid. A member of the wrong type fails here: {"action":1} gives
// ErrInvalidJSONBody. Other members are ignored.
Error FromJSON(const nlohmann::json& j, UpdateBody& b) {
  if (!j.is_object()) return httpserver::ErrInvalidJSONBody;
  if (auto it = j.find("action"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return httpserver::ErrInvalidJSONBody;
    b.action = it->get<std::string>();
  }
  if (auto it = j.find("hard"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return httpserver::ErrInvalidJSONBody;
    b.hard = it->get<bool>();
  }
  return Error();
}

}  // namespace

Handler::Handler(logutil::Logger log, std::shared_ptr<control::State> state)
    : log_(std::move(log)), state_(std::move(state)) {}

Handler::~Handler() { Close(); }

void Handler::Close() { tasks_.Wait(); }

void Handler::Fetch(httpserver::ResponseWriter& w, httpserver::Request&) {
  control::StateSnapshot s = state_->Snapshot();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["running"] = s.running;
  j["changed_at"] = s.changed_at.FormatRFC3339();
  j["uptime"] = timeutil::String(s.uptime);
  // The key is present either way, as null when there is no reason.
  if (s.stop_reason.empty()) {
    j["stop_reason"] = nullptr;
  } else {
    j["stop_reason"] = s.stop_reason;
  }
  httpserver::Respond(w, j, 200, log_);
}

void Handler::Update(httpserver::ResponseWriter& w, httpserver::Request& r) {
  UpdateBody body;
  if (Error err = httpserver::DecodeJSON(r, body)) return httpserver::RespondError(w, err, log_);
  // The tasks capture this copy and not the handler, so the state outlives each of them.
  std::shared_ptr<control::State> state = state_;
  bool hard = body.hard;
  if (body.action == "start" || body.action == "restart") {
    // A start that cannot begin is refused with its cause, which the
    // operator must see to mend it: not hidden as 5xx replies are.
    if (Error err = state->CheckStart(r.ctx)) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["message"] = err.Text();
      return httpserver::Respond(w, j, errutil::Code(err), log_);
    }
  }
  // Exact text: "Start" is no action.
  if (body.action == "start") {
    tasks_.Go([state](const Context&) { state->Start(); });
  } else if (body.action == "stop") {
    tasks_.Go([state, hard](const Context&) { state->Stop(hard); });
  } else if (body.action == "restart") {
    tasks_.Go([state, hard](const Context&) { state->Restart(hard); });
  } else {
    return httpserver::RespondError(w, ErrInvalidAction, log_);
  }
  httpserver::Respond(w, 202, log_);
}

void Handler::BindUpdate(std::shared_ptr<wsserver::Topic> topic) {
  // The callback is registered with the state itself, so capturing a shared_ptr would let the
  // state keep itself alive.
  std::weak_ptr<control::State> weak = state_;
  state_->OnChange([topic, weak](const Context& ctx, control::Action action) {
    auto state = weak.lock();
    if (!state) return;
    // Read when the notification is handled, as one snapshot.
    control::StateSnapshot s = state->Snapshot();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["action"] = control::String(action);
    j["changed_at"] = s.changed_at.FormatRFC3339();
    j["uptime"] = timeutil::String(s.uptime);
    topic->Publish(ctx, j);
  });
}

}  // namespace qv::remote::enginestate
