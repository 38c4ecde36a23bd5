// The login session as the HTTP edge sees it, and its request-context entry.
//
// The session manager of the remote access server stores the session of a
// logged-in request (or a synthetic one for Basic credentials) in the
// request context; handlers read it back with ExtractSession.
//
// Thread safety: a stored session is never changed; share it freely.
#ifndef QV_HTTP_HTTPSERVER_SESSION_H_
#define QV_HTTP_HTTPSERVER_SESSION_H_

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace qv::httpserver {

struct Session {
  std::string ID;       // the cookie value (never logged)
  std::string UserKey;  // the user's 20-character id
  Time CreatedAt;
  Time ExpiresAt;
  std::string AgentOS;
  std::string AgentBrowser;
  std::map<std::string, std::string> Meta;
};

Context WithSession(const Context& ctx, std::shared_ptr<const Session> session);
// The session ctx carries; null when none.
std::shared_ptr<const Session> SessionFromContext(const Context& ctx);

}  // namespace qv::httpserver

#endif  // QV_HTTP_HTTPSERVER_SESSION_H_
