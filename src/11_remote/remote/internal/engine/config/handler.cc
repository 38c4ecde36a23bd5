/*
 * Answers the HTTP requests on engine configurations and publishes activations and session changes
 * on websocket topics. A body, id or query is parsed first, so a malformed one is refused before
 * the store or the manager is asked for anything. Creating, listing, counting and fetching by id
 * end in the store; activation, update and deletion end in the manager, which can refuse or
 * announce them. The first error met becomes the answer. The session topic is the one field set
 * after construction, and it shares its mutex with the symbol switches.
 */
#include "11_remote/remote/internal/engine/config/handler.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "07_strategy/config/active.h"
#include "07_strategy/config/session.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "11_remote/remote/internal/page.h"

namespace qv::remote::engineconfigs {

const Error ErrConfigNotActivated = errutil::NewStatus(404, "config not activated");

namespace {

using httpserver::RespondError;

// The "id" of an activation body: empty (the active one, or the one used
// last) when absent or null.
Result<std::string> ActivationID(const httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(httpserver::ErrInvalidJSONBody);
  auto it = j->find("id");
  if (it == j->end() || it->is_null()) return std::string();
  // The kind is tested first because get_ref throws on a value that is not a string. A malformed
  // id ends here as 400, while a well-formed one that no record has passes on and is refused by
  // the manager.
  if (!it->is_string() || !IsSortableID(it->get_ref<const std::string&>())) {
    return Fail(httpserver::ErrInvalidJSONBody);
  }
  return it->get<std::string>();
}

// Shared by both topics, so a configuration looks the same in an activation message and in a
// session message.
nlohmann::ordered_json CoreJSON(const configutil::Core& c) {
  nlohmann::ordered_json j;
  configutil::to_json(j, c);
  return j;
}

Result<config::Input> ReadInput(const httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(httpserver::ErrInvalidJSONBody);
  auto in = config::InputFromJSON(*j);
  if (!in) {
    // A member of the wrong kind inside the scheme is named like the
    // scheme's validation errors, so the editor marks its line.
    nlohmann::json fields = stratutil::FieldErrorsJSON(in.error());
    // Null means the error belongs to no member of the scheme: {"name":5} ends here as a plain bad
    // body, while a cooldown of 5 inside the scheme goes on to "scheme_errors".
    if (fields.is_null()) return Fail(httpserver::ErrInvalidJSONBody);
    return Fail(
        errutil::NewWithData(400, {{"scheme_errors", std::move(fields)}}, "invalid scheme"));
  }
  return in;
}

}  // namespace

Handler::Handler(logutil::Logger log, std::shared_ptr<config::DB> db,
                 std::shared_ptr<config::SafeExecutor> manager)
    : log_(std::move(log)), db_(std::move(db)), manager_(std::move(manager)) {}

void Handler::FetchActive(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto active = manager_->Active();
  if (!active) return RespondError(w, ErrConfigNotActivated, log_);
  // {"config": the record without its secrets, "session"}.
  httpserver::Respond(w, active->Snapshot().ToJSON(), 200, log_);
}

void Handler::Activate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = ActivationID(r);
  if (!id) return RespondError(w, id.error(), log_);
  // Nothing is published here: the announcement comes from the callback that BindActivation gave
  // the manager.
  if (Error err = manager_->ActivateByID(r.ctx, *id)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::UpdateActiveConfigSession(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return RespondError(w, j.error(), log_);
  if (!j->is_object()) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  std::vector<std::pair<asset::Symbol, bool>> wanted;
  std::map<std::string, bool> seen;  // "BTC/USDT" and "BTC_USDT" are one symbol
  if (auto it = j->find("symbols"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
    for (const auto& [key, value] : it->items()) {
      auto symbol = asset::ParseSymbol(key);
      if (!symbol || !value.is_boolean()) {
        return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
      }
      bool on = value.get<bool>();
      // emplace leaves the first value in place when the symbol is already there. With
      // "BTC/USDT":true and "BTC_USDT":false the second finds true, differs and is refused; with
      // equal values it is skipped, so wanted holds each symbol once.
      auto [at, fresh] = seen.emplace(symbol->String(), on);
      if (!fresh) {
        if (at->second != on) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
        continue;
      }
      wanted.emplace_back(std::move(*symbol), on);
    }
  }
  // Taken after parsing, so a malformed body never waits. It is held through check, switch and
  // publish: two requests cannot both pass the check on the same state, and their messages leave
  // in the order of their switches.
  std::lock_guard lock(session_mu_);
  auto active = manager_->Active();
  if (!active) return RespondError(w, ErrConfigNotActivated, log_);
  // Placed after the test for an active configuration, so an empty request still gets 404 when
  // there is none. Otherwise it succeeds without publishing.
  if (wanted.empty()) return httpserver::Respond(w, 204, log_);

  // Checked whole first, so a refused request switches nothing.
  config::Snapshot before = active->Snapshot();
  std::vector<asset::Symbol> lineup = before.SymbolLineup();
  std::vector<asset::Symbol> enable, disable;
  for (const auto& [symbol, on] : wanted) {
    std::string code = symbol.String();
    if (std::find(lineup.begin(), lineup.end(), symbol) == lineup.end()) {
      return RespondError(w, errutil::New(400, "{} symbol is not in lineup", code), log_);
    }
    // The left side says "disabled" and on says "enabled", so unequal means the symbol is already
    // as asked. An enabled symbol asked on gives false != true and is refused; a disabled one
    // gives true != true, which is false, and goes on to be enabled.
    if (active->IsSymbolDisabled(symbol) != on) {
      return RespondError(
          w, errutil::New(400, "{} symbol is already {}", code, on ? "enabled" : "disabled"), log_);
    }
    (on ? enable : disable).push_back(symbol);
  }
  // The first call fails before switching anything when the session has not
  // started; after the check above nothing else refuses.
  if (!enable.empty()) {
    if (Error err = active->EnableSymbols(enable)) return RespondError(w, err, log_);
  }
  if (!disable.empty()) {
    if (Error err = active->DisableSymbols(disable)) return RespondError(w, err, log_);
  }
  if (session_topic_) {
    // A second snapshot is needed, since the one called before still shows the symbols as they
    // were before the switch.
    config::Snapshot after = active->Snapshot();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["config"] = CoreJSON(*after.config());
    payload["session"] = config::SessionToJSON(after.session());
    session_topic_->Publish(r.ctx, payload);
  }
  httpserver::Respond(w, 204, log_);
}

void Handler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto in = ReadInput(r);
  if (!in) return RespondError(w, in.error(), log_);
  auto c = config::New(in->Name, in->Scheme);
  if (!c) return RespondError(w, c.error(), log_);
  if (Error err = db_->CreateEngineConfig(r.ctx, *c)) return RespondError(w, err, log_);
  // The answer is the public form, so a secret sent in the body is not echoed back.
  httpserver::Respond(w, config::PublicConfigJSON(*c), 201, log_,
                      {httpserver::LocationHeader(c->ID)});
}

void Handler::UpdateByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto in = ReadInput(r);
  if (!in) return RespondError(w, in.error(), log_);
  // The stored record is the base of the update, because ApplyInput needs its secrets to fill the
  // empty ones. An unknown id stops here.
  auto c = db_->FetchEngineConfigByID(r.ctx, *id);
  if (!c) return RespondError(w, c.error(), log_);
  // Empty secrets of the new scheme keep the stored ones.
  if (auto applied = c->ApplyInput(*in); !applied) return RespondError(w, applied.error(), log_);
  // Saved through the manager and not the store, since the record may be the active one, which has
  // to be replaced as well, or refused while frozen.
  if (Error err = manager_->SafeUpdate(r.ctx, *c)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::DeleteByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  // No fetch comes first, so an id that no record has is left to the manager, which reports
  // success for it.
  if (Error err = manager_->SafeDeleteByID(r.ctx, *id)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto c = db_->FetchEngineConfigByID(r.ctx, *id);
  if (!c) return RespondError(w, c.error(), log_);
  httpserver::Respond(w, config::PublicConfigJSON(*c), 200, log_);
}

void Handler::FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return RespondError(w, q.error(), log_);
  auto page = db_->FetchManyEngineConfigs(r.ctx, *q);
  if (!page) return RespondError(w, page.error(), log_);
  httpserver::Respond(w,
                      PageJSON("configs", page->configs, page->page_count,
                               [](const config::Config& c) { return config::PublicConfigJSON(c); }),
                      200, log_);
}

void Handler::Count(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto n = db_->CountEngineConfigs(r.ctx);
  if (!n) return RespondError(w, n.error(), log_);
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::BindActivation(std::shared_ptr<wsserver::Topic> topic) {
  // The callback holds its own reference to the topic and does not use the handler.
  manager_->OnActivation([topic](const Context& ctx, const configutil::Core& core) {
    topic->Publish(ctx, CoreJSON(core));
  });
}

void Handler::BindSessionUpdate(std::shared_ptr<wsserver::Topic> topic) {
  {
    // The inner block frees the mutex before the manager is called, so the registration does not
    // run under it.
    std::lock_guard lock(session_mu_);
    session_topic_ = topic;
  }
  // Session changes made by the engine itself are published here; those asked for by a request are
  // published by UpdateActiveConfigSession through the stored topic.
  manager_->OnSessionUpdate(
      [topic](const Context& ctx, const configutil::Core& core, const config::Session& session) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["config"] = CoreJSON(core);
        payload["session"] = config::SessionToJSON(session);
        topic->Publish(ctx, payload);
      });
}

}  // namespace qv::remote::engineconfigs
