// A bare WebSocket listener on 127.0.0.1 for tests: it accepts connections
// and hands each one over as a Conn that the test drives by hand, as a
// scripted peer. It records the request headers of every opening handshake.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_PKG_WS_INTERNAL_WSCONN_LISTENER_H_
#define QV_PKG_WS_INTERNAL_WSCONN_LISTENER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "pkg/ws/internal/wsconn/conn.h"

namespace qv::wsconn {

class Listener {
 public:
  struct Accepted {
    std::shared_ptr<Conn> conn;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  static Result<std::unique_ptr<Listener>> Listen();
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

#endif  // QV_PKG_WS_INTERNAL_WSCONN_LISTENER_H_
