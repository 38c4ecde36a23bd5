#include "09_beast/ws/internal/wsconn/http_upgrade.h"

#include <optional>

#include "01_vocab/base/mutex.h"
#include "09_beast/webserver/beast_upgrade.h"
#include "09_beast/ws/internal/wsconn/conn_impl.h"

namespace qv::wsconn {

namespace {

using namespace internal;  // NOLINT

class HTTPUpgrader final : public Upgrader {
 public:
  HTTPUpgrader(httpserver::ResponseWriter& w, httpserver::Request& r) : w_(w), r_(r) {
    info_.method = r.method;
    info_.target = r.target;
    for (const auto& f : r.header.fields()) info_.headers.push_back(f);
    if (!r.header.Has("Host") && !r.host.empty()) info_.headers.emplace_back("Host", r.host);
    info_.remote_addr = r.remote_addr;
    info_.ctx = r.ctx;
  }

  const HandshakeRequest& Request() const override { return info_; }

  void Refuse(int status, std::string content_type, std::string body) override {
    if (answered_) return;
    answered_ = true;
    w_.header().Set("Content-Type", content_type);
    w_.WriteHeader(status);
    w_.Write(body);
  }

  Result<std::shared_ptr<Conn>> Accept(const Context& ctx) override {
    if (answered_) return Fail(NewError("failed to accept WebSocket connection: answered"));
    answered_ = true;
    auto up = webserver::TakeUpgrade(w_, r_);
    if (!up) return Fail(WrapError(up.error(), "failed to accept WebSocket connection"));
    struct Wait {
      Mutex mu;
      std::condition_variable_any cv;
      std::optional<Result<std::shared_ptr<Conn>>> result GUARDED_BY(mu);
    };
    auto w = std::make_shared<Wait>();
    auto req = std::make_shared<std::decay_t<decltype(up->request)>>(std::move(up->request));
    // The connection stays on the I/O thread that read its request, whose
    // context one thread runs: its handlers need no strand, which would
    // cost a hop through the strand's queue for every completion.
    auto sock = std::make_shared<webserver::UpgradeSocket>(std::move(up->socket));
    // The fields the middlewares set (security headers and the like) go
    // out with the 101 as with every other answer.
    auto fields = w_.header().fields();
    net::post(sock->get_executor(), [sock, req, w, fields = std::move(fields)]() mutable {
      AsyncAccept(
          std::move(*sock), std::move(*req),
          [w](Result<std::shared_ptr<Conn>> r) {
            MutexLock lock(w->mu);
            w->result = std::move(r);
            w->cv.notify_all();
          },
          std::move(fields));
    });
    UniqueLock lock(w->mu);
    ctx.Wait(lock, w->cv, [&]() REQUIRES(w->mu) { return w->result.has_value(); });
    if (!w->result) return Fail(WrapError(ctx.Err(), "failed to accept WebSocket connection"));
    return std::move(*w->result);
  }

 private:
  httpserver::ResponseWriter& w_;
  httpserver::Request& r_;
  HandshakeRequest info_;
  bool answered_ = false;
};

}  // namespace

std::unique_ptr<Upgrader> NewHTTPUpgrader(httpserver::ResponseWriter& w, httpserver::Request& r) {
  return std::make_unique<HTTPUpgrader>(w, r);
}

}  // namespace qv::wsconn
