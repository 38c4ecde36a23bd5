/*
 * Runs both ends of a one-request HTTP exchange over blocking loopback sockets. The server's
 * acceptor thread starts a thread per connection, which reads a request, calls the handler and
 * sends its reply; the client opens a socket, sends a POST and reads that reply. Both ends share
 * SendAll and ReadMessage, and both close the connection after one message. Shutting a socket down
 * from another thread is how a blocked accept, send or receive is ended.
 */
#include "telegram/test_http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv::telegram::testing {
namespace {

// Port 0 makes bind pick a free port, which getsockname then reports.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of the headers and then content_length bytes (or, when
// the headers give none, until the peer closes).
std::optional<std::pair<std::string, std::string>> ReadMessage(int fd) {
  std::string buf;
  char chunk[4096];
  std::size_t header_end = std::string::npos;
  std::optional<std::size_t> length;
  for (;;) {
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // still found. Once found, the headers are not parsed again.
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string_view head(buf.data(), header_end);
        for (std::string_view name : {"Content-Length: ", "content-length: "}) {
          if (auto p = head.find(name); p != std::string_view::npos) {
            std::size_t v = 0;
            std::from_chars(head.data() + p + name.size(), head.data() + head.size(), v);
            length = v;
          }
        }
      }
    }
    // The 4 is the blank line's "\r\n\r\n". With header_end 40 and a length of 5, the message is
    // complete at 49 bytes.
    if (header_end != std::string::npos && length && buf.size() >= header_end + 4 + *length) {
      break;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // A close completes the message only when the headers have ended and gave no length;
      // otherwise it was cut short.
      if (header_end == std::string::npos || length) return std::nullopt;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return std::pair{buf.substr(0, header_end), buf.substr(header_end + 4)};
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket already listens and every member exists, including mu_ and
  // connections_, which are declared after acceptor_.
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  // The descriptor is closed only after this join, so accept never runs on a closed or reused
  // number. After it no connection can be added, so the swap below takes them all.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
}

std::string LoopbackServer::Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void LoopbackServer::Accept() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// A request that cannot be read gets no reply, only a close, which PostJSON reports as a reset
// connection.
void LoopbackServer::Serve(int fd) {
  auto msg = ReadMessage(fd);
  if (msg) {
    ServerRequest req;
    std::string_view line(msg->first);
    line = line.substr(0, line.find("\r\n"));
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    // For "POST /a HTTP/1.1" the blanks are at 4 and 7, so the path is the 2 characters from 5.
    req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.body = std::move(msg->second);
    HttpResponse resp = handler_(req);
    SendAll(fd, fmt::format("HTTP/1.1 {} Reply\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                            resp.status, resp.body.size(), resp.body));
  }
  ::close(fd);
}

Result<HttpResponse> SocketTransport::PostJSON(const Context& ctx, const std::string& url,
                                               const std::string& body) {
  // http://127.0.0.1:<port><path>
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return Fail(Errorf("Post \"{}\": unsupported URL", url));
  std::size_t slash = url.find('/', kPrefix.size());
  int port = 0;
  std::from_chars(url.data() + kPrefix.size(), url.data() + slash, port);
  const std::string path = url.substr(slash);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Fail(Errorf("Post \"{}\": connection refused", url));
  }
  // Declared outside the block so that abort is destroyed before fd is closed; a late shutdown
  // could otherwise hit another socket given the same number.
  std::optional<std::pair<std::string, std::string>> msg;
  {
    // Ending the context shuts the socket, which ends any blocked call.
    DoneCallback abort(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (SendAll(fd, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                path, port, body.size(), body))) {
      msg = ReadMessage(fd);
    }
  }
  ::close(fd);
  // Tested before msg, because an ended context also cuts the reply short and callers must see the
  // context's error rather than a reset.
  if (ctx.Done()) return Fail(Wrapf(ctx.Err(), "Post \"{}\"", url));
  if (!msg) return Fail(Errorf("Post \"{}\": connection reset", url));
  HttpResponse resp;
  std::string_view status_line(msg->first);
  auto sp = status_line.find(' ');
  std::from_chars(status_line.data() + sp + 1, status_line.data() + status_line.size(),
                  resp.status);
  resp.body = std::move(msg->second);
  return resp;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port has to be read before the socket is closed.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // not listening: connections are refused
  return ntohs(a.sin_port);
}

}  // namespace qv::telegram::testing
