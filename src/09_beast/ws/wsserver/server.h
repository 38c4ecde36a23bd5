// The connection side of the publish/subscribe WebSocket server.
//
// The Server upgrades HTTP requests to WebSocket connections, keeps the open
// connections, reads subscription requests from each one and acknowledges
// them, and writes outbound messages from a bounded queue per connection.
// Reads and writes run on the connections' I/O; a task runs only while a
// request is handled, so the number of threads does not grow with the
// number of open connections. Which topics exist and how messages are
// published is the Router's (router.h).
//
// Wire forms: a request is {"id": <unsigned, 0 when absent>, "topic":
// "sub~<topic>" or "unsub~<topic>"}; every request gets {"id": <the same>,
// "success": <bool>}. An unknown template, a topic that does not parse or
// another descriptor is answered false and the connection stays open; a
// message that is not such a record (not JSON, not an object, an "id" that
// is not an unsigned integer, a "topic" that is not text) closes it with
// 1007 "failed to unmarshal JSON", and one over the read limit with 1009.
// The server closes connections with 1000.
//
// A client that stops reading cannot stall a topic for the others: each
// write has a deadline, and a connection whose bounded queue stays full
// past a publish's deadline is closed.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_09_BEAST_WS_WSSERVER_SERVER_H_
#define QV_09_BEAST_WS_WSSERVER_SERVER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "09_beast/ws/internal/wsconn/upgrade.h"
#include "09_beast/ws/wsserver/router.h"

namespace qv::wsserver {

using HandshakeRequest = wsconn::HandshakeRequest;
using Upgrader = wsconn::Upgrader;

struct AcceptOptions {
  // Skips the origin check (requests from any page may connect).
  bool insecure_skip_verify = false;
  // Origin hosts ("host" or "host:port", case-insensitive) accepted besides
  // the request's own Host.
  std::vector<std::string> origin_patterns;
};

struct Options {
  AcceptOptions accept;
  // Largest inbound message in bytes; 0 means 32768.
  int64_t ReadLimit = 0;
  // How long an acknowledgement waits for room in the queue; 0 means 5 s.
  Duration ResponseWriteTimeout = Duration::zero();
  // Builds a connection's context from its upgrade request, or refuses the
  // request with an error (answered with the error's status). Absent: the
  // background context.
  std::function<Result<Context>(const HandshakeRequest&)> BaseContext;
  // How long one outbound message may take to go out, and how long a full
  // queue may hold up a publish; 0 means 10 s.
  Duration write_timeout = Duration::zero();
  // Outbound messages a connection may hold; 0 means 256.
  std::size_t queue_limit = 0;
};

// The CloseConn operation alone (what the login sessions need).
class ConnCloser {
 public:
  virtual ~ConnCloser() = default;
  // Closes every connection whose context filter accepts, with status 1000,
  // and returns once they are closed; one still in its opening handshake is
  // closed as soon as the handshake is done.
  virtual void CloseConn(const std::function<bool(const Context&)>& filter) = 0;
};

class Pool : public ConnCloser {
 public:
  virtual void Close() = 0;
  // The HTTP handler of the WebSocket endpoint: returns once the
  // connection is served (its first read is under way).
  virtual void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) = 0;
};

class Connection;

class Server final : public Pool {
 public:
  Server(logutil::Logger log, std::shared_ptr<Router> router, Options opts);
  ~Server() override;  // Close()

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;
  // Serves one upgrade request from any listener (ServeHTTP's core).
  void ServeUpgrade(std::unique_ptr<Upgrader> up);
  void CloseConn(const std::function<bool(const Context&)>& filter) override;
  // Closes every connection, then the router, then waits until every
  // connection has stopped reading and every request task has returned.
  void Close() override;

 private:
  // Reads the connection's next request; the last read ends in EndReading.
  void ReadNext(const std::shared_ptr<Connection>& conn);
  void EndReading(const std::shared_ptr<Connection>& conn);
  void HandleRequest(const std::shared_ptr<Connection>& conn, std::string_view data, bool* fatal);
  void Ack(const std::shared_ptr<Connection>& conn, uint64_t id, bool success);
  void CloseConnection(const std::shared_ptr<Connection>& conn);
  bool OriginAllowed(const HandshakeRequest& req) const;

  logutil::Logger log_;
  std::shared_ptr<Router> router_;
  Options opts_;
  supervisor::Supervisor supv_;

  // A connection in its opening handshake.
  struct Pending {
    Context ctx;
    bool closed = false;  // a CloseConn chose it
  };

  SharedMutex mu_;
  std::set<std::shared_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  // Registered connections whose reads have not ended (the reads refer to
  // this server).
  Mutex reading_mu_;
  CondVar reading_cv_;
  int reading_ GUARDED_BY(reading_mu_) = 0;
};

std::unique_ptr<Server> New(logutil::Logger log, std::shared_ptr<Router> router, Options opts);

}  // namespace qv::wsserver

#endif  // QV_09_BEAST_WS_WSSERVER_SERVER_H_
