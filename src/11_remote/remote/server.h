// The remote access server: the dashboard files, the JSON API under /api,
// the WebSocket topics at /api/ws and the metrics at /metrics.
//
// NewServer assembles it from the engine's components: the login-session
// manager over the system database's session store, one handler per API
// area, the topic table (which subscribes the server to the components'
// change notifications at once), the WebSocket server, the routes and the
// HTTP server. Listen serves until Close; the engine starts it on a task of
// its own.
//
// The server listens on 127.0.0.1 unless Options::Host names another
// address: logins and cookies travel in the clear over plain HTTP, so
// opening the server to a network is the user's explicit choice (and then
// best done behind an HTTPS proxy, with Secure set).
//
// Thread safety: Address may be called from any thread at any time; Listen
// runs on one task; Close may run while requests are in flight (it waits
// for them).
#ifndef QV_11_REMOTE_REMOTE_SERVER_H_
#define QV_11_REMOTE_REMOTE_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/metricutil/factory.h"
#include "03_log/logutil/logger.h"
#include "04_sql/sessionstore/session_store.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpserver/request.h"
#include "06_records/control/state.h"
#include "06_records/cycle/cycle.h"
#include "06_records/cycle/manager.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "06_records/log/log.h"
#include "06_records/log/manager.h"
#include "06_records/order/order.h"
#include "06_records/user/user.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/interfaces.h"
#include "09_beast/webserver/router.h"
#include "09_beast/webserver/server.h"
#include "09_beast/ws/wsserver/router.h"
#include "09_beast/ws/wsserver/server.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::remote {

namespace users {
class Handler;
class SessionManager;
}  // namespace users
namespace enginestate {
class Handler;
}
namespace engineconfigs {
class Handler;
}
namespace cycles {
class Handler;
}
namespace strategies {
class Handler;
}
namespace exchangeconfigs {
class Handler;
}
namespace livedata {
class Handler;
}
namespace orders {
class Handler;
}
namespace logs {
class Handler;
}

// The plain error "invalid port".
extern const Error ErrInvalidPort;

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr uint32_t kDefaultPort = 8985;

// The body limit of every route (the largest bodies, engine configurations
// and back-tests, stay far below it) and of a login.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
inline constexpr std::size_t kLoginBodyBytes = 16 << 10;
// The most HTTP connections open at once (WebSocket connections, once
// upgraded, do not count), and from one client address. A connection past
// either limit closes the oldest one (of all, of that address) that has not
// sent its request yet or sits idle between requests; only when all are
// busy with requests is it answered 503. The global limit is lowered to what
// the process's descriptors allow.
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
// The request head: its size and the time a new connection has to send it.
// Dashboard requests carry some hundred bytes of fields and one cookie;
// the bound keeps every held connection small.
inline constexpr std::size_t kMaxHeaderBytes = 32 << 10;
inline constexpr Duration kReadHeaderTimeout = 10 * kSecond;

// The I/O threads of the HTTP server when Options::IOThreads is 0: half the
// cores, at least one and at most four.
std::size_t DefaultIOThreads();

// The server's settings, from the command line.
struct Options {
  // The TCP port; 0 lets the system choose one.
  uint32_t Port = kDefaultPort;
  // The system sits behind a reverse proxy that speaks HTTPS: the login
  // cookie carries the Secure attribute. Nothing else changes.
  bool Secure = false;
  // The address to listen on: 127.0.0.1 keeps the server to this machine;
  // "0.0.0.0" (or "") listens on every IPv4 interface, "::" on every
  // interface.
  std::string host{kDefaultHost};
  // Further host names the server answers to besides its loopback names
  // and host (see guard.h): the name a reverse proxy forwards in the Host
  // header ("trading.example.org"). Requests naming any other host are
  // refused.
  std::vector<std::string> allowed_hosts;
  // The HTTP server's I/O threads; 0 picks them from the machine's cores
  // (see DefaultIOThreads).
  std::size_t io_threads = 0;

  // ErrInvalidPort for ports 1 to 1023 and above 65535.
  Error Validate() const;
};

// The system database as the server uses it: the stores of each area and
// the login-session store (which must outlive the server).
struct DB {
  std::shared_ptr<user::DB> users;
  std::shared_ptr<config::DB> engine_configs;
  std::shared_ptr<cycle::DB> cycles;
  std::shared_ptr<exchange_scheme::DB> exchange_configs;
  std::shared_ptr<order::DB> orders;
  std::shared_ptr<log::DB> logs;
  sessionstore::SessionStore* sessions = nullptr;

  // Every store from one facade that implements them all (the system
  // database's logging facade).
  template <class Facade>
  static DB Of(const std::shared_ptr<Facade>& f) {
    return DB{f, f, f, f, f, f, &f->SessionStore()};
  }
};

// The engine's components the server works on.
struct Services {
  std::shared_ptr<httpclient::Client> client;  // the shared HTTP client
  DB stores;
  // The engine configuration manager.
  std::shared_ptr<config::SafeExecutor> engine_configs;
  // The exchange manager.
  std::shared_ptr<exchange::SafeExecutor> exchanges;
  // The scheme readers of every exchange type the program knows.
  std::shared_ptr<const exchange_scheme::ProducerKinds> exchange_kinds;
  std::shared_ptr<log::WriteEvent> logs;
  std::shared_ptr<control::State> state;
  std::shared_ptr<cycle::Info> cycles;
  // The metrics factory; /metrics serves its registry (the process-wide
  // default one when metrics are off, so the system's own are absent).
  metricutil::Factory metrics;
  // The clock of the login back-off; the real clock when null.
  qv::Clock* clock = nullptr;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket, unless bound already. A failure (the port
  // is taken, the address is not this machine's) is logged as "cannot
  // listen" and returned.
  Error Bind();
  // Binds when not bound yet, logs "listening" with the dashboard address,
  // and serves until Close. Returns nothing after a Close; a failure to
  // listen as Bind does. After Close it returns at once, quietly (Bind
  // gives webserver::ErrServerClosed then).
  Error Listen();
  // The dashboard address: "http://localhost:<port>", the port left out
  // when it is 80; once bound, the port actually bound.
  std::string Address() const;
  // The HTTP routes with their methods (for checks that must cover every
  // route).
  std::vector<webserver::RouteInfo> Routes() const { return router_->Routes(); }
  // Closes every WebSocket connection and the topic table, shuts the HTTP
  // server down gracefully (waiting for requests in flight), then ends the
  // handlers' work. A failing shutdown is returned at once.
  Error Close();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(Options opts, Services services,
                                                   logutil::Logger log);
  Server(Options opts, Services services, logutil::Logger log);

  std::shared_ptr<webserver::Router> HTTPRouter();
  std::shared_ptr<webserver::Router> HTTPAuthRouter();
  std::shared_ptr<webserver::Router> HTTPEngineRouter();
  std::shared_ptr<webserver::Router> HTTPExchangeRouter();
  std::shared_ptr<webserver::Router> EnvHTTPRouter();
  std::shared_ptr<wsserver::Router> WSRouter();
  void BindVersionPing(std::shared_ptr<wsserver::Topic> topic);
  void StopVersionPing();
  void FetchVersion(httpserver::ResponseWriter& w, httpserver::Request& r);
  void ServeMetrics(httpserver::ResponseWriter& w, httpserver::Request& r);

  logutil::Logger log_;
  Options opts_;
  Services services_;
  std::shared_ptr<users::SessionManager> sessions_;

  struct Handlers {
    std::shared_ptr<logs::Handler> log;
    std::shared_ptr<users::Handler> user;
    std::shared_ptr<enginestate::Handler> control;
    std::shared_ptr<engineconfigs::Handler> engine_config;
    std::shared_ptr<strategies::Handler> strategy;
    std::shared_ptr<cycles::Handler> cycle;
    std::shared_ptr<exchangeconfigs::Handler> exchange_config;
    std::shared_ptr<livedata::Handler> live;
    std::shared_ptr<orders::Handler> order;
  } handlers_;

  struct VersionPing;
  std::shared_ptr<VersionPing> ping_;

  std::shared_ptr<wsserver::Router> ws_router_;
  std::shared_ptr<wsserver::Server> ws_;
  std::shared_ptr<webserver::Router> router_;
  std::unique_ptr<webserver::Server> http_;

  mutable std::mutex mu_;  // guards bound_, closed_
  bool bound_ = false;
  bool closed_ = false;
};

// ErrInvalidPort is the only failure.
Result<std::unique_ptr<Server>> NewServer(Options opts, Services services, logutil::Logger log);

// The middleware of the HTTP request metrics: "server_http_requests_total"
// and "server_http_request_duration_seconds" by matched route pattern and
// method.
httpserver::Middleware WrapMetrics(const metricutil::Factory& factory);

}  // namespace qv::remote

#endif  // QV_11_REMOTE_REMOTE_SERVER_H_
