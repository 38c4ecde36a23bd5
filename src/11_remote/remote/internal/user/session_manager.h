// Login sessions by cookie: the "session" cookie, its stored session and the
// binding to the client's browser.
//
// A session id is 40 random letters and digits; it is the cookie's value and
// is never stored: the store keys the session by the lower-case hex SHA-256
// of it (StoredID), so the database holds nothing a client could present.
// The sessions the manager hands out carry that stored id.
//
// Cookie attributes: path "/", no domain, HttpOnly, SameSite Strict, Secure
// when the server sits behind an HTTPS proxy; a session without a lifetime
// of its own gets a cookie without expiry (the browser's session) and is
// stored for 24 hours.
//
// Thread safety: safe for concurrent use (the store's own guarantee).
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_USER_SESSION_MANAGER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_USER_SESSION_MANAGER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "04_sql/sessionstore/login_session.h"
#include "04_sql/sessionstore/session_store.h"
#include "05_http/httpserver/request.h"

namespace qv::remote::users {

inline constexpr std::string_view kCookieName = "session";
inline constexpr std::size_t kSessionIDLength = 40;
// How long a session without a lifetime of its own is kept.
inline constexpr Duration kBrowserSessionTTL = 24 * kHour;

class SessionManager {
 public:
  // store must outlive the manager.
  SessionManager(sessionstore::SessionStore& store, bool secure) : store_(store), secure_(secure) {}

  sessionstore::SessionStore& store() { return store_; }

  // The lower-case hex SHA-256 of a cookie value.
  static std::string StoredID(std::string_view cookie_value);
  // A fresh cookie value.
  static std::string NewCookieValue();

  // The stored session the request's cookie names, when it has not expired
  // and the request's User-Agent reads as the stored operating system and
  // browser (a stored empty name matches any). A missing cookie, a store
  // error or a mismatch give null.
  std::shared_ptr<const sessionstore::LoginSession> Load(const httpserver::Request& r);

  struct Created {
    sessionstore::LoginSession session;  // as stored (with the stored id)
    std::string cookie;                  // the Set-Cookie value
  };
  // Stores a new session of the user; lifetime none means a browser
  // session. The cookie is returned only once the session is stored.
  Result<Created> Create(const Context& ctx, const sessionstore::LoginSession& tmpl,
                         std::optional<Duration> lifetime);

  // The Set-Cookie value that removes the cookie.
  std::string ExpiredCookie() const;

 private:
  std::string CookieText(std::string_view value, const std::optional<Time>& expires) const;

  sessionstore::SessionStore& store_;
  const bool secure_;
};

// "Thu, 01 Jan 1970 00:00:01 GMT".
std::string HTTPDate(const Time& t);

}  // namespace qv::remote::users

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_USER_SESSION_MANAGER_H_
