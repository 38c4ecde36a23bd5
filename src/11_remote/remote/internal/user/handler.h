// The user area of the API: authentication of every request, logging in and
// out, the root-status check, and the user endpoints.
//
// Authenticate accepts a request by its "session" cookie (the session's
// permission bits as stored at login) or, without a usable cookie, by HTTP
// Basic credentials (checked against the user record on every request), and
// puts the session (a synthetic one for Basic credentials, never stored)
// and the permission set into the request context. Authorize checks one bit.
// CreateWsContext carries both into the long-lived context of a WebSocket
// connection.
//
// Every way a user's logins end closes them at once: logging out deletes the
// session and closes its WebSocket connections; a change of a user's
// permissions or password and a deletion end every stored session of the
// user and close every WebSocket connection of the user, those opened with
// Basic credentials included, before the request is answered. Logins and
// these changes of one process are ordered by one lock, so a login cannot
// slip in between a change and the end of the old sessions.
//
// An unknown user name costs the same bcrypt comparison as a wrong
// password, so answers and their timing do not tell which names exist.
// Password checks, by login or Basic credentials, pass the back-off of
// throttle.h: a name or address it holds back gets 429 "too many failed
// logins" with Retry-After (in seconds) and no check; each failure is
// logged as a warning "failed login" with the name and the client address. A
// holder of "users-write" cannot grant a bit it does not hold itself (403
// "not permitted").
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_USER_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_USER_HANDLER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"
#include "04_sql/sessionstore/session_store.h"
#include "05_http/httpserver/request.h"
#include "06_records/user/user.h"
#include "09_beast/ws/wsserver/server.h"
#include "11_remote/remote/internal/user/session_manager.h"
#include "11_remote/remote/internal/user/throttle.h"

namespace qv::remote::users {

struct CloserSlot;

// The lifetime of a login with "long_session".
inline constexpr Duration kLongSessionTTL = 14 * 24 * kHour;

class Handler {
 public:
  // clock: of the login back-off; the real clock when null.
  Handler(logutil::Logger log, std::shared_ptr<SessionManager> sessions,
          std::shared_ptr<user::DB> db, Clock* clock = nullptr);
  ~Handler();  // Close()
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  httpserver::Middleware Authenticate();
  // bit: one permission bit.
  httpserver::Middleware Authorize(int64_t bit);

  void LogIn(httpserver::ResponseWriter& w, httpserver::Request& r);
  void LogOut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void RootStatus(httpserver::ResponseWriter& w, httpserver::Request& r);

  void SelfFetch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SelfUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void UpdateByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DeleteByID(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The context of a new WebSocket connection: the upgrade request's session
  // and permission set in a context that descends from no request; 401
  // "unauthorized" when the request carries neither.
  Result<Context> CreateWsContext(const wsserver::HandshakeRequest& req);
  // Registers the session-deletion hook: each deleted session closes the
  // WebSocket connections opened with it. closer also serves the ends of
  // all logins of a user.
  void HandleSessionDeletion(std::shared_ptr<wsserver::ConnCloser> closer);
  // Removes the hook.
  void Close();

 private:
  // The halves of Authenticate: the context with the permission set, or
  // the error to answer.
  Result<Context> SessionContext(const httpserver::Request& r,
                                 std::shared_ptr<const sessionstore::LoginSession> s);
  Result<Context> BasicAuthContext(const httpserver::Request& r, Duration& retry_after);
  // The user by name when password is theirs; ErrIncorrectCredentials for
  // a bad name, an unknown user or a wrong password, each after one bcrypt
  // comparison; a 429 error and the wait in retry_after while the back-off
  // holds the name or the client address back.
  Result<user::User> CheckCredentials(const httpserver::Request& r, std::string_view name,
                                      std::string_view password, Duration& retry_after);
  // Applies in to the stored user (under logins_mu_); ends every login of
  // the user but the one named keep (empty: none is kept) when the
  // permissions or the password changed, and puts the record back when that
  // fails. caller: the bits the caller holds, which bound the bits it may
  // add.
  Result<user::Summary> UpdateUser(const Context& ctx, const std::string& id, const user::Input& in,
                                   user::Permissions caller, const std::string& keep = {});
  // Ends every stored session of the user but keep and closes all of the
  // others' WebSocket connections.
  Error EndLogins(const Context& ctx, const std::string& user_id, const std::string& keep = {});
  void CloseConns(const std::function<bool(const sessionstore::LoginSession&)>& match);

  logutil::Logger log_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<user::DB> db_;
  // A hash that no password matches, compared for unknown users.
  std::string dummy_hash_;
  LoginThrottle throttle_;

  // Orders logins against the changes that end logins.
  std::mutex logins_mu_;

  std::mutex unsub_mu_;
  sessionstore::Remover unsub_;
  std::shared_ptr<wsserver::ConnCloser> closer_;
  std::shared_ptr<CloserSlot> slot_;  // what the deletion hook reads
};

}  // namespace qv::remote::users

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_USER_HANDLER_H_
