// The request-context entry of the login session.
//
// The session manager of the remote access server stores the session it
// fetched for a logged-in request (or a synthetic one for Basic credentials)
// in the request context as the store's own record; handlers read it back
// with ExtractSession.
//
// Thread safety: a stored session is never changed; share it freely.
#ifndef QV_05_HTTP_HTTPSERVER_SESSION_H_
#define QV_05_HTTP_HTTPSERVER_SESSION_H_

#include <memory>

#include "01_vocab/base/context.h"
#include "04_sql/sessionstore/login_session.h"

namespace qv::httpserver {

Context WithSession(const Context& ctx, std::shared_ptr<const sessionstore::LoginSession> session);
// The session ctx carries; null when none.
std::shared_ptr<const sessionstore::LoginSession> SessionFromContext(const Context& ctx);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_SESSION_H_
