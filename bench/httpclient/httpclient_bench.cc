// One request through the shared client to a loopback server: a read on a
// kept-alive connection against a placement, which goes on a connection of
// its own. The read carries the placement's body, so the difference is the
// connection's set-up and tear-down.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "05_http/httpclient/client.h"
#include "09_beast/webserver/server.h"

namespace qv::httpclient {
namespace {

constexpr char kOrder[] = R"({"symbol":"BTC_USDT","side":"buy","quantity":"0.01","price":"100"})";

class Loopback {
 public:
  Loopback() {
    webserver::ServerOptions opts;
    opts.host = "127.0.0.1";
    server_ = std::make_unique<webserver::Server>(
        opts, [](httpserver::ResponseWriter& w, httpserver::Request&) {
          w.Write(R"({"id":"o1","status":"open"})");
        });
    if (server_->Listen()) std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/orders";
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<webserver::Server> server_;
  std::string url_;
};

void Run(benchmark::State& state, const char* method) {
  Loopback server;
  auto client = New(10 * kSecond);
  Request req;
  req.method = method;
  req.url = server.url();
  req.body = kOrder;
  req.header.Set("Content-Type", "application/json");
  for (auto _ : state) {
    auto res = client->Do(req);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_ReadOnKeptConnection(benchmark::State& state) { Run(state, "GET"); }
void BM_PlacementOnFreshConnection(benchmark::State& state) { Run(state, "POST"); }

BENCHMARK(BM_ReadOnKeptConnection)->UseRealTime();
BENCHMARK(BM_PlacementOnFreshConnection)->UseRealTime();

}  // namespace
}  // namespace qv::httpclient

BENCHMARK_MAIN();
