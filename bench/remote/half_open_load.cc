// Half-open connections against a whole remote access server on loopback:
// connections that send "GET /api/version HTTP/1.1\r\nHost: ...\r\n" and
// never finish the head, held from 127.0.0.1 and spread over addresses of
// 127.0.0.0/8, while a fresh address logs in as the administrator and reads
// /api/engine/state. Prints how long each of those took, how many of the
// held connections the server kept, and the process's memory (server and
// client share it: the clients' part is their socket descriptors).
//
// Usage: half_open_load [held per side, default 3000] [churn seconds, default 5]
// Bounded: at most 20,000 connections per side, a churn phase of at most 30 s
// reopening what the server closed, loopback only; it ends by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "08_storage/systemdb/root_user.h"
#include "09_beast/webserver/test_client.h"
#include "11_remote/remote/remotetest/env.h"

namespace {

using qv::webserver::testing::RawConn;
using SteadyClock = std::chrono::steady_clock;

// VmRSS and VmHWM of this process in KiB.
std::pair<long, long> Memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) hwm = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return {rss, hwm};
}

// The i-th address of the spread side: 127.1.0.1 onwards, three
// connections per address.
std::string SpreadAddress(std::size_t i) {
  std::size_t a = i / 3 + 1;
  return "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
}

std::string half_head;

// Whether the server is done with a half-open connection, without
// waiting: it never sends one anything but a 503 before closing it.
bool ClosedByServer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

struct HalfOpen {
  int fd = -1;
  std::string from;
};

int Connect(uint16_t port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL);
  return fd;
}

// One request on a fresh connection from a fresh address; its reply and how
// long it took in milliseconds.
std::pair<qv::webserver::testing::RawResponse, double> Timed(uint16_t port, const char* from,
                                                             const std::string& request) {
  auto start = SteadyClock::now();
  RawConn c(port, from);
  c.Send(request);
  auto res = c.Read();
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  return {std::move(res), ms};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  std::size_t per_side = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  per_side = std::clamp<std::size_t>(per_side, 1, 20000);
  double churn_seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 5;
  churn_seconds = std::clamp(churn_seconds, 0.0, 30.0);

  // Both sides' descriptors live in this process.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  remote::testing::Env env(remote::testing::EnvOptions{.verbosity = 0});
  if (!env.server) return 1;
  uint16_t port = env.port();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  half_head = "GET /api/version HTTP/1.1\r\n" + host;
  nlohmann::json login_body = {
      {"name", "admin"}, {"password", systemdb::InitialRootPassword()}, {"long_session", false}};
  std::string login =
      "POST /api/auth HTTP/1.1\r\n" + host +
      "Content-Type: application/json\r\nUser-Agent: " + remote::testing::kChrome +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(login_body.dump().size()) +
      "\r\n\r\n" + login_body.dump();
  auto state_request = [&](const std::string& cookie) {
    return "GET /api/engine/state HTTP/1.1\r\n" + host + "Cookie: " + cookie +
           "\r\nUser-Agent: " + remote::testing::kChrome + "\r\nConnection: close\r\n\r\n";
  };
  int fresh = 0;
  char fresh_from[32];
  auto next_fresh = [&] {
    ++fresh;
    std::snprintf(fresh_from, sizeof fresh_from, "127.200.%d.%d", fresh / 250, fresh % 250 + 1);
    return fresh_from;
  };
  auto probe = [&](const char* phase) {
    auto [in, login_ms] = Timed(port, next_fresh(), login);
    std::string cookie = in.Header("set-cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    auto [st, state_ms] = Timed(port, next_fresh(), state_request(cookie));
    auto [rss, hwm] = Memory();
    std::printf("%-28s login %d in %7.1f ms, engine state %d in %7.1f ms, RSS %ld KiB (peak %ld)\n",
                phase, in.status, login_ms, st.status, state_ms, rss, hwm);
  };

  probe("before");
  std::vector<HalfOpen> held;
  held.reserve(2 * per_side);
  auto open_start = SteadyClock::now();
  for (std::size_t i = 0; i < per_side; ++i) held.push_back({-1, "127.0.0.1"});
  for (std::size_t i = 0; i < per_side; ++i) held.push_back({-1, SpreadAddress(i)});
  std::size_t opened = 0;
  for (auto& h : held) {
    h.fd = Connect(port, h.from);
    if (h.fd >= 0) ++opened;
  }
  double open_s = std::chrono::duration<double>(SteadyClock::now() - open_start).count();
  std::printf("opened %zu of %zu half-open connections in %.1f s\n", opened, held.size(), open_s);
  // The probe's connections queued behind every held one: once answered,
  // the server has accepted them all.
  probe("held");
  auto report_kept = [&] {
    std::size_t kept_local = 0, kept_spread = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].fd < 0 || ClosedByServer(held[i].fd)) continue;
      (i < per_side ? kept_local : kept_spread)++;
    }
    std::printf("the server holds %zu from 127.0.0.1 and %zu spread\n", kept_local, kept_spread);
  };
  report_kept();

  // The server closes what it sheds; reopen those for churn_seconds, as an
  // attacker keeping the pressure up would, probing now and then.
  auto churn_end = SteadyClock::now() + std::chrono::duration<double>(churn_seconds);
  std::size_t reopened = 0;
  auto next_probe = SteadyClock::now() + std::chrono::seconds(1);
  while (SteadyClock::now() < churn_end) {
    for (auto& h : held) {
      if (h.fd >= 0 && !ClosedByServer(h.fd)) continue;
      if (h.fd >= 0) ::close(h.fd);
      h.fd = Connect(port, h.from);
      ++reopened;
      if (SteadyClock::now() >= churn_end) break;
    }
    if (SteadyClock::now() >= next_probe) {
      probe("churning");
      next_probe = SteadyClock::now() + std::chrono::seconds(1);
    }
  }
  std::printf("reopened %zu\n", reopened);
  // After the probe, as after the first one: counted at once, what the
  // server has not yet taken from its listen queue or closed would show as
  // held.
  probe("after churn");
  report_kept();
  for (auto& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
  return 0;
}
