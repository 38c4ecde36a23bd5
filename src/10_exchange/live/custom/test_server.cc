/*
 * Runs a loopback exchange whose REST replies come from responders keyed by "METHOD /path". A
 * request passes the router, has its headers checked by Verify, is recorded in book_ and then gets
 * its route's scripted reply, a 404 where the route has none, or a 401 when the check failed. The
 * stream's handshake goes through the same Verify, so both sides share key_ and secret_. The
 * constructor starts listening last, and the destructor closes the stream before it drops the HTTP
 * server.
 */
#include "10_exchange/live/custom/test_server.h"

#include <charconv>
#include <map>
#include <thread>

#include "05_http/httpclient/sign.h"
#include "09_beast/webserver/router.h"

namespace qv::custom::testing {

namespace {

constexpr std::string_view kBase = "/api/v1";

std::map<std::string, Answer> DefaultAnswers() {
  return {
      {"GET /traits",
       {.body = R"({"http_max_candles":500,"ws_trades_instead_of_candles":false,)"
                R"("candle_ttl":"1m","ticker_ttl":"10s","position_ttl":"30s",)"
                R"("account_info_ttl":"45s"})"}},
      {"GET /intervals", {.body = R"(["1min","1hour"])"}},
      {"GET /symbols", {.body = R"(["BTC_USDT","ETH_USDT"])"}},
  };
}

}  // namespace

Server::Server(std::string key, std::string secret)
    : key_(std::move(key)), secret_(std::move(secret)) {
  // Inside the class, Answer names the method and hides the type, which is therefore spelled
  // testing::Answer.
  for (auto& [route, a] : DefaultAnswers()) Answer(route, std::move(a));
  stream_.SetCheck([this](const httpserver::Request& r) {
    return Verify(r.method, r.path, r.body, r.header) ? 0 : 401;
  });
  auto router = std::make_shared<webserver::Router>();
  router->Handle(
      "", std::string(kBase) + "/*",
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeREST(w, r); });
  router->Get("/ws", stream_.Handler());
  // Comes last because requests may arrive from here on and use stream_ and book_. The handler's
  // copy of router keeps it alive.
  http_ = live::testing::ListenLoopback(
      "custom exchange server",
      [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->ServeHTTP(w, r); });
}

Server::~Server() {
  stream_.Close();  // its connections run on the HTTP server's I/O threads
  http_.reset();
}

std::string Server::HTTPURL() const {
  return "http://127.0.0.1:" + std::to_string(http_->Port()) + std::string(kBase);
}

std::string Server::WSURL() const {
  return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/ws";
}

void Server::Answer(const std::string& route, testing::Answer a) {
  // Returns a copy on each call, so one answer serves any number of requests.
  book_.Set(route, [a = std::move(a)](const Seen&) { return a; });
}

void Server::Respond(const std::string& route, live::testing::RequestBook<Seen>::Responder r) {
  book_.Set(route, std::move(r));
}

std::vector<Seen> Server::Requests() const { return book_.Requests(); }

std::vector<Seen> Server::Requests(const std::string& route) const { return book_.Requests(route); }

// Forgets the recorded requests only; scripted routes stay.
void Server::Clear() { book_.Clear(); }

bool Server::Verify(std::string_view method, std::string_view path, std::string_view body,
                    const httpserver::Header& header) const {
  std::string_view ts = header.Get("Custom-Timestamp");
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), seconds);
  // The whole value must be a number: "1700" passes, "1700.5" stops at the dot and fails. This
  // holds even when key and secret are empty.
  if (ts.empty() || ec != std::errc() || end != ts.data() + ts.size()) return false;
  if (!key_.empty() && header.Get("Custom-Key") != key_) return false;
  if (secret_.empty()) return true;
  return header.Get("Custom-Signature") ==
         httpclient::Sign(Time::FromUnix(seconds), method, path, secret_, body);
}

void Server::ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // "/api/v1/candles" is recorded as "/candles", the form routes are scripted in; Verify still
  // gets the full path.
  Seen seen{r.method, r.path.substr(kBase.size()), r.raw_query, r.body, r.header, false};
  seen.signed_ok = Verify(r.method, r.path, r.body, r.header);
  // Recorded before the 401, so tests can also see rejected requests.
  live::testing::RequestBook<Seen>::Responder respond = book_.Record(seen);
  if (!seen.signed_ok) {
    w.WriteHeader(401);
    w.Write(R"({"message":"invalid signature"})");
    return;
  }
  live::testing::WriteAnswer(
      w, r,
      respond ? respond(seen)
              : testing::Answer{.status = 404, .body = R"({"message":"no route"})"});
}

}  // namespace qv::custom::testing
