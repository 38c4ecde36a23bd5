/*
 * Runs a loopback WebSocket server on one I/O task and queues finished handshakes for a caller to
 * pick up. Each connection passes through accept, request read and upgrade as chained callbacks,
 * then lands in a queue guarded by a mutex, where Accept waits on a condition variable. The
 * callbacks and the task share ownership of the state, so it outlives the operations still using
 * it.
 */
#include "pkg/ws/internal/wsconn/listener.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <latch>

#include "base/task.h"
#include "pkg/ws/internal/wsconn/conn_impl.h"

namespace qv::wsconn {

using namespace internal;  // NOLINT
using tcp = net::ip::tcp;
namespace http = beast::http;

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::latch io_done{1};

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Accepted> ready;
  std::vector<std::weak_ptr<Conn>> all;

  void AcceptNext() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      // Returning without another AcceptNext ends the accept chain.
      if (ec) return;  // closed
      self->ReadRequest(std::move(socket));
      self->AcceptNext();
    });
  }

  void ReadRequest(tcp::socket socket) {
    struct Pending {
      tcp::socket socket;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
    };
    // The socket, buffer and request must outlive the asynchronous read; the handler's copy of p
    // keeps them alive.
    auto p = std::make_shared<Pending>(Pending{std::move(socket), {}, {}});
    http::async_read(p->socket, p->buffer, p->req,
                     [self = shared_from_this(), p](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       Accepted acc;
                       acc.target = std::string(p->req.target());
                       for (const auto& f : p->req) {
                         std::string name(f.name_string());
                         for (auto& c : name) c = static_cast<char>(std::tolower(c));
                         // Assignment means that a repeated header keeps the last value iterated.
                         acc.headers[name] = std::string(f.value());
                       }
                       AsyncAccept(std::move(p->socket), std::move(p->req),
                                   [self, acc](Result<std::shared_ptr<Conn>> conn) mutable {
                                     // A failed upgrade is dropped here and never reaches Accept.
                                     if (!conn) return;
                                     acc.conn = *conn;
                                     std::lock_guard lock(self->mu);
                                     // This list holds weak pointers, so it lets the destructor
                                     // reach connections without keeping them alive.
                                     self->all.push_back(acc.conn);
                                     self->ready.push_back(std::move(acc));
                                     self->cv.notify_all();
                                   });
                     });
  }
};

Result<std::unique_ptr<Listener>> Listener::Listen() {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen: {}", ec.message()));
  // Binding to port 0 lets the system choose, so the real port is known only now.
  impl->port = impl->acceptor.local_endpoint().port();
  // Must come before run(), which would return at once if it found no work.
  impl->AcceptNext();
  Spawn([impl] {
    impl->ioc.run();
    impl->io_done.count_down();
  });
  return std::unique_ptr<Listener>(new Listener(impl));
}

Listener::~Listener() {
  // The acceptor is not safe for concurrent use, so it is closed on the I/O task that also runs
  // its handlers.
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::weak_ptr<Conn>> all;
  {
    std::lock_guard lock(impl_->mu);
    // Copied so that Abort runs without mu held.
    all = impl_->all;
    impl_->ready.clear();
  }
  for (auto& weak : all) {
    if (auto c = weak.lock()) c->Abort();
  }
  // Waits until run() has returned; run() does so once no work is left.
  impl_->io_done.wait();
}

uint16_t Listener::Port() const { return impl_->port; }

std::string Listener::URL(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", impl_->port, path);
}

Result<Listener::Accepted> Listener::Accept(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  if (!ctx.Wait(lock, impl_->cv, [&] { return !impl_->ready.empty(); })) {
    return Fail(ctx.Err());
  }
  // Connections are handed out in the order their handshakes finished.
  Accepted acc = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return acc;
}

}  // namespace qv::wsconn
