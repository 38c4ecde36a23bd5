// The HTTP/1.1 server layer: requests, response writers, handlers and the
// listener.
//
// A Server accepts plain HTTP/1.1 connections (keep-alive, pipelining in
// order) on its own I/O threads and runs every request's Handler as a task of
// the elastic worker pool, so a slow or blocking handler never holds up other
// connections or the I/O threads. A handler answers through its
// ResponseWriter, which buffers the reply; the server sends it when the
// handler returns. The request's Context ends when the client goes away, when
// the server is closed, or when the handler returns.
//
// Limits: the header block and the body have size limits (431 and 413
// answers), reading a request has a deadline, and an idle keep-alive
// connection is closed after a while.
//
// Thread safety: Server methods may be called from any thread. A Request and
// its ResponseWriter belong to the one task that runs the handler.
#ifndef QV_HTTP_HTTPSERVER_SERVER_H_
#define QV_HTTP_HTTPSERVER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/httpserver/header.h"

namespace qv::httpserver {

namespace server_internal {
struct Exchange;
}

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
  server_internal::Exchange* exchange() const { return exchange_; }
  void set_exchange(server_internal::Exchange* e) { exchange_ = e; }

 private:
  mutable std::optional<Values> query_;
  mutable Error query_err_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string route_pattern_;
  std::optional<std::string> route_path_;
  server_internal::Exchange* exchange_ = nullptr;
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

  // Whether a status or any body has been written.
  bool written() const { return written_; }
  // The status code written (200 when none was).
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Taken over by a WebSocket upgrade: the server must not answer.
  bool hijacked() const { return hijacked_; }
  void set_hijacked() { hijacked_ = true; }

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

struct ServerOptions {
  std::string host;   // address to bind; empty means every interface
  uint16_t port = 0;  // 0 lets the system choose (see Server::Port)
  std::size_t io_threads = 1;
  Duration read_header_timeout = 60 * kSecond;
  Duration read_timeout = 60 * kSecond;  // whole request, header included
  Duration idle_timeout = 0 * kSecond;   // 0: read_timeout
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 32 << 20;
  // Connection-level faults (resets, timeouts, parse errors) as text lines.
  std::function<void(std::string_view)> error_log;
};

// "http: Server closed": what Serve returns after Shutdown or Close.
extern const Error ErrServerClosed;

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // Close(), then waits for the I/O threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails when the address cannot be used (port taken,
  // port out of range) or after Shutdown/Close.
  Error Listen();
  // Listens when not yet listening, serves until Shutdown or Close, then
  // returns ErrServerClosed; any other error means serving never started.
  Error Serve();
  // The bound port (useful with port 0); 0 before Listen.
  uint16_t Port() const;

  // Stops accepting, closes idle connections and waits until every request
  // in progress has been answered. When ctx ends first, closes the rest as
  // Close does and returns ctx's error.
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once; requests in progress
  // see their context end and their replies are dropped.
  void Close();

  struct Impl;  // defined with the I/O code

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::httpserver

#endif  // QV_HTTP_HTTPSERVER_SERVER_H_
