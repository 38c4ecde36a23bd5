/*
 * Holds helpers that sit between the server and its handlers: the login session kept in the
 * request's context, checked access to route parameters, and middlewares for the Location header
 * and a deadline. Location and LocationHeader work as a pair through the response header: the
 * middleware stores a marked template before the handler runs, ProcessLocation fills or removes it
 * during the reply, and the middleware deletes what is left.
 */
#include "01_vocab/base/cleanup.h"
#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/location.h"
#include "05_http/httpserver/session.h"
#include "05_http/httpserver/timeout.h"

namespace qv::httpserver {

namespace {
const ContextKey<std::shared_ptr<const sessionstore::LoginSession>> kSessionKey;
// Marks a Location value that still has to be filled in. Code that finds the mark knows the value
// is not yet meant for a client.
constexpr std::string_view kTemplatePrefix = "template:";
}  // namespace

Context WithSession(const Context& ctx, std::shared_ptr<const sessionstore::LoginSession> session) {
  return WithValue(ctx, kSessionKey, std::move(session));
}

// The lookup gives null when no session was stored, which becomes a null session here.
std::shared_ptr<const sessionstore::LoginSession> SessionFromContext(const Context& ctx) {
  const auto* s = ctx.Value(kSessionKey);
  return s ? *s : nullptr;
}

// A parameter that is missing and one that is empty get the same 400.
Result<std::string> ExtractParam(const Request& r, std::string_view name) {
  std::string_view v = r.Param(name);
  if (v.empty()) return Fail(errutil::New(400, "invalid {} parameter", name));
  return std::string(v);
}

Result<std::string> ExtractTargetID(const Request& r) {
  std::string_view v = r.Param("id");
  if (!IsSortableID(v)) return Fail(errutil::NewStatus(400, "invalid id"));
  return std::string(v);
}

// A session whose user_key is not a sortable ID counts as no session, so callers that get a
// SessionInfo can rely on the form of user_id.
Result<SessionInfo> ExtractSession(const Context& ctx) {
  auto s = SessionFromContext(ctx);
  if (!s || !IsSortableID(s->user_key)) return Fail(ErrUnauthorized);
  return SessionInfo{s, s->user_key};
}

Middleware Location(std::string pattern) {
  std::string value;
  if (!pattern.empty()) {
    // A pattern with "{loc}" is stored with the mark, as in "template:/api/users/{loc}"; one
    // without it is a finished value. This is done once, and requests read the captured text
    // without changing it.
    value = pattern.find("{loc}") != std::string::npos ? std::string(kTemplatePrefix) + pattern
                                                       : pattern;
  }
  return [value](Handler next) -> Handler {
    return [value, next](ResponseWriter& w, Request& r) {
      if (!value.empty()) w.header().Set("Location", value);
      next(w, r);
      // A template no reply filled must not reach the client.
      if (w.header().Get("Location").starts_with(kTemplatePrefix)) w.header().Del("Location");
    };
  };
}

void ProcessLocation(Header& header, std::string_view value) {
  std::string_view current = header.Get("Location");
  if (!current.starts_with(kTemplatePrefix)) {
    header.Set("Location", value);
    return;
  }
  if (value.empty()) {
    header.Del("Location");
    return;
  }
  // Copied out before the header is set again, since current is a view of the value that Set
  // replaces.
  std::string filled(current.substr(kTemplatePrefix.size()));
  for (std::size_t pos = 0; (pos = filled.find("{loc}", pos)) != std::string::npos;) {
    // The 5 is the length of "{loc}". Moving pos past the inserted text keeps a value that itself
    // contains "{loc}" from being expanded again without end. "/a/{loc}/b/{loc}" with "x" gives
    // "/a/x/b/x".
    filled.replace(pos, 5, value);
    pos += value.size();
  }
  header.Set("Location", filled);
}

ResponseHeader LocationHeader(std::string value) {
  return [value = std::move(value)](Header& header, int code) {
    // An error reply passes an empty value, which makes ProcessLocation remove the template:
    // nothing was created that a client could be pointed to.
    ProcessLocation(header, code >= 400 ? std::string_view() : std::string_view(value));
  };
}

Middleware Timeout(Duration d) {
  return [d](Handler next) -> Handler {
    return [d, next](ResponseWriter& w, Request& r) {
      // The server's own context of the request takes the deadline when it
      // has none: no second context, no second cancellation to link.
      if (const ServerExchange* ex = r.exchange()) {
        const ContextOwner* own = ex->OwnContext(r);
        // When the server's context does not take the deadline, control falls through to
        // WithTimeout below, which derives a new context from the request's current one.
        if (own && own->SetDeadline(std::chrono::steady_clock::now() + d)) {
          // Cancels the context when this scope ends, also when the handler throws, so work that
          // still holds it learns that the request is over.
          Cleanup release([own] { own->Cancel(); });
          next(w, r);
          return;
        }
      }
      // Released however the handler leaves, faults included.
      auto [ctx, cancel] = WithTimeout(r.ctx, d);
      r.ctx = ctx;
      next(w, r);
    };
  };
}

}  // namespace qv::httpserver
