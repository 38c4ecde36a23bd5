// What the loopback stand-ins of every live connector share: scripted
// answers per "METHOD /path", the record of the REST requests they saw,
// writing an answer, and listening on 127.0.0.1.
//
// Seen is the stand-in's own record of a request; it has at least
// "method" and "path" (below the REST base).
//
// Thread safety: RequestBook may be used from any thread; responders run
// without its lock, so they may take locks of their own.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_STAND_IN_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_STAND_IN_H_

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/request.h"
#include "09_beast/webserver/server.h"

namespace qv::live::testing {

struct Answer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> header{};
  Duration delay{0};  // before answering
};

// Writes a as a JSON reply, after its delay.
inline void WriteAnswer(httpserver::ResponseWriter& w, httpserver::Request& r, const Answer& a) {
  if (a.delay > Duration::zero()) r.ctx.SleepFor(a.delay);
  for (const auto& [name, value] : a.header) w.header().Set(name, value);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(a.status);
  w.Write(a.body);
}

template <class Seen>
class RequestBook {
 public:
  using Responder = std::function<Answer(const Seen& request)>;

  // The responder of every later request of route, "METHOD /path".
  void Set(const std::string& route, Responder r) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(r);
  }
  // Records s and gives the responder of its route (empty when none).
  Responder Record(const Seen& s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    auto it = routes_.find(s.method + " " + s.path);
    return it == routes_.end() ? Responder() : it->second;
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(const std::string& route) const {
    std::vector<Seen> out;
    for (Seen& s : Requests()) {
      if (s.method + " " + s.path == route) out.push_back(std::move(s));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards routes_ and seen_
  std::map<std::string, Responder> routes_;
  std::vector<Seen> seen_;
};

// A server of handler on 127.0.0.1, listening on a free port. A stand-in
// that cannot listen leaves its tests nothing to do: name says which one
// failed, and the program ends.
inline std::unique_ptr<webserver::Server> ListenLoopback(std::string_view name,
                                                         httpserver::Handler handler) {
  webserver::ServerOptions opts;
  opts.host = "127.0.0.1";
  auto server = std::make_unique<webserver::Server>(opts, std::move(handler));
  if (Error err = server->Listen()) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 err.Text().c_str());
    std::abort();
  }
  return server;
}

}  // namespace qv::live::testing

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_STAND_IN_H_
