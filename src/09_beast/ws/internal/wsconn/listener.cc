/*
 * Serves WebSocket handshakes from one I/O thread: a socket is accepted, one HTTP request is read
 * from it, and that request is either given to the handler on a task of its own or upgraded
 * directly and queued for Accept. Code on other threads posts its socket work to the I/O context
 * and waits for the outcome. The state is shared by the listener, its callbacks, the handler tasks
 * and the upgraders, with one mutex over the queue, the connection list, the handler count and the
 * closing flag. Shutdown depends on its order: handlers return first, then connections are
 * aborted, and only then is the I/O allowed to run out.
 */
#include "09_beast/ws/internal/wsconn/listener.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <latch>
#include <optional>

#include "01_vocab/base/mutex.h"
#include "01_vocab/base/task.h"
#include "01_vocab/stringutil/ascii.h"
#include "09_beast/ws/internal/wsconn/conn_impl.h"

namespace qv::wsconn {

using namespace internal;  // NOLINT
using tcp = net::ip::tcp;
namespace http = beast::http;

namespace {

using HTTPRequest = http::request<http::string_body>;

// A request read by the listener, answered from a task of the handler's.
// It keeps the listener's state (and so its I/O context) alive, and records
// the connection it accepts so that closing the listener aborts it.
class ListenerUpgrader final : public Upgrader {
 public:
  ListenerUpgrader(std::shared_ptr<Listener::Impl> owner, net::io_context& ioc, tcp::socket socket,
                   HTTPRequest req)
      : owner_(std::move(owner)),
        ioc_(ioc),
        state_(std::make_shared<State>(std::move(socket), std::move(req))) {
    // Copied out here because Accept moves the request away, while Request() must stay valid
    // afterwards.
    const HTTPRequest& r = state_->req;
    info_.method = std::string(r.method_string());
    info_.target = std::string(r.target());
    for (const auto& f : r) info_.headers.emplace_back(f.name_string(), f.value());
    beast::error_code ec;
    // The peer may already be gone; the address then stays empty instead of raising an exception.
    auto ep = state_->socket.remote_endpoint(ec);
    if (!ec) info_.remote_addr = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  ~ListenerUpgrader() override {
    // Neither answered nor accepted: drop the connection.
    if (!state_->answered) net::post(ioc_, [st = state_] { st->CloseSocket(); });
  }

  const HandshakeRequest& Request() const override { return info_; }

  // Blocks the calling task until the reply is written or has failed, so it must not run on the
  // I/O thread, which has to do that writing. Once the request is answered, a further call does
  // nothing.
  void Refuse(int status, std::string content_type, std::string body) override {
    if (state_->answered) return;
    state_->answered = true;
    // Shared with the callback, since async_write only refers to the message and needs it until
    // completion.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), state_->req.version());
    res->set(http::field::content_type, content_type);
    res->body() = std::move(body);
    res->keep_alive(false);
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res->prepare_payload();
    std::latch done(1);
    net::post(ioc_, [st = state_, res, &done] {
      http::async_write(st->socket, *res, [st, res, &done](beast::error_code, std::size_t) {
        st->CloseSocket();
        done.count_down();
      });
    });
    done.wait();
  }

  // Hands socket and request to the I/O thread and waits for the handshake or the end of ctx.
  // Setting answered first also keeps the destructor from posting a close for a socket that has
  // been moved away.
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx) override {
    if (state_->answered) return Fail(NewError("failed to accept WebSocket connection: answered"));
    state_->answered = true;
    struct Wait {
      Mutex mu;
      std::condition_variable_any cv;
      std::optional<Result<std::shared_ptr<Conn>>> result GUARDED_BY(mu);
    };
    // Shared, because the callback may still store its result after ctx has ended and this call
    // has returned.
    auto w = std::make_shared<Wait>();
    net::post(ioc_, [st = state_, w] {
      AsyncAccept(std::move(st->socket), std::move(st->req), [w](Result<std::shared_ptr<Conn>> r) {
        MutexLock lock(w->mu);
        w->result = std::move(r);
        w->cv.notify_all();
      });
    });
    UniqueLock lock(w->mu);
    ctx.Wait(lock, w->cv, [&]() REQUIRES(w->mu) { return w->result.has_value(); });
    if (!w->result) {
      // The handshake runs on; what it yields is closed at once.
      lock.Unlock();
      return Fail(WrapError(ctx.Err(), "failed to accept WebSocket connection"));
    }
    // The outer optional is known to be set here; this tests whether the handshake itself
    // succeeded.
    if (*w->result) Track(owner_, **w->result);
    return std::move(*w->result);
  }

 private:
  // Held by the upgrader and by each closure it posts, so the socket outlives an upgrader
  // destroyed before the closure runs.
  struct State {
    State(tcp::socket s, HTTPRequest r) : socket(std::move(s)), req(std::move(r)) {}
    void CloseSocket() {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    tcp::socket socket;
    HTTPRequest req;
    std::atomic<bool> answered{false};
  };

  // Defined further down, because it uses members of Impl, which is still incomplete here.
  static void Track(const std::shared_ptr<Listener::Impl>& owner, const std::shared_ptr<Conn>& c);

  std::shared_ptr<Listener::Impl> owner_;
  net::io_context& ioc_;
  std::shared_ptr<State> state_;
  HandshakeRequest info_;
};

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  net::io_context ioc{1};
  // Keeps the I/O thread running while handler tasks may still post to it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
      net::make_work_guard(ioc)};
  Handler handler;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::latch io_done{1};

  Mutex mu;
  std::condition_variable_any cv;
  std::deque<Accepted> ready GUARDED_BY(mu);
  // Weak, so that the list does not keep a finished connection alive; the destructor skips expired
  // entries.
  std::vector<std::weak_ptr<Conn>> all GUARDED_BY(mu);
  int handlers GUARDED_BY(mu) = 0;  // handler tasks not yet returned
  // Set under mu by the destructor. Dispatch and Track read it under the same lock, so each sees
  // the listener either open or closing, never in between.
  bool closing GUARDED_BY(mu) = false;

  void Dispatch(std::unique_ptr<Upgrader> up) {
    {
      MutexLock lock(mu);
      if (closing) return;  // the upgrader's destructor drops the connection
      // Counted before the task is spawned; otherwise the destructor could see zero while a
      // handler is about to start.
      handlers++;
    }
    // A unique_ptr would make the closure move-only; the shared holder keeps it copyable.
    auto held = std::make_shared<std::unique_ptr<Upgrader>>(std::move(up));
    // The handler may block: it runs on a task of its own, which the
    // listener waits for before it stops its I/O.
    Spawn([self = shared_from_this(), held] {
      self->handler(std::move(*held));
      // The upgrader goes before the count drops: its destructor may post a close, which needs the
      // I/O still running.
      held->reset();
      MutexLock lock(self->mu);
      if (--self->handlers == 0) self->cv.notify_all();
    });
  }

  // Keeps one accept outstanding and arms the next from its completion. Reading is asynchronous
  // and handlers run elsewhere, so a slow client does not hold up later ones.
  void AcceptNext() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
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
    // async_read refers to all three members until it completes, so the callback owns them. If the
    // read fails, dropping the last reference closes the socket.
    auto p = std::make_shared<Pending>(Pending{std::move(socket), {}, {}});
    http::async_read(p->socket, p->buffer, p->req,
                     [self = shared_from_this(), p](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       if (self->handler) {
                         self->Dispatch(std::make_unique<ListenerUpgrader>(
                             self, self->ioc, std::move(p->socket), std::move(p->req)));
                         return;
                       }
                       Accepted acc;
                       acc.target = std::string(p->req.target());
                       for (const auto& f : p->req) {
                         // A repeated name keeps its last value: "X-A: 1" followed by "x-a: 2"
                         // leaves x-a as 2.
                         acc.headers[stringutil::ToASCIILower(f.name_string())] =
                             std::string(f.value());
                       }
                       // Target and headers were copied above because the request is moved away
                       // here. A failed handshake queues nothing, so Accept goes on waiting.
                       AsyncAccept(std::move(p->socket), std::move(p->req),
                                   [self, acc](Result<std::shared_ptr<Conn>> conn) mutable {
                                     if (!conn) return;
                                     acc.conn = *conn;
                                     MutexLock lock(self->mu);
                                     // Has to come before acc is moved into the queue, which
                                     // empties its conn.
                                     self->all.push_back(acc.conn);
                                     self->ready.push_back(std::move(acc));
                                     self->cv.notify_all();
                                   });
                     });
  }
};

Result<std::unique_ptr<Listener>> Listener::Listen(Handler handler, std::string_view host,
                                                   uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  // Parses a numeric address only; a name such as "localhost" is not resolved and fails here.
  auto addr = net::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("listen: {}", ec.message()));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so the single check below reports the first
  // failure.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen: {}", ec.message()));
  // Asked of the socket, because with port 0 the system picks the number during bind.
  impl->port = impl->acceptor.local_endpoint().port();
  // Armed before the I/O task starts, so nothing else is using the acceptor yet.
  impl->AcceptNext();
  Spawn([impl] {
    impl->ioc.run();
    impl->io_done.count_down();
  });
  return std::unique_ptr<Listener>(new Listener(impl));
}

// Closes the gap between a handshake finishing and the listener closing: the connection is either
// listed in time for the destructor to abort it, or aborted here. Abort is called after the mutex
// is released.
void ListenerUpgrader::Track(const std::shared_ptr<Listener::Impl>& owner,
                             const std::shared_ptr<Conn>& c) {
  bool abort = false;
  {
    MutexLock lock(owner->mu);
    if (owner->closing) {
      abort = true;
    } else {
      owner->all.push_back(c);
    }
  }
  if (abort) c->Abort();
}

// Must not run inside a handler, whose own count it would wait for, nor on the I/O thread, whose
// end it awaits.
Listener::~Listener() {
  // Closing on the I/O thread avoids racing with the accept loop; the pending accept completes
  // with an error and is not renewed.
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::weak_ptr<Conn>> all;
  {
    UniqueLock lock(impl_->mu);
    impl_->closing = true;
    // Handlers answer and accept through the I/O thread: it runs until they
    // have returned.
    impl_->cv.wait(lock, [&]() REQUIRES(impl_->mu) { return impl_->handlers == 0; });
    all = impl_->all;
    impl_->ready.clear();
  }
  for (auto& weak : all) {
    if (auto c = weak.lock()) c->Abort();
  }
  // Without the guard, run() returns as soon as no work is left, which releases the wait below.
  net::post(impl_->ioc, [impl = impl_] { impl->work.reset(); });
  impl_->io_done.wait();
}

uint16_t Listener::Port() const { return impl_->port; }

std::string Listener::URL(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", impl_->port, path);
}

// Hands out connections in the order their handshakes finished, each to one caller. The queue is
// filled only when there is no handler; with one, this waits until ctx ends.
Result<Listener::Accepted> Listener::Accept(const Context& ctx) {
  UniqueLock lock(impl_->mu);
  if (!ctx.Wait(lock, impl_->cv, [&]() REQUIRES(impl_->mu) { return !impl_->ready.empty(); })) {
    return Fail(ctx.Err());
  }
  Accepted acc = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return acc;
}

}  // namespace qv::wsconn
