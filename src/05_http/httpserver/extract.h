// Reading route parameters, target ids and the logged-in session.
//
// Thread safety: pure functions of the request.
#ifndef QV_05_HTTP_HTTPSERVER_EXTRACT_H_
#define QV_05_HTTP_HTTPSERVER_EXTRACT_H_

#include <memory>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "05_http/httpserver/request.h"
#include "05_http/httpserver/session.h"

namespace qv::httpserver {

// The route parameter; an empty or missing one gives 400 "invalid <name>
// parameter".
Result<std::string> ExtractParam(const Request& r, std::string_view name);
// The route parameter "id" as a 20-character sortable id, else 400
// "invalid id".
Result<std::string> ExtractTargetID(const Request& r);

struct SessionInfo {
  std::shared_ptr<const sessionstore::LoginSession> session;
  std::string user_id;
};
// The session in ctx and the user id of its user key; ErrUnauthorized when
// there is none or its user key is no sortable id.
Result<SessionInfo> ExtractSession(const Context& ctx);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_EXTRACT_H_
