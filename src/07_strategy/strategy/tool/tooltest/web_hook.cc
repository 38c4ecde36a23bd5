/*
 * Runs a small loopback web server that records each request, checks its headers and answers with
 * the reply set last. Handle runs on the server's threads and shares the reply and the recorded
 * requests with the test under mu_.
 */
#include "07_strategy/strategy/tool/tooltest/web_hook.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "01_vocab/base/time.h"
#include "05_http/httpclient/sign.h"

namespace qv::tooltest {

WebHook::WebHook(std::string secret) : secret_(std::move(secret)) {
  webserver::ServerOptions opts;
  opts.host = "127.0.0.1";
  server_ = std::make_unique<webserver::Server>(
      opts, [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Handle(w, r); });
  // A hook that cannot listen ends the whole test process.
  if (Error err = server_->Listen()) {
    std::fprintf(stderr, "web hook: %s\n", err.Text().c_str());
    std::abort();
  }
}

// Destroys the server while the mutex and the fields its handler uses are still alive.
WebHook::~WebHook() { server_.reset(); }

std::string WebHook::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
}

void WebHook::Reply(int status, std::string body, std::string location) {
  // One lock covers all three fields, so a request never sees half of a new reply.
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  location_ = std::move(location);
}

std::vector<WebHook::Seen> WebHook::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void WebHook::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void WebHook::Handle(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::lock_guard lock(mu_);
  // Recorded before the checks, so Requests also lists those answered with 401.
  seen_.push_back(Seen{r.method, r.target, r.body, r.header});
  std::string_view ts = r.header.Get("Custom-Timestamp");
  bool signed_ok = !ts.empty();
  if (signed_ok && r.header.Has("Custom-Signature")) {
    // Recomputes the signature from the request's own timestamp, method, path and body; a
    // different secret gives a mismatch.
    std::string want = httpclient::Sign(Time::FromUnix(std::stoll(std::string(ts))), r.method,
                                        r.path, secret_, r.body);
    signed_ok = r.header.Get("Custom-Signature") == want;
  }
  if (!signed_ok || r.header.Get("Content-Type") != "application/json" ||
      r.header.Get("Accept") != "application/json") {
    w.WriteHeader(401);
    return;
  }
  if (!location_.empty()) w.header().Set("Location", location_);
  w.WriteHeader(status_);
  w.Write(body_);
}

}  // namespace qv::tooltest
