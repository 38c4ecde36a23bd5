// Test helpers: a scripted WebSocket peer, a client that never reads, and a
// server served on 127.0.0.1.
#ifndef QV_09_BEAST_WS_WSSERVER_TEST_PEER_H_
#define QV_09_BEAST_WS_WSSERVER_TEST_PEER_H_

#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "05_http/httpserver/request.h"
#include "09_beast/ws/internal/wsconn/conn.h"
#include "09_beast/ws/internal/wsconn/listener.h"
#include "09_beast/ws/wsserver/server.h"

namespace qv::wsserver::testing {

class Peer {
 public:
  static Result<std::unique_ptr<Peer>> Dial(
      const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {});
  // The server side of an upgrade request that the HTTP server handed to a
  // handler: for scripted servers. The connection runs on the HTTP server's
  // I/O threads, so the Peer must end before that server closes.
  static Result<std::unique_ptr<Peer>> Accept(httpserver::ResponseWriter& w,
                                              httpserver::Request& r);
  ~Peer();

  Error Send(std::string text);
  // The next message; fails when the connection ends or after 10 s.
  Result<std::string> Next();
  nlohmann::json NextJSON();
  // The next message, waiting until ctx ends.
  Result<std::string> Read(const Context& ctx);
  // Reads until the connection ends and returns how it ended.
  Error End();
  // Drops the connection without a closing handshake.
  void Close();
  // Closes it with a closing handshake.
  void Shut(int code, std::string reason = {});

 private:
  std::shared_ptr<wsconn::Conn> conn_;
  std::shared_ptr<std::latch> io_done_;
};

// A bare socket client: it completes the opening handshake and then reads
// only what its owner reads from fd(). With a small receive buffer and
// nobody reading, what the server sends it piles up.
class RawClient {
 public:
  static Result<std::unique_ptr<RawClient>> Dial(uint16_t port, const std::string& target,
                                                 int receive_buffer = 4096);
  ~RawClient();
  int fd() const { return fd_; }
  // Sends one (masked) text frame.
  bool SendText(const std::string& text);

 private:
  int fd_ = -1;
};

// One masked text frame, as clients send them (text shorter than 64 KiB).
std::string MaskedTextFrame(std::string_view text);

// A server over router, served by a listener of its own.
struct Served {
  static Result<std::unique_ptr<Served>> Start(std::shared_ptr<Router> router, Options opts,
                                               logutil::Logger log = {});
  ~Served();
  std::string URL() const { return listener->URL("/api/ws"); }

  std::shared_ptr<Router> router;
  std::shared_ptr<Server> server;
  std::unique_ptr<wsconn::Listener> listener;
};

}  // namespace qv::wsserver::testing

#endif  // QV_09_BEAST_WS_WSSERVER_TEST_PEER_H_
