/*
 * Turns requests about exchange configurations and their identities into calls on a database and a
 * manager, and answers with JSON or an error. Reads of stored records, counts and creation go
 * straight to the database; activation, update and deletion go through the manager, which also
 * knows the active configuration. Create and UpdateByID decode their body alike, settle the
 * identity, and compare its type with the scheme's before anything is stored. Configurations are
 * answered through PublicJSON, and activations are passed on to a topic.
 */
#include "11_remote/remote/internal/exchange/config/handler.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "11_remote/remote/internal/page.h"

namespace qv::remote::exchangeconfigs {

const Error ErrConfigNotActivated = errutil::NewStatus(404, "config not activated");
const Error ErrIdentityType = errutil::NewStatus(400, "invalid identity");

// The id that stands for none in a body.
constexpr std::string_view kZeroID = "00000000000000000000";

namespace {

using httpserver::RespondError;

// The body's "identity_id": absent or null (nullopt), or its text.
Result<std::optional<std::string>> IdentityID(const nlohmann::json& body) {
  auto it = body.find("identity_id");
  // Null counts as absent, but an empty string is kept as a value of its own: UpdateByID reads it
  // as a request for a new identity.
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(httpserver::ErrInvalidJSONBody);
  return std::optional<std::string>(it->get<std::string>());
}

// The scheme type the record's identity must have.
std::string SchemeType(const exchange_scheme::Config& c) {
  // A scheme that is no ProducerScheme, or a null one, makes the cast yield null. The type is then
  // empty, which CheckIdentityType takes as nothing to compare.
  const auto* typed = dynamic_cast<const exchange_scheme::ProducerScheme*>(c.Scheme.get());
  return typed ? typed->Type() : std::string();
}

// Needs c in its final state, so it is called after New or ApplyInput has put scheme and identity
// together.
Error CheckIdentityType(const exchange_scheme::Config& c) {
  std::string type = SchemeType(c);
  if (!type.empty() && c.Identity.Type != type) return ErrIdentityType;
  return Error();
}

}  // namespace

// Leaves c itself unchanged. If the secrets cannot be removed, the error is returned in place of
// any JSON, so a failure does not show the full configuration.
Result<nlohmann::ordered_json> PublicJSON(const exchange_scheme::Config& c) {
  auto bare = c.WithoutSecrets();
  if (!bare) return Fail(bare.error());
  return exchange_scheme::ConfigToJSON(*bare);
}

Handler::Handler(logutil::Logger log, std::shared_ptr<exchange::SafeExecutor> manager,
                 std::shared_ptr<exchange_scheme::DB> db,
                 std::shared_ptr<const exchange_scheme::ProducerKinds> kinds)
    : log_(std::move(log)),
      manager_(std::move(manager)),
      db_(std::move(db)),
      kinds_(std::move(kinds)) {}

void Handler::FetchActive(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto active = manager_->ActiveConfig();
  if (!active) return RespondError(w, ErrConfigNotActivated, log_);
  httpserver::Respond(w, PublicJSON(*active), 200, log_);
}

void Handler::Activate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return RespondError(w, j.error(), log_);
  if (!j->is_object()) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  std::string id;  // none: the active one, or the one used last
  if (auto it = j->find("id"); it != j->end() && !it->is_null()) {
    // Checks the form alone; whether a configuration with this id exists is for the manager to
    // answer.
    if (!it->is_string() || !IsSortableID(it->get_ref<const std::string&>())) {
      return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
    }
    id = it->get<std::string>();
  }
  if (Error err = manager_->ActivateByID(r.ctx, id)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return RespondError(w, j.error(), log_);
  if (!j->is_object()) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  // kinds_ supplies the readers for the scheme of each exchange type. Whatever fails in there is
  // answered as a malformed body, without the reader's own error.
  auto in = exchange_scheme::InputFromJSON(*j, kinds_);
  if (!in) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  auto identity_id = IdentityID(*j);
  if (!identity_id) return RespondError(w, identity_id.error(), log_);
  std::optional<exchutil::Identity> identity;
  // One star gives the optional, two its text. Absent, null and kZeroID all mean no identity:
  // nothing is looked up and New is given nullopt. An empty string is not among them and goes on
  // to the form check.
  if (*identity_id && **identity_id != kZeroID) {
    if (!IsSortableID(**identity_id)) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
    auto found = db_->FetchExchangeIdentityByID(r.ctx, **identity_id);
    if (!found) return RespondError(w, found.error(), log_);
    identity = std::move(*found);
  }
  auto c = exchange_scheme::New(in->Name, in->Scheme, identity);
  if (!c) return RespondError(w, c.error(), log_);
  // Comes before the insert, so that a configuration with an identity of another type is not
  // stored.
  if (Error err = CheckIdentityType(*c)) return RespondError(w, err, log_);
  if (Error err = db_->CreateExchangeConfig(r.ctx, *c)) return RespondError(w, err, log_);
  httpserver::Respond(w, PublicJSON(*c), 201, log_, {httpserver::LocationHeader(c->ID)});
}

// Applies the body to the stored configuration and hands the result to the manager. "identity_id"
// has three cases: absent keeps the current identity as long as its type fits, empty asks for a
// new one, and an id names a stored one to bind.
void Handler::UpdateByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return RespondError(w, j.error(), log_);
  if (!j->is_object()) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  auto in = exchange_scheme::InputFromJSON(*j, kinds_);
  if (!in) return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  auto identity_id = IdentityID(*j);
  if (!identity_id) return RespondError(w, identity_id.error(), log_);
  // Lets the empty string through, as it has a meaning here. kZeroID is not singled out as in
  // Create; it takes the same path as other ids.
  if (*identity_id && !(*identity_id)->empty() && !IsSortableID(**identity_id)) {
    return RespondError(w, httpserver::ErrInvalidJSONBody, log_);
  }
  auto c = db_->FetchExchangeConfigByID(r.ctx, *id);
  if (!c) return RespondError(w, c.error(), log_);
  if (*identity_id) {
    if ((*identity_id)->empty()) {
      // A new identity of the (possibly new) scheme's type.
      c->Identity = exchutil::Identity();
    } else {
      auto found = db_->FetchExchangeIdentityByID(r.ctx, **identity_id);
      if (!found) return RespondError(w, found.error(), log_);
      // Put into the input and not onto c, so that ApplyInput does the binding. It also marks the
      // identity as named by the caller, which decides below how a mismatch is handled.
      in->Identity = std::move(*found);
    }
  }
  // Empty secrets of the new scheme take the stored ones of the same type
  // inside ApplyInput, before the scheme is validated.
  bool given = in->Identity.has_value();
  if (auto applied = c->ApplyInput(*in); !applied) return RespondError(w, applied.error(), log_);
  if (Error err = CheckIdentityType(*c)) {
    // Only an identity named in this request is refused. Say a configuration of type A changes to
    // a scheme of type B: naming an identity of type A gives the 400, while leaving "identity_id"
    // out goes on to a new identity.
    if (given) return RespondError(w, err, log_);
    // The scheme changed its exchange type: what the old identity recorded
    // stays with the old exchange, the configuration gets a new one.
    c->Identity = exchutil::Identity();
    if (auto fresh = c->SetIdentity(std::nullopt); !fresh) {
      return RespondError(w, fresh.error(), log_);
    }
  }
  // Nothing is written before this call, so the errors returned above leave the stored
  // configuration as it was.
  if (Error err = manager_->SafeUpdate(r.ctx, *c)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::DeleteByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  // There is no lookup beforehand: an unknown id is left to the manager, whose error becomes the
  // answer.
  if (Error err = manager_->SafeDeleteByID(r.ctx, *id)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto c = db_->FetchExchangeConfigByID(r.ctx, *id);
  if (!c) return RespondError(w, c.error(), log_);
  httpserver::Respond(w, PublicJSON(*c), 200, log_);
}

void Handler::FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return RespondError(w, q.error(), log_);
  auto page = db_->FetchManyExchangeConfigs(r.ctx, *q);
  if (!page) return RespondError(w, page.error(), log_);
  // PublicJSON is passed as the converter for the page's entries, so a list hides secrets just as
  // a single answer does.
  httpserver::Respond(w, PageJSON("configs", page->configs, page->page_count, PublicJSON), 200,
                      log_);
}

void Handler::Count(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto n = db_->CountExchangeConfigs(r.ctx);
  if (!n) return RespondError(w, n.error(), log_);
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::FetchManyExchangeIdentities(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return RespondError(w, q.error(), log_);
  auto page = db_->FetchManyExchangeIdentities(r.ctx, *q);
  if (!page) return RespondError(w, page.error(), log_);
  // to_json fills an object handed to it, while PageJSON takes a function that returns one; this
  // adapts the first to the second.
  auto identity_json = [](const exchutil::Identity& id) {
    nlohmann::ordered_json j;
    exchutil::to_json(j, id);
    return j;
  };
  httpserver::Respond(w, PageJSON("identities", page->identities, page->page_count, identity_json),
                      200, log_);
}

// The callback holds its own share of the topic, which keeps the topic alive as long as the
// manager keeps the callback. It does not capture the handler, so it does not depend on the
// handler's lifetime.
void Handler::BindActivation(std::shared_ptr<wsserver::Topic> topic) {
  manager_->OnActivation([topic](const Context& ctx, const configutil::Core& core) {
    nlohmann::ordered_json j;
    configutil::to_json(j, core);
    topic->Publish(ctx, j);
  });
}

}  // namespace qv::remote::exchangeconfigs
