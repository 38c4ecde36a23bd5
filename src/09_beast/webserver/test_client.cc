/*
 * Opens a loopback TCP connection, sends the given bytes unaltered and parses what comes back just
 * far enough for a test to check. Received bytes gather in buf_ through Fill, and Read cuts one
 * response off its front, so anything beyond it stays for the next Read. An fd_ of -1 marks a
 * connection that failed or was closed; sending and filling then do nothing.
 */
#include "09_beast/webserver/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "01_vocab/stringutil/ascii.h"

namespace qv::webserver::testing {

RawConn::RawConn(uint16_t port) : RawConn(port, nullptr) {}

RawConn::RawConn(uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks a free one and only the address is fixed.
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A server that stops answering fails the test instead of stalling it.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of killing the test
    // process with SIGPIPE. One call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawConn::Fill() {
  if (fd_ < 0) return false;
  char tmp[4096];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // Zero is the peer's EOF; a negative result is an error or the receive timeout. Callers can't
  // tell these apart.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

RawResponse RawConn::Read(bool head) {
  RawResponse res;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return res;
  }
  std::string head_text = buf_.substr(0, end);
  res.head = head_text;
  buf_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  res.status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter line leaves status
  // 0.
  if (res.status_line.size() >= 12) res.status = std::atoi(res.status_line.c_str() + 9);
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = stringutil::ToASCIILower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace(name, value);
  }
  // An interim 100 has no body, so the final response follows directly.
  if (res.status == 100) return Read(head);
  // These carry no body even when Content-Length is present; waiting for one would stall.
  if (head || res.status == 204 || res.status == 304) {
    res.ok = true;
    return res;
  }
  if (res.HasHeader("content-length")) {
    std::size_t len = std::strtoul(res.Header("content-length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill()) return res;
    }
    res.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    while (Fill()) {
    }
    res.body = std::move(buf_);
    buf_.clear();
  }
  res.ok = true;
  return res;
}

bool RawConn::WaitClosed() {
  while (Fill()) {
  }
  return true;
}

RawResponse Exchange(uint16_t port, std::string_view request) {
  RawConn c(port);
  c.Send(request);
  return c.Read();
}

}  // namespace qv::webserver::testing
