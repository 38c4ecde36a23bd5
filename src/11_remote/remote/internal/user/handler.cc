/*
 * Authenticates requests, logs users in and out and manages user records. Authenticate turns a
 * session cookie or Basic credentials into a context with the user's id, permissions and session;
 * Authorize and the route methods read them from there. LogIn and the Basic path share
 * CheckCredentials and its throttle. logins_mu_ orders the creation of sessions against changes
 * and deletions of users, because a session carries a copy of the permissions. Ending logins takes
 * two steps, deleting stored sessions and closing WebSocket connections, and the second also
 * reaches connections without a stored session.
 */
#include "11_remote/remote/internal/user/handler.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "05_http/httpserver/session.h"
#include "08_storage/systemdb/root_user.h"
#include "08_storage/systemdb/systemdb.h"
#include "11_remote/remote/internal/page.h"
#include "11_remote/remote/internal/user/user_agent.h"

namespace qv::remote::users {

namespace {

// What a failed login's log record keeps of the name.
constexpr std::size_t kLoggedNameSize = 64;

using httpserver::Request;
using httpserver::RespondError;
using httpserver::ResponseWriter;
using sessionstore::LoginSession;

// Carries no HTTP status of its own: a stored session without its permissions is answered as an
// internal error, not as a refused login.
const Error ErrSessionPermissionsNotSet = NewError("session permissions not set");

// Fields that are absent or null keep these defaults. An empty name or password is not a decoding
// error; CheckCredentials refuses it like other wrong credentials.
struct LoginBody {
  std::string name;
  std::string password;
  bool long_session = false;
};

// Unknown keys are ignored, but a known key of the wrong type fails the whole body, so {"name":5}
// is a bad request and not a failed login.
Error FromJSON(const nlohmann::json& j, LoginBody& b) {
  if (!j.is_object()) return httpserver::ErrInvalidJSONBody;
  for (const auto& [key, value] : j.items()) {
    if (key == "name" || key == "password") {
      if (value.is_null()) continue;
      if (!value.is_string()) return httpserver::ErrInvalidJSONBody;
      (key == "name" ? b.name : b.password) = value.get<std::string>();
    } else if (key == "long_session") {
      if (value.is_null()) continue;
      if (!value.is_boolean()) return httpserver::ErrInvalidJSONBody;
      b.long_session = value.get<bool>();
    }
  }
  return Error();
}

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // Gives 0 to 63 for the Base64 alphabet and -1 for other characters, '=' included.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padded Base64 comes in groups of four characters. Empty input passes and decodes to an empty
  // string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' counts as padding only as the third or fourth character of the last group. Elsewhere
      // it reaches value(), which refuses it.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, so three bytes. "YTpi" has the values 24, 19, 41 and 34,
    // which give 0x61 0x3a 0x62, "a:b". Each '=' drops one byte from the end: "YTo=" gives "a:".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The user name and password of "Authorization: Basic ..."; nullopt when
// the request carries none (or an unreadable one).
std::optional<std::pair<std::string, std::string>> BasicCredentials(const Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kScheme = "basic ";
  // HTTP scheme names ignore case, so "Basic", "basic" and "BASIC" all match. The size is checked
  // first, since a shorter header cannot hold the scheme and its space.
  if (auth.size() < kScheme.size() ||
      !stringutil::EqualFoldASCII(auth.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  auto decoded = DecodeBase64(auth.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits the pair, so a password may contain colons but a name may not:
  // "joe:a:b" gives "joe" and "a:b".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// Separates a missing record from a failing database, which callers must not answer in the same
// way.
bool IsNotFound(const Error& err) { return errutil::Code(errutil::Detect(err)) == 404; }

const Error ErrTooManyLogins = errutil::NewStatus(429, "too many failed logins");

// Retry-After in whole seconds, rounded up; nothing for no wait.
void SetRetryAfter(ResponseWriter& w, Duration wait) {
  if (wait <= Duration::zero()) return;
  // Adding one second less one tick before the division rounds up: 1.2 s gives 2, exactly 1 s
  // stays 1. Rounding down would tell the client to come back too early.
  auto seconds = (wait + kSecond - Duration(1)) / kSecond;
  w.header().Set("Retry-After", std::to_string(seconds));
}

Result<nlohmann::ordered_json> UserList(const user::UserPage& page) {
  return PageJSON("users", page.users, page.page_count,
                  [](const user::User& u) { return u.ToJSON(); });
}

}  // namespace

// What the deletion hook needs; shared so that a hook task still running
// when the handler goes finds it alive.
struct CloserSlot {
  // Guards closer, which Close clears while a hook may be reading it.
  std::mutex mu;
  std::shared_ptr<wsserver::ConnCloser> closer;
};

Handler::Handler(logutil::Logger log, std::shared_ptr<SessionManager> sessions,
                 std::shared_ptr<user::DB> db, Clock* clock)
    : log_(std::move(log)), sessions_(std::move(sessions)), db_(std::move(db)), throttle_(clock) {
  // A hash of a random password: comparing against it costs what comparing
  // against a real user's hash costs.
  if (auto h = user::HashPassword(RandomAlphanumeric(24) + "a1A!")) dummy_hash_ = std::move(*h);
}

// Close may already have been called; the second call finds nothing left to release.
Handler::~Handler() { Close(); }

// A loaded session decides alone: Basic credentials are looked at only when no session loads, and
// a session that cannot be used gives an error without falling back to them. The middleware keeps
// a pointer to this handler, which must therefore outlive the routes built with it.
httpserver::Middleware Handler::Authenticate() {
  return [this](httpserver::Handler next) -> httpserver::Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto session = sessions_->Load(r);
      // Stays zero unless the throttle refuses the attempt, and for zero SetRetryAfter writes no
      // header.
      Duration retry_after{};
      Result<Context> ctx =
          session ? SessionContext(r, std::move(session)) : BasicAuthContext(r, retry_after);
      if (!ctx) {
        SetRetryAfter(w, retry_after);
        return RespondError(w, ctx.error(), log_);
      }
      r.ctx = std::move(*ctx);
      next(w, r);
    };
  };
}

// The permissions come from the copy made at login, not from the user's record. A change of a
// user's bits therefore reaches a session only by ending it, which is what UpdateUser does.
Result<Context> Handler::SessionContext(const Request& r, std::shared_ptr<const LoginSession> s) {
  if (!s->meta || !s->meta->contains("permissions")) return Fail(ErrSessionPermissionsNotSet);
  const std::string& text = s->meta->at("permissions");
  int64_t bits = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  // from_chars stops at the first character that does not fit, so the end is checked too: "12x"
  // yields 12 but is refused here. Empty text is refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("cannot parse the session permissions {:?}", text));
  }
  Context ctx = user::NewPermContext(r.ctx, user::Permissions(bits));
  ctx = user::NewIDContext(ctx, s->user_key);
  return httpserver::WithSession(ctx, std::move(s));
}

Result<Context> Handler::BasicAuthContext(const Request& r, Duration& retry_after) {
  auto creds = BasicCredentials(r);
  if (!creds) return Fail(httpserver::ErrUnauthorized);
  auto u = CheckCredentials(r, creds->first, creds->second, retry_after);
  if (!u) return Fail(u.error());
  // Never stored: its id names no session, so no deletion matches it.
  auto s = std::make_shared<LoginSession>();
  s->id = NewSortableID();
  // EndLogins finds connections opened with Basic credentials by this key, as their id matches no
  // stored row.
  s->user_key = u->ID;
  Context ctx = user::NewPermContext(r.ctx, u->Permissions);
  ctx = user::NewIDContext(ctx, u->ID);
  return httpserver::WithSession(ctx, std::move(s));
}

// Checks the throttle, the naming rule, the record and the password, in that order. An unknown or
// malformed name still costs one hash comparison and gives the same error as a wrong password, so
// that neither the answer nor a skipped hash tells which names exist.
Result<user::User> Handler::CheckCredentials(const Request& r, std::string_view name,
                                             std::string_view password, Duration& retry_after) {
  std::string address = ClientAddress(r.remote_addr);
  // Asked before anything costly, so a refused attempt costs neither a database lookup nor a
  // password hash.
  LoginThrottle::Admission admission = throttle_.Admit(name, address);
  if (admission.wait > Duration::zero()) {
    retry_after = admission.wait;
    return Fail(ErrTooManyLogins);
  }
  auto failed = [&] {
    throttle_.Failed(name, address, admission.ticket);
    // Cut, so a client cannot fill the log with what it sends as a name.
    std::string_view logged = name.substr(0, std::min(name.size(), kLoggedNameSize));
    log_.Warn("failed login", {{"name", logged}, {"address", address}});
    return Fail(user::ErrIncorrectCredentials);
  };
  if (user::CheckName(name)) {
    user::ComparePassword(dummy_hash_, password);
    return failed();
  }
  auto u = db_->FetchUserByName(r.ctx, name);
  if (!u) {
    // A database failure says nothing about the credentials, so it is passed on without being
    // counted or logged as a failed login.
    if (!IsNotFound(u.error())) return Fail(u.error());
    user::ComparePassword(dummy_hash_, password);
    return failed();
  }
  if (!u->IsPasswordCorrect(password)) return failed();
  throttle_.Succeeded(name, address);
  return u;
}

// Must run after Authenticate, which puts the permissions into the context. A context without them
// is refused just like one that lacks the bit.
httpserver::Middleware Handler::Authorize(int64_t bit) {
  return [this, bit](httpserver::Handler next) -> httpserver::Handler {
    return [this, bit, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto [perms, ok] = user::PermFromContext(r.ctx);
      if (!ok || !perms.IsAllowed(bit)) return RespondError(w, httpserver::ErrNotPermitted, log_);
      next(w, r);
    };
  };
}

// The password is checked before logins_mu_ is taken, so the slow hash does not hold up other
// logins and user changes. The price is that the record may change in between, hence the second
// fetch under the lock.
void Handler::LogIn(ResponseWriter& w, Request& r) {
  LoginBody body;
  if (Error err = httpserver::DecodeJSON(r, body)) return RespondError(w, err, log_);
  Duration retry_after{};
  auto checked = CheckCredentials(r, body.name, body.password, retry_after);
  if (!checked) {
    SetRetryAfter(w, retry_after);
    return RespondError(w, checked.error(), log_);
  }

  LoginSession tmpl;
  tmpl.user_key = checked->ID;
  tmpl.agent = ParseUserAgent(r.header.Get("User-Agent"));
  // Left unset for a browser session, whose cookie gets no Expires attribute.
  std::optional<Duration> lifetime;
  if (body.long_session) lifetime = kLongSessionTTL;

  Result<SessionManager::Created> created;
  user::User current;
  {
    // The bits stored with the session are those of the record as it is
    // now: a change of them waits for this login, or this login for it.
    std::lock_guard lock(logins_mu_);
    auto fresh = db_->FetchUserByID(r.ctx, checked->ID);
    // A user deleted since the check gets the same answer as a wrong password; other errors keep
    // their own.
    if (!fresh) {
      return RespondError(
          w, IsNotFound(fresh.error()) ? user::ErrIncorrectCredentials : fresh.error(), log_);
    }
    // Equal hashes show that the record still has the password that was proved above. Without
    // this, a login begun with the old password could slip in after the change had ended the
    // user's logins.
    if (fresh->PasswordHash != checked->PasswordHash) {
      return RespondError(w, user::ErrIncorrectCredentials, log_);
    }
    tmpl.meta = std::map<std::string, std::string>{
        {"permissions", std::to_string(fresh->Permissions.bits())}};
    // Must stay under the lock: the session has to exist before a waiting change or deletion of
    // this user looks for sessions to end.
    created = sessions_->Create(r.ctx, tmpl, lifetime);
    current = std::move(*fresh);
  }
  if (!created) return RespondError(w, created.error(), log_);
  w.header().Add("Set-Cookie", created->cookie);
  httpserver::Respond(w, current.ToJSON(), 200, log_);
}

// The stored session goes first. If its deletion fails, the connections stay open and the cookie
// stays set, so the client can try again.
void Handler::LogOut(ResponseWriter& w, Request& r) {
  if (auto s = httpserver::SessionFromContext(r.ctx)) {
    if (Error err = sessions_->store().DeleteByID(r.ctx, s->id)) return RespondError(w, err, log_);
    std::string id = s->id;
    // The deletion hook matches the same connections; this call closes them before the answer is
    // sent.
    CloseConns([&](const LoginSession& c) { return c.id == id; });
  }
  w.header().Add("Set-Cookie", sessions_->ExpiredCookie());
  httpserver::Respond(w, 204, log_);
}

// The answer is worked out from the record on each call and no flag is kept, so setting the
// initial password again would turn it back to true.
void Handler::RootStatus(ResponseWriter& w, Request& r) {
  auto root = db_->FetchUserByName(r.ctx, systemdb::kRootUserName);
  if (!root) return RespondError(w, root.error(), log_);
  // The same setting the system database seeds the root user with.
  bool initial = root->IsPasswordCorrect(systemdb::InitialRootPassword());
  httpserver::Respond(w, nlohmann::ordered_json{{"default_password", initial}}, 200, log_);
}

void Handler::SelfFetch(ResponseWriter& w, Request& r) {
  auto self = httpserver::ExtractSession(r.ctx);
  if (!self) return RespondError(w, self.error(), log_);
  auto u = db_->FetchUserByID(r.ctx, self->user_id);
  if (!u) return RespondError(w, u.error(), log_);
  httpserver::Respond(w, u->ToJSON(), 200, log_);
}

void Handler::SelfUpdate(ResponseWriter& w, Request& r) {
  auto self = httpserver::ExtractSession(r.ctx);
  if (!self) return RespondError(w, self.error(), log_);
  user::Input in;
  if (Error err = httpserver::DecodeJSON(r, in)) return RespondError(w, err, log_);
  in.Permissions = user::Permissions();  // never through this route
  // A new password ends the user's other logins; the one that made the
  // change, which just proved the old password, goes on.
  auto current = httpserver::SessionFromContext(r.ctx);
  // The empty permission set stands for a caller who may grant nothing, so UpdateUser would refuse
  // an added bit even if one got past the line that clears them. An empty id to keep spares no
  // session.
  auto summary =
      UpdateUser(r.ctx, self->user_id, in, user::Permissions(), current ? current->id : "");
  if (!summary) return RespondError(w, summary.error(), log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::FetchMany(ResponseWriter& w, Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return RespondError(w, q.error(), log_);
  auto page = db_->FetchManyUsers(r.ctx, *q);
  if (!page) return RespondError(w, page.error(), log_);
  httpserver::Respond(w, UserList(*page), 200, log_);
}

void Handler::FetchByID(ResponseWriter& w, Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto u = db_->FetchUserByID(r.ctx, *id);
  if (!u) return RespondError(w, u.error(), log_);
  httpserver::Respond(w, u->ToJSON(), 200, log_);
}

void Handler::Count(ResponseWriter& w, Request& r) {
  auto n = db_->CountUsers(r.ctx);
  if (!n) return RespondError(w, n.error(), log_);
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::Create(ResponseWriter& w, Request& r) {
  user::Input in;
  if (Error err = httpserver::DecodeJSON(r, in)) return RespondError(w, err, log_);
  auto [caller, ok] = user::PermFromContext(r.ctx);
  // A caller can grant only bits it holds: if it has 0b011 and asks for 0b110, 0b100 is left over
  // and the request is refused.
  if (in.Permissions.bits() & ~caller.bits())
    return RespondError(w, httpserver::ErrNotPermitted, log_);
  auto u = user::User::New(in);
  if (!u) return RespondError(w, u.error(), log_);
  if (Error err = db_->CreateUser(r.ctx, *u)) return RespondError(w, err, log_);
  httpserver::Respond(w, u->ToJSON(), 201, log_, {httpserver::LocationHeader(u->ID)});
}

void Handler::UpdateByID(ResponseWriter& w, Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  user::Input in;
  if (Error err = httpserver::DecodeJSON(r, in)) return RespondError(w, err, log_);
  // Passwords change only through the user's own route.
  in.Password.clear();
  in.OldPassword.clear();
  auto [caller, ok] = user::PermFromContext(r.ctx);
  auto summary = UpdateUser(r.ctx, *id, in, caller);
  if (!summary) return RespondError(w, summary.error(), log_);
  httpserver::Respond(w, 204, log_);
}

void Handler::DeleteByID(ResponseWriter& w, Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  // Held from the lookup through both deletions, so that LogIn cannot store a new session between
  // the end of the logins and the removal of the user.
  std::lock_guard lock(logins_mu_);
  auto u = db_->FetchUserByID(r.ctx, *id);
  if (!u) return RespondError(w, u.error(), log_);
  if (u->Root) return RespondError(w, systemdb::ErrDefaultUserCannotBeDeleted, log_);
  // The logins go first: a user whose deletion fails keeps no session it
  // should not have, while a deleted user never keeps one.
  if (Error err = EndLogins(r.ctx, *id)) return RespondError(w, err, log_);
  if (Error err = db_->DeleteUserByID(r.ctx, *id)) return RespondError(w, err, log_);
  httpserver::Respond(w, 204, log_);
}

// Reads, changes and writes the record under one lock, so two updates cannot overwrite each other
// and a login sees the record either before or after the whole change. keep names the one session
// to spare.
Result<user::Summary> Handler::UpdateUser(const Context& ctx, const std::string& id,
                                          const user::Input& in, user::Permissions caller,
                                          const std::string& keep) {
  std::lock_guard lock(logins_mu_);
  auto u = db_->FetchUserByID(ctx, id);
  if (!u) return Fail(u.error());
  // Copied before ApplyInput changes the record: it is needed to find the added bits and to take
  // the change back.
  const user::User old = *u;
  auto summary = u->ApplyInput(in);
  if (!summary) return Fail(summary.error());
  // Only new bits are held against the caller. Going from 0b101 to 0b111 adds 0b010, which the
  // caller must have; bits the user had before may stay or go whatever the caller holds.
  int64_t added = u->Permissions.bits() & ~old.Permissions.bits();
  if (added & ~caller.bits()) return Fail(httpserver::ErrNotPermitted);
  if (Error err = db_->UpdateUser(ctx, *u)) return Fail(err);
  // Other changes, such as a new name, touch nothing that a login depends on, so the logins go on.
  if (summary->Permissions || summary->Password) {
    if (Error err = EndLogins(ctx, id, keep)) {
      // Old logins that live on would keep what the change took away: the
      // change is taken back and reported as failed.
      if (Error back = db_->UpdateUser(ctx, old)) {
        log_.Error(back, "cannot restore a user whose logins could not be ended",
                   {{"user_id", id}});
      }
      return Fail(err);
    }
  }
  return *summary;
}

// Both callers hold logins_mu_, so LogIn cannot add a session for this user between the deletion
// and the closing of connections.
Error Handler::EndLogins(const Context& ctx, const std::string& user_id, const std::string& keep) {
  std::vector<std::string> kept;
  if (!keep.empty()) kept.push_back(keep);
  if (Error err = sessions_->store().DeleteByUserKey(ctx, user_id, kept)) return err;
  // Also the connections opened with Basic credentials, whose sessions are
  // never stored; those of stored sessions are closed before the answer.
  CloseConns([&](const LoginSession& s) { return s.user_key == user_id && s.id != keep; });
  return Error();
}

// The closer is copied under the lock and used outside it, so that closing connections does not
// hold up Close or HandleSessionDeletion, which take the same mutex. Before a closer is set, and
// after Close, this does nothing.
void Handler::CloseConns(const std::function<bool(const LoginSession&)>& match) {
  std::shared_ptr<wsserver::ConnCloser> closer;
  {
    std::lock_guard lock(unsub_mu_);
    closer = closer_;
  }
  if (!closer) return;
  closer->CloseConn([&](const Context& c) {
    auto s = httpserver::SessionFromContext(c);
    // A connection whose context holds no session is left open.
    return s && match(*s);
  });
}

// Copies the permissions, the user id and the session into the connection's context. CloseConns
// and the deletion hook later match on that session, and the permissions stay fixed while the
// connection lives, so a change of them has to close it.
Result<Context> Handler::CreateWsContext(const wsserver::HandshakeRequest& req) {
  auto session = httpserver::SessionFromContext(req.ctx);
  if (!session || !IsSortableID(session->user_key)) return Fail(httpserver::ErrUnauthorized);
  auto [perms, ok] = user::PermFromContext(req.ctx);
  if (!ok) return Fail(httpserver::ErrUnauthorized);
  // Neither the request deadline nor the end of the upgrade request may end
  // the connection: a fresh root.
  Context ctx = user::NewPermContext(Context(), perms);
  ctx = user::NewIDContext(ctx, session->user_key);
  return httpserver::WithSession(ctx, std::move(session));
}

void Handler::HandleSessionDeletion(std::shared_ptr<wsserver::ConnCloser> closer) {
  auto slot = std::make_shared<CloserSlot>();
  slot->closer = closer;
  // Captures the slot and not this handler, so a late run of the hook touches no member of a
  // handler that is gone.
  auto hook = [slot](const Context&, const LoginSession& deleted) {
    std::shared_ptr<wsserver::ConnCloser> c;
    {
      std::lock_guard lock(slot->mu);
      // The copy keeps the closer alive for this run even if Close clears the slot right after.
      c = slot->closer;
    }
    if (!c) return;
    c->CloseConn([&](const Context& ctx) {
      auto s = httpserver::SessionFromContext(ctx);
      return s && s->id == deleted.id;
    });
  };
  std::lock_guard lock(unsub_mu_);
  // A second call replaces the earlier hook, so this handler has at most one registered.
  if (unsub_) unsub_();
  closer_ = std::move(closer);
  slot_ = slot;
  unsub_ = sessions_->store().OnDeletion(std::move(hook));
}

// Unsubscribing stops new runs of the hook, and clearing the slot's closer makes a run that starts
// late return early. The locks are taken in the order unsub_mu_, then the slot's mutex; the hook
// takes only the latter, so the two cannot block each other for good.
void Handler::Close() {
  std::lock_guard lock(unsub_mu_);
  if (unsub_) {
    unsub_();
    unsub_ = nullptr;
  }
  if (slot_) {
    std::lock_guard slot_lock(slot_->mu);
    slot_->closer.reset();
  }
  slot_.reset();
  closer_.reset();
}

}  // namespace qv::remote::users
