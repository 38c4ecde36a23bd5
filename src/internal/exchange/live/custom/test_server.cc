/*
 * Runs a loopback HTTP server that gives canned answers to REST calls under /api/v1 and serves a
 * WebSocket stream at /ws. ServeREST records a request together with its signature verdict before
 * it answers, so a test can inspect even the calls that got a 401. The stream is given the same
 * signature check. One mutex covers both the answer table and the record of requests, since
 * handlers and test code use them from different threads.
 */
#include "internal/exchange/live/custom/test_server.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/httpclient/sign.h"
#include "http/webserver/router.h"

namespace qv::custom::testing {

namespace {

constexpr std::string_view kBase = "/api/v1";

// Keys are the method, a space and the path without kBase, which is the form ServeREST builds for
// its lookup.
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
    : key_(std::move(key)), secret_(std::move(secret)), answers_(DefaultAnswers()) {
  stream_.SetCheck([this](const httpserver::Request& r) {
    return Verify(r.method, r.path, r.body, r.header) ? 0 : 401;
  });
  auto router = std::make_shared<webserver::Router>();
  router->Handle(
      "", std::string(kBase) + "/*",
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeREST(w, r); });
  router->Get("/ws", stream_.Handler());
  webserver::ServerOptions opts;
  // No port is set here; HTTPURL and WSURL ask the listening server for it, so they are meaningful
  // only after Listen has succeeded.
  opts.host = "127.0.0.1";
  http_ = std::make_unique<webserver::Server>(
      opts,
      [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->ServeHTTP(w, r); });
  // A constructor has no error to return, so a failed listen ends the process at once.
  if (Error err = http_->Listen()) {
    std::fprintf(stderr, "custom exchange server: %s\n", err.Text().c_str());
    std::abort();
  }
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
  std::lock_guard lock(mu_);
  answers_[route] = std::move(a);
}

std::vector<Seen> Server::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<Seen> Server::Requests(const std::string& route) const {
  std::vector<Seen> out;
  // Requests() returns a copy, so moving elements out of it leaves seen_ intact, and the filtering
  // runs without the lock.
  for (Seen& s : Requests()) {
    if (s.method + " " + s.path == route) out.push_back(std::move(s));
  }
  return out;
}

void Server::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

bool Server::Verify(std::string_view method, std::string_view path, std::string_view body,
                    const httpserver::Header& header) const {
  std::string_view ts = header.Get("Custom-Timestamp");
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), seconds);
  // The whole header must be one decimal number: for "12x" parsing stops at the x, end falls short
  // of the text's end and the request is refused.
  if (ts.empty() || ec != std::errc() || end != ts.data() + ts.size()) return false;
  // An empty key_ or secret_ switches off its own check, but the timestamp is required even then.
  if (!key_.empty() && header.Get("Custom-Key") != key_) return false;
  if (secret_.empty()) return true;
  return header.Get("Custom-Signature") ==
         httpclient::Sign(Time::FromUnix(seconds), method, path, secret_, body);
}

void Server::ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Drops the prefix, so "/api/v1/symbols" is recorded and looked up as "/symbols". The query is
  // stored apart and plays no part in choosing the answer.
  Seen seen{r.method, r.path.substr(kBase.size()), r.raw_query, r.body, r.header, false};
  seen.signed_ok = Verify(r.method, r.path, r.body, r.header);
  // The answer is copied out under the lock, so that a long delay below does not hold up other
  // requests or the test.
  testing::Answer a;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    auto it = answers_.find(seen.method + " " + seen.path);
    a = it == answers_.end() ? testing::Answer{.status = 404, .body = R"({"message":"no route"})"}
                             : it->second;
  }
  if (!seen.signed_ok) {
    w.WriteHeader(401);
    w.Write(R"({"message":"invalid signature"})");
    return;
  }
  if (a.delay > Duration::zero()) r.ctx.SleepFor(a.delay);
  for (const auto& [name, value] : a.header) w.header().Set(name, value);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(a.status);
  w.Write(a.body);
}

}  // namespace qv::custom::testing
