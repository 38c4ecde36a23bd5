/*
 * Relays HTTP messages between clients and one loopback port, with one acceptor thread and one
 * thread for each accepted connection. A relay thread dials the server, then loops: read a
 * request, pass it on, read the whole reply, ask the drop function, and either send the reply or
 * end the connection. The mutex guards the set of open sockets, the thread list, the drop function
 * and the log of requests. Shutdown depends on order: mark as stopping, shut the sockets down to
 * wake blocked threads, join the acceptor, then join the relays.
 */
#include "05_http/httpclient/drop_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace qv::httpclient::testing {

namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

// Loops because send may take fewer bytes than given; the part already sent is cut from the view.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by default
// end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more of fd into buf; false at the end or on an error.
bool Fill(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Compares ASCII letters without case, as header names need: 'A' (65) plus 32 is 'a' (97). Bytes
// outside A to Z must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Message {
  std::string head;  // with its ending empty line
  std::string body;
  std::string first_line;
  bool close = false;  // "Connection: close"
};

// Takes one message off buf (reading more from fd as needed). has_body:
// whether a body may follow its head. False when the peer went away or the
// message is one this relay does not handle (a chunked body).
bool ReadMessage(int fd, std::string& buf, bool has_body, Message* m) {
  // buf may already hold bytes past the previous message, so it is searched before anything is
  // read. A head still without its end after more than 1 MiB is given up.
  size_t end;
  while ((end = buf.find(kEnd)) == std::string::npos) {
    if (buf.size() > (1u << 20) || !Fill(fd, buf)) return false;
  }
  m->head = buf.substr(0, end + kEnd.size());
  buf.erase(0, end + kEnd.size());
  std::string_view head(m->head);
  // The head ends with an empty line, so this find succeeds. In "GET /x HTTP/1.1\r\nHost:
  // h\r\n\r\n" eol is 15 and the header lines start at 17.
  size_t eol = head.find("\r\n");
  m->first_line = std::string(head.substr(0, eol));
  size_t length = 0;
  for (size_t at = eol + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(':');
    // The empty line that closes the head has no colon and is passed over here, after which the
    // loop ends.
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      std::from_chars(value.data(), value.data() + value.size(), length);
    } else if (EqualFold(name, "Transfer-Encoding") && !EqualFold(value, "identity")) {
      return false;
    } else if (EqualFold(name, "Connection") && EqualFold(value, "close")) {
      m->close = true;
    }
  }
  // A reply to HEAD may state the Content-Length that a GET would have; waiting for those bytes
  // would block, as none follow.
  if (!has_body) length = 0;
  while (buf.size() < length) {
    if (!Fill(fd, buf)) return false;
  }
  // Only length bytes are taken, so the start of a following message stays in buf for the next
  // call.
  m->body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

struct DropProxy::Impl {
  // upstream_port, listen_fd and port are set before the acceptor starts and not changed
  // afterwards, so the threads read them without the mutex.
  int upstream_port = 0;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;

  // Guards everything below; the relay threads close their sockets under
  // it, so the destructor never shuts down a number the system reused.
  mutable std::mutex mu;
  bool stopping = false;
  // Sockets of both sides that are still in use; the destructor shuts these down to wake threads
  // blocked in recv.
  std::set<int> open;
  std::vector<std::thread> relays;
  DropFn drop;
  std::vector<Seen> seen;

  void Accept() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      // The check of stopping and the insert into open share one lock. A new socket is therefore
      // either in the set when the destructor walks it, or is closed here; in neither case can a
      // relay be left blocked.
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open.insert(fd);
      relays.emplace_back([this, fd] { Relay(fd); });
    }
  }

  // Opens this client's own connection to the server and returns its socket, or -1 when that fails
  // or the proxy is stopping.
  int Dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return -1;
      }
      // Entered before connect, so that the destructor's sweep covers a socket that is still
      // connecting.
      open.insert(fd);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close(fd);
      return -1;
    }
    return fd;
  }

  // Erasing and closing under one lock keeps the set exact: were the socket closed first without
  // it, another thread could get the same number and insert it before the erase.
  void Close(int fd) {
    std::lock_guard lock(mu);
    open.erase(fd);
    ::close(fd);
  }

  // Serves one client connection until a side goes away, a message cannot be read, a reply is
  // dropped or either side asks to close. When Dial fails the loop is skipped and the client is
  // just closed.
  void Relay(int client) {
    int server = Dial();
    // These live across the loop because one recv may bring the end of one message together with
    // the start of the next.
    std::string from_client, from_server;
    for (int n = 0; server >= 0; ++n) {
      Message req, res;
      if (!ReadMessage(client, from_client, true, &req)) break;
      Seen s;
      // For "GET /x HTTP/1.1" sp1 is 3 and sp2 is 6, which gives the method "GET" and the target
      // "/x".
      size_t sp1 = req.first_line.find(' ');
      size_t sp2 = req.first_line.find(' ', sp1 + 1);
      s.method = req.first_line.substr(0, sp1);
      s.target = req.first_line.substr(sp1 + 1, sp2 - sp1 - 1);
      s.on_connection = n;
      if (!SendAll(server, req.head) || !SendAll(server, req.body)) break;
      if (!ReadMessage(server, from_server, s.method != "HEAD", &res)) break;
      // The function is copied under the lock and called outside it, so it may itself call
      // Requests or DropWhen; std::mutex is not recursive and would deadlock.
      DropFn fn;
      {
        std::lock_guard lock(mu);
        fn = drop;
      }
      s.dropped = fn && fn(s);
      {
        std::lock_guard lock(mu);
        // Logged before the reply is sent, so a client that has its reply finds the request in
        // Requests.
        seen.push_back(s);
      }
      if (s.dropped) break;
      if (!SendAll(client, res.head) || !SendAll(client, res.body)) break;
      if (req.close || res.close) break;
    }
    if (server >= 0) Close(server);
    Close(client);
  }
};

// The port is left at zero in bind, which lets the system pick a free one; getsockname then reads
// it back. The acceptor starts last, once the fields it uses are set.
DropProxy::DropProxy(int upstream_port) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.upstream_port = upstream_port;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();  // a test cannot go on without its relay
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.Accept(); });
}

// The lock is released before the joins, because relay threads need it in Close to finish. The
// listening socket is shut down to wake accept but closed only after the join, so its number
// cannot be reused while the acceptor still uses it.
DropProxy::~DropProxy() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s.listen_fd, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listen_fd);
  // No thread is added once the acceptor has ended.
  for (std::thread& t : s.relays) t.join();
}

namespace {

// "http://127.0.0.1:8080/x": the position of the port and its length.
std::pair<size_t, size_t> PortIn(std::string_view url) {
  size_t host = url.find("://");
  size_t colon = host == std::string_view::npos ? host : url.find(':', host + 3);
  if (colon == std::string_view::npos) std::abort();  // a test's own URL
  size_t end = url.find_first_not_of("0123456789", colon + 1);
  if (end == std::string_view::npos) end = url.size();
  return {colon + 1, end - colon - 1};
}

int PortOf(std::string_view url) {
  auto [at, n] = PortIn(url);
  int port = 0;
  std::from_chars(url.data() + at, url.data() + at + n, port);
  return port;
}

}  // namespace

DropProxy::DropProxy(std::string_view upstream_url) : DropProxy(PortOf(upstream_url)) {}

std::string DropProxy::Via(std::string_view url) const {
  auto [at, n] = PortIn(url);
  std::string out(url);
  out.replace(at, n, std::to_string(impl_->port));
  return out;
}

int DropProxy::Port() const { return impl_->port; }

std::string DropProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Relay threads fetch the function anew after each reply they read, so a change also applies to a
// request already on its way to the server.
void DropProxy::DropWhen(DropFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->drop = std::move(fn);
}

// Returns a copy taken under the lock. Entries stand in the order in which replies were judged,
// which across connections may differ from the order of sending.
std::vector<DropProxy::Seen> DropProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace qv::httpclient::testing
