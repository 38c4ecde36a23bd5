// Helpers shared by the fuzz targets.
//
// A target reports a broken property with Fail, which prints what went
// wrong and aborts, so that libFuzzer keeps the input. Inputs that hold
// several parts split them at the byte 0x1F (ASCII unit separator), so that
// seeds stay readable text.
#ifndef QV_FUZZ_FUZZ_SUPPORT_H_
#define QV_FUZZ_FUZZ_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

inline constexpr char kSeparator = '\x1f';

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Servers that a target keeps for the whole process are stopped here before
// the process ends: left running, their threads would go on through exit
// while it destroys the statics they use. The replay program calls
// RunTearDowns after its last input; under libFuzzer it runs at exit.
inline std::vector<std::function<void()>>& TearDowns() {
  static auto* tear_downs = new std::vector<std::function<void()>>();  // never destroyed
  return *tear_downs;
}

// Runs the tear-downs, newest first; calling it again does nothing.
inline void RunTearDowns() {
  auto& tear_downs = TearDowns();
  while (!tear_downs.empty()) {
    auto f = std::move(tear_downs.back());
    tear_downs.pop_back();
    f();
  }
}

inline void AtEnd(std::function<void()> f) {
  static const bool registered = [] { return std::atexit(RunTearDowns) == 0; }();
  (void)registered;
  TearDowns().push_back(std::move(f));
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input's parts, at least n of them (missing ones are empty).
inline std::vector<std::string_view> Split(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos || parts.size() + 1 == n) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  while (parts.size() < n) parts.emplace_back();
  return parts;
}

// The socket helpers below go on after a signal: libFuzzer's timer
// interrupts blocking calls every second.

// recv that goes on after a signal.
inline ssize_t RecvSome(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = recv(fd, buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A connection to 127.0.0.1:port with 5 s send and receive time-outs. Each
// call comes from the next of the addresses 127.0.0.2 to 127.0.0.251: a
// closed connection waits a minute before its address and port pair may be
// used again, and one address alone would run out of ports at a few hundred
// connections a second.
inline int ConnectLoopback(uint16_t port) {
  static unsigned next = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("cannot open a socket", std::strerror(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (next++ % 250));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    Fail("cannot bind", std::strerror(errno));
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    // An interrupted connect goes on by itself; wait for its outcome.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) Fail("cannot connect", std::strerror(err));
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// Sends all bytes; false when the peer stops taking them.
inline bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Ends the sending side and reads until the peer closes (or a time-out).
inline void DrainAndClose(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (RecvSome(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
}

}  // namespace qv::fuzz

#endif  // QV_FUZZ_FUZZ_SUPPORT_H_
