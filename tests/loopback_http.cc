/*
 * Runs a small HTTP server on its own thread and provides a matching client, both limited to
 * 127.0.0.1. The server takes one connection at a time, reads a whole request, answers with its
 * fixed status and closes. Received requests and the hold flag are shared with the test thread
 * under one mutex, and one condition variable announces changes to either. Normally a request is
 * recorded after its answer has gone out, so a test must wait for the count rather than rely on
 * the client having finished.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qv::testing {

namespace {

// Loops because send may take only part of the data, and retries when a signal interrupts it.
// MSG_NOSIGNAL makes a closed peer show up as a failed call instead of a SIGPIPE that would end
// the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Limits each blocking send or receive to 10 seconds, so a silent peer cannot hold up the server
// thread for good.
void SetTimeout(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LoopbackServer::LoopbackServer(int status) : status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so tests can run side by side. getsockname then
  // reads back the number it chose.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Releases a Handle that is waiting on the hold; otherwise the join below would never return.
  // The socket is closed only after the join, so the thread never calls accept on a descriptor
  // that is already closed.
  Hold(false);
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::Serve() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // An accept error other than an interruption ends the thread, which is how the shutdown in
      // the destructor stops it.
      return;
    }
    SetTimeout(fd);
    Handle(fd);
    ::close(fd);
  }
}

void LoopbackServer::Handle(int fd) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  // A receive can end anywhere, so the whole buffer is searched again after each one. Bytes past
  // the blank line already belong to the body and are kept for it below.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  // For "POST /store HTTP/1.1" the spaces are at 4 and 11, so the target is the 11 - 4 - 1 = 6
  // characters from position 5: "/store".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For an empty or all-blank value the search gives npos, and the erase then clears the
      // string.
      value.erase(0, value.find_first_not_of(' '));
      req.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::stoul(it->second);
  }
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  bool recorded = false;
  {
    std::unique_lock lock(mu_);
    if (held_) {
      requests_.push_back(req);
      recorded = true;
      cv_.notify_all();
      // Waiting releases the mutex, so the test can read the recorded request and end the hold in
      // the meantime.
      cv_.wait(lock, [&] { return !held_; });
    }
  }
  SendAll(fd, "HTTP/1.1 " + std::to_string(status_) +
                  " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (recorded) return;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(req));
  cv_.notify_all();
}

void LoopbackServer::Hold(bool on) {
  std::lock_guard lock(mu_);
  held_ = on;
  cv_.notify_all();
}

bool LoopbackServer::AwaitRequests(size_t n) {
  std::unique_lock lock(mu_);
  // Returns the state of the predicate, so a count reached earlier succeeds at once and a timeout
  // after 60 seconds gives false.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
}

std::vector<HttpRequest> LoopbackServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

Error LoopbackTransport::Send(const Context& ctx, std::string body) {
  if (ctx.Done()) return ctx.Err();
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!std::string_view(address_).starts_with(kPrefix)) return NewError("not a loopback address");
  std::string rest = address_.substr(kPrefix.size());
  size_t slash = rest.find('/');
  int port = std::stoi(rest.substr(0, slash));
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeout(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return NewError("cannot connect");
  }
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  if (SendAll(fd, request)) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " takes 9 characters, so index 9 is the first status digit and 12 characters cover
  // all three. A failed send leaves the answer empty and ends here too.
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return NewError("no answer");
  if (answer[9] != '2') return Errorf("status {}", answer.substr(9, 3));
  return Error();
}

}  // namespace qv::testing
