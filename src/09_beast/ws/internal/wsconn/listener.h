// A small WebSocket listener of our own over Boost.Beast.
//
// With a handler, every HTTP request it reads is handed over as an Upgrader
// on a task of its own: that is how a WebSocket server is served until the
// HTTP server layer does it. Without one, every request is accepted and the
// connection handed over through Accept, as a scripted peer for tests; the
// request headers of every opening handshake are kept.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_LISTENER_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_LISTENER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "01_vocab/base/context.h"
#include "09_beast/ws/internal/wsconn/conn.h"
#include "09_beast/ws/internal/wsconn/upgrade.h"

namespace qv::wsconn {

class Listener {
 public:
  struct Accepted {
    std::shared_ptr<Conn> conn;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  using Handler = std::function<void(std::unique_ptr<Upgrader>)>;

  // Listens on host (127.0.0.1 by default) and port (0: any free one).
  static Result<std::unique_ptr<Listener>> Listen(Handler handler = {},
                                                  std::string_view host = "127.0.0.1",
                                                  uint16_t port = 0);
  ~Listener();  // closes every connection and joins the I/O

  uint16_t Port() const;
  // "ws://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;
  // Waits for the next connection whose handshake succeeded.
  Result<Accepted> Accept(const Context& ctx);

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_LISTENER_H_
