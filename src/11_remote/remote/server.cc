/*
 * Assembles the remote access server and runs it from binding to shutdown. NewServer checks the
 * options, then the constructor builds the handlers, the WebSocket topics and server, the routes
 * and the HTTP server, in that order, since later parts are given the earlier ones. Listen binds
 * if needed and then blocks in Serve until Close ends it. The flags bound_ and closed_, under mu_,
 * decide what Bind, Address and Close do when called repeatedly or out of order.
 */
#include "11_remote/remote/server.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "02_util/buildinfo/buildinfo.h"
#include "02_util/metricutil/registry.h"
#include "05_http/httpserver/respond.h"
#include "11_remote/remote/guard.h"
#include "11_remote/remote/internal/engine/config/handler.h"
#include "11_remote/remote/internal/engine/control/handler.h"
#include "11_remote/remote/internal/engine/cycle/handler.h"
#include "11_remote/remote/internal/engine/strategy/handler.h"
#include "11_remote/remote/internal/exchange/config/handler.h"
#include "11_remote/remote/internal/exchange/live/handler.h"
#include "11_remote/remote/internal/exchange/order/handler.h"
#include "11_remote/remote/internal/log/handler.h"
#include "11_remote/remote/internal/user/handler.h"
#include "11_remote/remote/internal/user/session_manager.h"

namespace qv::remote {

const Error ErrInvalidPort = NewError("invalid port");

Error Options::Validate() const {
  // Port 0 passes because it asks the system to choose; otherwise 1024 to 65535 is accepted, so 80
  // and 1023 fail.
  if ((Port >= 1 && Port <= 1023) || Port > 65535) return ErrInvalidPort;
  return Error();
}

std::size_t DefaultIOThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which the clamp lifts to 1. Six
  // cores give 3 threads, and sixteen give 8, cut to 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

Result<std::unique_ptr<Server>> NewServer(Options opts, Services services, logutil::Logger log) {
  // Checked before construction because the constructor has no way to return an error, and its
  // port cast relies on the range.
  if (Error err = opts.Validate()) return Fail(err);
  return std::unique_ptr<Server>(new Server(std::move(opts), std::move(services), std::move(log)));
}

Server::Server(Options opts, Services services, logutil::Logger log)
    : log_(log.With({{"component", "remote access server"}})),
      opts_(std::move(opts)),
      services_(std::move(services)) {
  // Refers to the member, since the parameter has already been moved from. The session store is
  // dereferenced on the next line, so it must not be null; neither may services_.exchanges, which
  // is called below.
  const DB& db = services_.stores;
  sessions_ = std::make_shared<users::SessionManager>(*db.sessions, opts_.Secure);

  handlers_.log = std::make_shared<logs::Handler>(log_, db.logs, services_.logs);
  handlers_.user = std::make_shared<users::Handler>(log_, sessions_, db.users, services_.clock);
  handlers_.control = std::make_shared<enginestate::Handler>(log_, services_.state);
  handlers_.engine_config =
      std::make_shared<engineconfigs::Handler>(log_, db.engine_configs, services_.engine_configs);
  handlers_.strategy =
      std::make_shared<strategies::Handler>(log_, services_.exchanges, services_.client);
  handlers_.cycle = std::make_shared<cycles::Handler>(log_, db.cycles, services_.cycles);
  handlers_.exchange_config = std::make_shared<exchangeconfigs::Handler>(
      log_, services_.exchanges, db.exchange_configs, services_.exchange_kinds);
  handlers_.live =
      std::make_shared<livedata::Handler>(log_, services_.exchanges, services_.exchanges->Events());
  handlers_.order = std::make_shared<orders::Handler>(
      log_, db.orders, services_.exchanges->OrderAnalyst(), services_.exchanges);

  // From here on the components' notifications reach the topics.
  ws_router_ = WSRouter();

  wsserver::Options ws_opts;
  // The callback holds its own shared pointer to the user handler, so the handler lives as long as
  // the callback does.
  ws_opts.BaseContext = [user = handlers_.user](const wsserver::HandshakeRequest& req) {
    return user->CreateWsContext(req);
  };
  // The origin check stays on: a page of another site cannot open a
  // connection with the browser's cookie.
  ws_ = std::make_shared<wsserver::Server>(log_, ws_router_, std::move(ws_opts));

  router_ = HTTPRouter();

  webserver::ServerOptions http_opts;
  http_opts.host = opts_.host;
  // Validate has capped the port at 65535, so the narrowing loses nothing.
  http_opts.port = static_cast<uint16_t>(opts_.Port);
  http_opts.io_threads = opts_.io_threads ? opts_.io_threads : DefaultIOThreads();
  http_opts.read_header_timeout = kReadHeaderTimeout;
  http_opts.read_timeout = 60 * kSecond;
  http_opts.max_header_bytes = kMaxHeaderBytes;
  // Bodies are read only once a route's checks (authentication first) let
  // the request through, and only up to the route's limit.
  http_opts.defer_body = true;
  http_opts.max_body_bytes = kMaxBodyBytes;
  http_opts.max_connections = kMaxConnections;
  http_opts.max_connections_per_address = kMaxConnectionsPerAddress;
  // The answers written before routing carry the headers of every other.
  SetSecurityHeaders(http_opts.refusal_header, "");
  // The version answer is a constant behind the root middlewares (deadline,
  // recovery, metrics), none of which waits: it is served on the I/O
  // thread. Every other route may touch storage or the exchange.
  http_opts.run_inline = [](const httpserver::Request& r) {
    return r.path == "/api/version" && r.method == "GET";
  };
  // Lines that mention EOF are dropped. Line breaks are removed from the others so that each stays
  // a single log record: "a\r\nb" is logged as "ab".
  http_opts.error_log = [log = log_](std::string_view line) {
    if (line.find("EOF") != std::string_view::npos) return;
    std::string flat;
    flat.reserve(line.size());
    for (char c : line) {
      if (c != '\n' && c != '\r') flat.push_back(c);
    }
    log.Debug(flat);
  };
  http_ = std::make_unique<webserver::Server>(std::move(http_opts), router_->AsHandler());

  handlers_.user->HandleSessionDeletion(ws_);
}

Server::~Server() {
  // After an explicit Close this call returns at once, so destroying a closed server does no work
  // twice. A destructor has no caller to return an error to, so a failure is logged.
  if (Error err = Close()) log_.Error(err, "cannot close");
}

Error Server::Bind() {
  // The lock is held across the bind itself, so two callers cannot both open the socket, and
  // Address sees either the configured port or the bound one.
  std::lock_guard lock(mu_);
  if (bound_) return Error();
  // A Listen task that starts after Close has nothing to serve.
  if (closed_) return webserver::ErrServerClosed;
  if (Error err = http_->Listen()) {
    log_.Error(err, "cannot listen", {{"host", opts_.host}, {"port", opts_.Port}});
    return err;
  }
  bound_ = true;
  return Error();
}

Error Server::Listen() {
  // A server closed before it started is a normal end for Listen, so that one error becomes
  // success. Other bind failures were logged in Bind and are not logged again here.
  if (Error err = Bind()) return err == webserver::ErrServerClosed ? Error() : err;
  log_.Info("listening", {{"address", Address()}});
  Error err = http_->Serve();
  // Serve reports ErrServerClosed after an orderly Close; anything else is a real failure.
  if (err && err != webserver::ErrServerClosed) {
    log_.Error(err, "cannot listen", {{"host", opts_.host}, {"port", opts_.Port}});
    return err;
  }
  return Error();
}

std::string Server::Address() const {
  uint32_t port = opts_.Port;
  {
    std::lock_guard lock(mu_);
    if (bound_) port = http_->Port();
  }
  if (port == 80) return "http://localhost";
  return "http://localhost:" + std::to_string(port);
}

Error Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    // Set before the shutdown work, so a second or concurrent call returns at once and does not
    // wait for the first. The lock is released before the slow steps, which keeps Address and Bind
    // from blocking on them.
    closed_ = true;
  }
  ws_->Close();
  StopVersionPing();
  if (Error err = http_->Shutdown(Context())) return err;
  // The handlers end only after Shutdown has waited for the requests in flight, which may still be
  // using them.
  handlers_.user->Close();
  handlers_.control->Close();
  log_.Debug("closed");
  return Error();
}

// The language initialises the static once even when first requests arrive together. The replace
// handler substitutes invalid UTF-8, where dump would otherwise throw.
void Server::FetchVersion(httpserver::ResponseWriter& w, httpserver::Request&) {
  // The build's version never changes, so neither does the answer: encoded
  // once, as Respond encodes JSON, and sent as Respond sends it.
  static const std::string body =
      nlohmann::ordered_json{{"version", buildinfo::Info().Version.String()}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void Server::ServeMetrics(httpserver::ResponseWriter& w, httpserver::Request&) {
  metricutil::Registry* registry = services_.metrics.registerer();
  if (!registry) registry = &metricutil::DefaultRegistry();
  // The whole text is built before the status goes out, so a failure here cannot follow a 200
  // already written.
  std::string text = registry->Expose();
  w.header().Set("Content-Type", metricutil::kTextContentType);
  w.WriteHeader(200);
  w.Write(text);
}

// The two collectors are created once per call of WrapMetrics and shared by every handler the
// middleware wraps; the labels tell the routes apart.
httpserver::Middleware WrapMetrics(const metricutil::Factory& factory) {
  auto total = factory.NewCounterVec(
      {.name = "server_http_requests_total", .help = "Tracks the number of HTTP requests."},
      {"path", "method"});
  auto duration = factory.NewHistogramVec({.name = "server_http_request_duration_seconds",
                                           .help = "Tracks the latencies for HTTP requests."},
                                          {"path", "method"});
  return [total, duration](httpserver::Handler next) -> httpserver::Handler {
    // With neither collector registered the handler is returned unwrapped, so requests pay nothing
    // for metrics that are off.
    if (!total.IsRegistered() && !duration.IsRegistered()) return next;
    return [total, duration, next = std::move(next)](httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) {
      auto start = std::chrono::steady_clock::now();
      // If the handler throws, control leaves here and the request is neither counted nor timed.
      next(w, r);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // A method is the client's text: unknown ones share one series, so
      // no client can grow the registry without bound.
      static constexpr std::string_view kMethods[] = {
          "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
      // The comparison is exact and case-sensitive: "GET" keeps its name, while "BREW" and "get"
      // both become "OTHER".
      std::string method = "OTHER";
      for (std::string_view m : kMethods) {
        if (r.method == m) method = std::string(m);
      }
      // The path label is the route's pattern, not the requested path, so requests for different
      // log ids all fall under "/api/logs/{id}".
      metricutil::Labels labels{{"path", r.RoutePattern()}, {"method", method}};
      total.With(labels).Inc();
      duration.With(labels).Observe(seconds);
    };
  };
}

}  // namespace qv::remote
