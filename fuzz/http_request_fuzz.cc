// Raw bytes sent to the HTTP server on loopback, as any client may send
// them: the request line, header block and body go through the server's
// parsing and limits, then through a router whose handlers decode the
// request's query, form, cookies and JSON body. The server must answer or
// close, never crash; the handlers check what the server made of the
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/form.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"
#include "09_beast/webserver/router.h"
#include "09_beast/webserver/server.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace httpserver = qv::httpserver;
namespace webserver = qv::webserver;

void Check(const httpserver::Request& r) {
  // The server hands over a decoded path that starts the route and a target
  // it took from the request line.
  if (r.path.empty() || r.path[0] != '/')
    qv::fuzz::Fail("a routed path without a leading /", r.path);
  // Every slash of the routed path is one the client sent as a slash.
  std::string_view raw = std::string_view(r.target).substr(0, r.target.find('?'));
  if (std::count(r.path.begin(), r.path.end(), '/') != std::count(raw.begin(), raw.end(), '/')) {
    qv::fuzz::Fail("a routed path with a slash the target encoded", r.target);
  }
  if (r.target.find('?') == std::string::npos && !r.raw_query.empty()) {
    qv::fuzz::Fail("a query without a ? in the target", r.target);
  }
}

std::shared_ptr<webserver::Router> MakeRouter() {
  auto router = std::make_shared<webserver::Router>();
  qv::logutil::Logger log;
  router->Get("/items", [log](httpserver::ResponseWriter& w, httpserver::Request& r) {
    Check(r);
    auto q = httpserver::ParseQuery(r);
    if (!q) return httpserver::RespondError(w, q.error(), log);
    nlohmann::ordered_json j;
    qv::listquery::to_json(j, *q);
    httpserver::Respond(w, j, 200, log);
  });
  auto api = std::make_shared<webserver::Router>();
  api->Handle("", "/users/{id}", [log](httpserver::ResponseWriter& w, httpserver::Request& r) {
    Check(r);
    auto id = httpserver::ExtractTargetID(r);
    auto cookie = r.Cookie("session");
    auto body = httpserver::ParseFirstJSON(r.body);
    auto form = httpserver::FormValues(r);
    if (!id) return httpserver::RespondError(w, id.error(), log);
    nlohmann::ordered_json j = {{"id", *id}, {"cookie", cookie.value_or("")}};
    if (body) j["body"] = body->dump();
    if (form) j["form"] = form->size();
    httpserver::Respond(w, j, 200, log);
  });
  api->Post("/files/*", [log](httpserver::ResponseWriter& w, httpserver::Request& r) {
    Check(r);
    httpserver::Respond(w, nlohmann::ordered_json{{"rest", r.RoutePath()}}, 201, log);
  });
  router->Mount("/api", api);
  return router;
}

struct Fixture {
  std::shared_ptr<webserver::Router> router = MakeRouter();
  std::unique_ptr<webserver::Server> server;
  uint16_t port = 0;

  Fixture() {
    webserver::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.max_header_bytes = 4096;
    opts.max_body_bytes = 8192;
    opts.read_timeout = 2 * qv::kSecond;
    opts.read_header_timeout = 2 * qv::kSecond;
    server = std::make_unique<webserver::Server>(opts, router->AsHandler());
    if (qv::Error err = server->Listen()) qv::fuzz::Fail("cannot listen", err.Text());
    port = server->Port();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives until the process ends, when its server is stopped (see AtEnd).
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    qv::fuzz::AtEnd([f] { delete f; });
    return f;
  }();
  int fd = qv::fuzz::ConnectLoopback(fixture->port);
  qv::fuzz::SendAll(fd, qv::fuzz::AsText(data, size));  // the server may refuse early
  qv::fuzz::DrainAndClose(fd);
  return 0;
}
