// Requests, response writers, handlers and middlewares: what the handlers
// and the edge helpers see of an HTTP exchange, whichever server runs them.
//
// A handler answers through its ResponseWriter, which buffers the reply; the
// server that called the handler sends it when the handler returns. The
// request's Context ends when the client goes away, when the server is
// closed, or when the handler returns.
//
// Thread safety: a Request and its ResponseWriter belong to the one task
// that runs the handler.
#ifndef QV_05_HTTP_HTTPSERVER_REQUEST_H_
#define QV_05_HTTP_HTTPSERVER_REQUEST_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "05_http/httpserver/header.h"

namespace qv::httpserver {

// What the server that read a request keeps for it while the handler runs.
// Only that server knows the type behind it; the upgrade hand-over reaches it
// through Request::exchange.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  // Reads the body of r, which the server has not read yet, into r.body:
  // at most limit bytes, else a 413 error. Blocks until the body is in.
  virtual Error ReadBody(class Request& r, std::size_t limit) = 0;
  // The owner of the context the server made for r while r.ctx is still
  // that context, so that the deadline middleware can set the deadline on
  // it instead of making a child; null otherwise.
  virtual const ContextOwner* OwnContext(const class Request& r) const {
    (void)r;
    return nullptr;
  }
};

// One HTTP request as the handler sees it.
class Request {
 public:
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the raw request target ("/a/b?x=1")
  std::string path;       // the decoded path ("/a/b")
  std::string raw_query;  // the query without "?" ("x=1"), still escaped
  Header header;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:52144"
  std::string host;         // the Host header
  Context ctx;
  // The most body bytes ReadBody takes (the server's limit unless a
  // middleware such as BodyLimit lowers it).
  std::size_t body_limit = 0;

  // Reads the body when the server left it unread for the handler (see
  // webserver::ServerOptions::defer_body); nothing when it is in already.
  // A body larger than body_limit is a 413 error and stays unread; any
  // failure means the connection closes after the answer.
  Error ReadBody();
  // Whether the body is still to be read.
  bool body_pending() const { return body_pending_; }
  void set_body_pending(bool pending) { body_pending_ = pending; }

  // The decoded URL query (parsed on first use; malformed escapes yield the
  // pairs before them, see QueryError).
  const Values& Query() const;
  Error QueryError() const;

  // The value of the named cookie, or errutil::ErrNoCookie.
  Result<std::string> Cookie(std::string_view name) const;

  // The route parameter of that name in the matched pattern; empty when the
  // pattern has none.
  std::string_view Param(std::string_view name) const;
  // The matched route pattern, joined over nested routers ("/api/users/{id}").
  const std::string& RoutePattern() const { return route_pattern_; }

  // Whether the client asked for a WebSocket upgrade.
  bool IsUpgrade() const;

  // Routing state, maintained by Router.
  std::vector<std::pair<std::string, std::string>>& params() { return params_; }
  std::string& route_pattern() { return route_pattern_; }
  // The part of the path that is still to be routed (set by mounts).
  std::string_view RoutePath() const { return route_path_ ? *route_path_ : path; }
  void SetRoutePath(std::string p) { route_path_ = std::move(p); }

  // The connection behind the request (for the upgrade seam only).
  ServerExchange* exchange() const { return exchange_; }
  void set_exchange(ServerExchange* e) { exchange_ = e; }

  // Makes this a request as new, keeping the room its texts and lists have
  // (for a server that reads the next request of a connection into it).
  void Reset();

 private:
  mutable std::optional<Values> query_;
  mutable Error query_err_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string route_pattern_;
  std::optional<std::string> route_path_;
  ServerExchange* exchange_ = nullptr;
  bool body_pending_ = false;
};

// The reply of one request, buffered until the handler returns.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }

  // Sets the status code; only the first call (or the first Write) counts.
  void WriteHeader(int code);
  // Appends to the body; writes status 200 first when no status was set.
  void Write(std::string_view data);
  // As Write; the first write of a reply takes data's buffer over instead
  // of copying it.
  void WriteOwned(std::string data);
  // Replaces the body written so far (a coding of it, say); the status
  // stays.
  void ReplaceBody(std::string data) { body_ = std::move(data); }

  // Whether a status or any body has been written.
  bool written() const { return written_; }
  // The status code written (200 when none was).
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Taken over by a WebSocket upgrade: the server must not answer.
  bool hijacked() const { return hijacked_; }
  void set_hijacked() { hijacked_ = true; }

  // Makes this a writer as new, keeping the room of its header list and,
  // up to a bound, of its body.
  void Reset();

 private:
  Header header_;
  std::string body_;
  int status_ = 200;
  bool written_ = false;
  bool hijacked_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middlewares, the first one outermost.
Handler Chain(std::vector<Middleware> middlewares, Handler h);

// Lowers the body limit of the requests it passes to at most limit bytes
// (for routes whose bodies are small, such as a login).
Middleware BodyLimit(std::size_t limit);

// Reads a request's pending body before h runs; a body that cannot be read
// is answered with its status ({"message": ...}) and h does not run. The
// router puts it around every route's handler, inside the route's
// middlewares, so that those (authentication first) run before any body
// byte is read.
Handler WithBody(Handler h);

// For routes that take no body: a pending body is left unread (so WithBody
// reads nothing) and the server closes the connection after the answer.
Middleware SkipBody();

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_REQUEST_H_
