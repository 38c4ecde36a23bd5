// The HTTP/1.1 listener over Boost.Beast.
//
// A Server accepts plain HTTP/1.1 connections (keep-alive, pipelining in
// order) on its own I/O threads and runs every request's handler (see
// 05_http/httpserver/request.h) as a task of the elastic worker pool, so a slow
// or blocking handler never holds up other connections or the I/O threads.
// Requests the owner marks as cheap (ServerOptions::run_inline) skip the pool
// and are answered on the I/O thread that read them. The server sends the
// handler's buffered reply when the handler returns.
// The request's Context ends when the client goes away, when the server is
// closed, or when the handler returns.
//
// Limits: the header block and the body have size limits (431 and 413
// answers; a single field line longer than 64 KiB counts as past the
// header limit), reading a request has a deadline, and an idle keep-alive
// connection is closed after a while. With max_connections (and
// max_connections_per_address) a connection past the limit makes room by
// closing the oldest connection that waits for a request head - one that
// has not finished sending it, or an idle keep-alive one - of all (of the
// same address); only when none waits is the new one answered 503. So
// connections that cost nothing to open cannot lock out a client that
// sends its request. Listen raises the process's soft descriptor limit
// toward the hard one when max_connections needs it, and lowers the
// connection limit to what the descriptors allow.
//
// Request targets: only the origin form ("/path?query") and, for OPTIONS,
// "*" are served, anything else is answered 400. The path is decoded for
// the handler except for "%2F", which stays as sent: an encoded slash never
// becomes a separator of the routed path.
//
// Framing: a request whose Transfer-Encoding does not end in "chunked", or
// that has both Transfer-Encoding and Content-Length, two Host fields, or
// (HTTP/1.1) none, is answered 400 and the connection closed, so that no
// body can be taken for a request of its own.
//
// With defer_body the handler runs as soon as the header block is in and
// the body is read when it calls Request::ReadBody (the router does so
// right before each route's handler, after the route's middlewares): a
// request that authentication refuses costs no body memory. A request whose
// body stays unread is answered and its connection closed. After a
// connection that carried large bodies closes, or a burst of connections
// has ended, freed memory is handed back to the system.
//
// Thread safety: Server methods may be called from any thread.
#ifndef QV_09_BEAST_WEBSERVER_SERVER_H_
#define QV_09_BEAST_WEBSERVER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpserver/request.h"

namespace qv::webserver {

struct ServerOptions {
  std::string host;   // address to bind; empty means every interface
  uint16_t port = 0;  // 0 lets the system choose (see Server::Port)
  std::size_t io_threads = 1;
  Duration read_header_timeout = 60 * kSecond;
  Duration read_timeout = 60 * kSecond;  // whole request, header included
  Duration idle_timeout = 0 * kSecond;   // 0: read_timeout
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 32 << 20;  // with defer_body: the default of ReadBody
  std::size_t max_connections = 0;        // 0: no limit
  // By client address (IP without port); 0: no limit.
  std::size_t max_connections_per_address = 0;
  // Fields of the answers the server writes itself (400, 413, 431 and 503
  // before any handler runs), such as security headers.
  httpserver::Header refusal_header;
  bool defer_body = false;
  // Requests for which this returns true run their handler on the I/O
  // thread that read them instead of a pool task, which saves the hand-over
  // both ways. Only for handlers that are quick and never block (no storage,
  // no network, no waiting for other work): while one runs, every other
  // connection of that I/O thread waits. Upgrade requests always go to the
  // pool. Called on an I/O thread with the parsed request; unset: none.
  std::function<bool(const httpserver::Request&)> run_inline;
  // Connection-level faults (resets, timeouts, parse errors) as text lines.
  std::function<void(std::string_view)> error_log;
};

// "http: Server closed": what Serve returns after Shutdown or Close.
extern const Error ErrServerClosed;

class Server {
 public:
  Server(ServerOptions opts, httpserver::Handler handler);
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

}  // namespace qv::webserver

#endif  // QV_09_BEAST_WEBSERVER_SERVER_H_
