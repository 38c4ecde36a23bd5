/*
 * Drives both ends of a WebSocket for tests. A Peer wraps a wsconn connection, either dialled with
 * an I/O task of its own or taken from an HTTP upgrade, and hands messages out as strings or JSON.
 * A RawClient works on a bare TCP socket and writes its handshake and frames by hand. Served ties
 * a Server to a listener whose callback passes it each upgrade, and on destruction closes the
 * server before the listener.
 */
#include "09_beast/ws/wsserver/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "01_vocab/base/task.h"
#include "09_beast/ws/internal/wsconn/http_upgrade.h"

namespace qv::wsserver::testing {

Result<std::unique_ptr<Peer>> Peer::Dial(const std::string& url,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  auto conn = wsconn::Dial(Context(), {url, std::move(headers)});
  if (!conn) return Fail(conn.error());
  auto p = std::make_unique<Peer>();
  p->conn_ = *conn;
  p->conn_->SetReadLimit(64 << 20);
  p->io_done_ = std::make_shared<std::latch>(1);
  // The task holds its own references to the connection and the latch, not to the Peer, and counts
  // down once RunIO returns, which is what the destructor waits for.
  Spawn([c = p->conn_, done = p->io_done_] {
    c->RunIO();
    done->count_down();
  });
  return p;
}

Result<std::unique_ptr<Peer>> Peer::Accept(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto conn = wsconn::NewHTTPUpgrader(w, r)->Accept(r.ctx);
  if (!conn) return Fail(conn.error());
  auto p = std::make_unique<Peer>();
  p->conn_ = *conn;
  p->conn_->SetReadLimit(64 << 20);
  // Served by the HTTP server's I/O threads: there is no I/O of its own.
  p->io_done_ = std::make_shared<std::latch>(0);
  return p;
}

Peer::~Peer() {
  Close();
  // For a dialled Peer the wait ends only when RunIO has returned, so the abort has to come first.
  // An accepted Peer's latch starts at 0 and does not block here.
  io_done_->wait();
}

void Peer::Close() { conn_->Abort(); }

void Peer::Shut(int code, std::string reason) { conn_->Close(code, std::move(reason)); }

Result<std::string> Peer::Read(const Context& ctx) {
  auto msg = conn_->Read(ctx);
  if (!msg) return Fail(msg.error());
  return std::move(msg->data);
}

Error Peer::Send(std::string text) {
  return conn_->Write(Context(), std::make_shared<const std::string>(std::move(text)));
}

Result<std::string> Peer::Next() {
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto msg = conn_->Read(ctx);
  if (!msg) return Fail(msg.error());
  return std::move(msg->data);
}

nlohmann::json Peer::NextJSON() {
  auto msg = Next();
  // A failed read becomes an object with the key "error", while text that is not valid JSON gives
  // a discarded value, since parse is told not to throw.
  if (!msg) return {{"error", msg.error().Text()}};
  return nlohmann::json::parse(*msg, nullptr, false);
}

Error Peer::End() {
  while (true) {
    auto msg = Next();
    if (!msg) return msg.error();
  }
}

Result<std::unique_ptr<RawClient>> RawClient::Dial(uint16_t port, const std::string& target,
                                                   int receive_buffer) {
  auto s = std::make_unique<RawClient>();
  // The receive buffer is sized before connect because TCP settles its window scaling during the
  // connection handshake. On a failure below, the destructor of s closes the socket.
  s->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(NewError("connect failed"));
  }
  std::string req =
      "GET " + target +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(s->fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    return Fail(NewError("send failed"));
  }
  // Read the response header byte by byte so that nothing after it is taken.
  std::string head;
  char c;
  while (head.size() < 4096 && ::recv(s->fd_, &c, 1, 0) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) break;
  }
  if (head.find(" 101 ") == std::string::npos) return Fail(NewError("handshake failed"));
  return s;
}

std::string MaskedTextFrame(std::string_view text) {
  std::string frame;
  frame += static_cast<char>(0x81);  // FIN, text
  // Lengths up to 125 fit in the second byte beside the mask bit 0x80: 5 gives 0x85. Longer texts
  // put 126 there and the length in two more bytes, high byte first: 300 gives 0xFE, 0x01, 0x2C.
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

bool RawClient::SendText(const std::string& text) {
  const std::string frame = MaskedTextFrame(text);
  return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Served>> Served::Start(std::shared_ptr<Router> router, Options opts,
                                              logutil::Logger log) {
  auto s = std::make_unique<Served>();
  // Copied, not moved, because the next line moves router into the server.
  s->router = router;
  s->server = std::make_shared<Server>(std::move(log), std::move(router), std::move(opts));
  auto l = wsconn::Listener::Listen([srv = s->server](std::unique_ptr<wsconn::Upgrader> up) {
    srv->ServeUpgrade(std::move(up));
  });
  if (!l) return Fail(l.error());
  s->listener = std::move(*l);
  return s;
}

Served::~Served() {
  server->Close();
  listener.reset();
}

}  // namespace qv::wsserver::testing
