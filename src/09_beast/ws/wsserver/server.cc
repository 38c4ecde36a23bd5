#include "09_beast/ws/wsserver/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/recover.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/ws/internal/wsconn/http_upgrade.h"
#include "09_beast/ws/internal/wsconn/json_scan.h"
#include "09_beast/ws/wsserver/connection.h"

namespace qv::wsserver {

namespace {

constexpr int64_t kDefaultReadLimit = 32768;
constexpr Duration kDefaultResponseWriteTimeout = 5 * kSecond;
constexpr std::size_t kDefaultQueueLimit = 256;

// The host[:port] of an Origin header ("https://host:port"), lower-cased.
std::string OriginHost(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return stringutil::ToASCIILower(rest.substr(0, rest.find_first_of("/?#")));
}

// The status-error JSON body of a refusal: {"message", "data"?}.
std::string ErrorBody(const Error& status) {
  nlohmann::ordered_json body;
  body["message"] = errutil::Message(status);
  if (const auto* se = status.As<errutil::StatusError>();
      se && se->data() && !se->data()->empty()) {
    body["data"] = *se->data();
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Server::Server(logutil::Logger log, std::shared_ptr<Router> router, Options opts)
    : log_(std::move(log)), router_(std::move(router)), opts_(std::move(opts)) {
  if (opts_.ReadLimit <= 0) opts_.ReadLimit = kDefaultReadLimit;
  if (opts_.ResponseWriteTimeout <= Duration::zero()) {
    opts_.ResponseWriteTimeout = kDefaultResponseWriteTimeout;
  }
  if (opts_.write_timeout <= Duration::zero()) opts_.write_timeout = wsconn::kWriteTimeout;
  if (opts_.queue_limit == 0) opts_.queue_limit = kDefaultQueueLimit;
}

Server::~Server() { Close(); }

std::unique_ptr<Server> New(logutil::Logger log, std::shared_ptr<Router> router, Options opts) {
  return std::make_unique<Server>(std::move(log), std::move(router), std::move(opts));
}

bool Server::OriginAllowed(const HandshakeRequest& req) const {
  if (opts_.accept.insecure_skip_verify) return true;
  std::string_view origin = req.Header("Origin");
  if (origin.empty()) return true;
  std::string host = OriginHost(origin);
  if (host.empty()) return false;
  if (host == stringutil::ToASCIILower(req.Header("Host"))) return true;
  return std::any_of(opts_.accept.origin_patterns.begin(), opts_.accept.origin_patterns.end(),
                     [&](const std::string& p) { return stringutil::ToASCIILower(p) == host; });
}

void Server::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  ServeUpgrade(wsconn::NewHTTPUpgrader(w, r));
}

void Server::ServeUpgrade(std::unique_ptr<Upgrader> up) {
  Context base;
  if (opts_.BaseContext) {
    auto ctx = opts_.BaseContext(up->Request());
    if (!ctx) {
      Error status = errutil::Detect(ctx.error());
      int code = errutil::Code(status);
      if (code >= 500) log_.Error(ctx.error(), "internal server error");
      up->Refuse(code, "application/json", ErrorBody(status));
      return;
    }
    base = *ctx;
  }
  if (!OriginAllowed(up->Request())) {
    up->Refuse(403, "application/json", ErrorBody(errutil::NewPlain(403)));
    return;
  }
  // Counted from before the handshake: a CloseConn that runs while the
  // client already sees the connection open must not miss it.
  auto pending = std::make_shared<Pending>(Pending{base, false});
  {
    WriterLock lock(mu_);
    pending_.insert(pending);
  }
  auto ws = up->Accept(base);
  bool refused;
  {
    WriterLock lock(mu_);
    pending_.erase(pending);
    refused = pending->closed;
  }
  if (!ws) {
    // The handshake may have been answered already (400 for a malformed one).
    Error err = errutil::Wrap(ws.error(), 500, "");
    log_.Error(err, "internal server error");
    up->Refuse(500, "application/json", ErrorBody(errutil::NewPlain(500)));
    return;
  }
  (*ws)->SetReadLimit(static_cast<std::size_t>(opts_.ReadLimit));
  // The connection ends its context itself.
  auto [ctx, stop] = WithCancel(base).Release();
  auto conn = std::make_shared<Connection>(log_, std::move(*ws), ctx, stop, opts_.queue_limit,
                                           opts_.write_timeout);
  {
    WriterLock lock(mu_);
    if (closed_ || refused) {
      lock.Unlock();
      conn->Shut();  // closing down, or closed while it was being accepted
      return;
    }
    conns_.insert(conn);
    // Counted with the registration: a Close that finds the connection
    // waits for its reads.
    MutexLock count(reading_mu_);
    ++reading_;
  }
  ReadNext(conn);
}

void Server::ReadNext(const std::shared_ptr<Connection>& conn) {
  // The completion runs on the connection's I/O, which must not block: the
  // request (guards, hooks, a wait for room in the queue) is handled on a
  // task, which then reads on. Between requests no thread holds the
  // connection.
  conn->ws().ReadAsync(conn->ctx(), [this, conn](Result<wsconn::Message> msg) {
    supv_.Go([this, conn, msg = std::move(msg)](const Context&) {
      if (!msg) {
        // Any read error ends the reader: the stream is of no further use.
        wsutil::LogError(msg.error(), false, log_);
        EndReading(conn);
        return;
      }
      bool read_on = false;
      logutil::Recover(
          logutil::NewRecoveryPlan("cannot continue reading from a websocket connection"), log_,
          [&] {
            bool fatal = false;
            HandleRequest(conn, msg->data, &fatal);
            read_on = !fatal;
          });
      if (read_on) {
        ReadNext(conn);
      } else {
        EndReading(conn);
      }
    });
  });
}

void Server::EndReading(const std::shared_ptr<Connection>& conn) {
  CloseConnection(conn);
  MutexLock lock(reading_mu_);
  if (--reading_ == 0) reading_cv_.NotifyAll();
}

void Server::HandleRequest(const std::shared_ptr<Connection>& conn, std::string_view data,
                           bool* fatal) {
  using Kind = wsconn::MessageScan::Kind;
  wsconn::MessageScan scan = wsconn::ScanMessage(data);
  bool id_ok = scan.id_kind == Kind::kAbsent || scan.id_kind == Kind::kNull ||
               scan.id_kind == Kind::kUnsigned;
  bool topic_ok = scan.topic_kind == Kind::kAbsent || scan.topic_kind == Kind::kNull ||
                  scan.topic_kind == Kind::kString;
  if (!scan.valid || !scan.object || !id_ok || !topic_ok) {
    conn->ws().Close(wsutil::kStatusInvalidFramePayloadData, "failed to unmarshal JSON");
    wsutil::LogError(NewError("failed to unmarshal JSON"), false, log_);
    *fatal = true;
    return;
  }
  uint64_t id = scan.id_kind == Kind::kUnsigned ? scan.id : 0;
  auto topic = wsutil::ParseTopic(scan.topic);
  if (!topic) {
    Ack(conn, id, false);
  } else if (topic->Descriptor == "sub") {
    Ack(conn, id, !router_->AddTopicSub(*topic, conn));
  } else if (topic->Descriptor == "unsub") {
    router_->RemoveTopicSub(*topic, conn);
    Ack(conn, id, true);
  } else {
    Ack(conn, id, false);
  }
}

void Server::Ack(const std::shared_ptr<Connection>& conn, uint64_t id, bool success) {
  auto text = std::make_shared<const std::string>(
      fmt::format(R"({{"id":{},"success":{}}})", id, success ? "true" : "false"));
  conn->Ack(text, opts_.ResponseWriteTimeout);  // dropped without notice when it times out
}

void Server::CloseConnection(const std::shared_ptr<Connection>& conn) {
  if (!conn->Shut()) return;  // a later run finds nothing more to do
  router_->RemoveConn(conn);
  WriterLock lock(mu_);
  conns_.erase(conn);
}

void Server::CloseConn(const std::function<bool(const Context&)>& filter) {
  std::vector<std::shared_ptr<Connection>> chosen;
  {
    WriterLock lock(mu_);
    for (const auto& c : conns_) {
      if (filter(c->ctx())) chosen.push_back(c);
    }
    for (const auto& p : pending_) {
      if (filter(p->ctx)) p->closed = true;
    }
  }
  // Closing takes the exclusive lock, so it runs after the choice.
  for (const auto& c : chosen) CloseConnection(c);
}

void Server::Close() {
  {
    WriterLock lock(mu_);
    closed_ = true;
  }
  CloseConn([](const Context&) { return true; });
  router_->Close();
  {
    // Every connection's read ends once its closing handshake does (within
    // the close grace); the tasks it started are waited for below.
    UniqueLock lock(reading_mu_);
    reading_cv_.Wait(reading_mu_, [&]() REQUIRES(reading_mu_) { return reading_ == 0; });
  }
  supv_.CloseAndWait();
}

}  // namespace qv::wsserver
