// Frames sent to the JSON WebSocket server on loopback after a valid
// opening handshake. With an even first byte the rest of the input is the
// raw byte stream (frame headers, masks, control frames and all); with an
// odd one each part becomes one masked text message, so that subscription
// requests reach the server's decoding and the topics' hooks. The server
// must answer, drop or close, never crash.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "09_beast/ws/wsserver/router.h"
#include "09_beast/ws/wsserver/server.h"
#include "09_beast/ws/wsserver/test_peer.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace wsserver = qv::wsserver;

struct Fixture {
  std::unique_ptr<wsserver::testing::Served> served;
  uint16_t port = 0;

  Fixture() {
    auto router = wsserver::NewRouter();
    auto publish_on_sub = [](std::shared_ptr<wsserver::Topic> t) {
      std::weak_ptr<wsserver::Topic> weak = t;
      t->OnSub([weak](const qv::Context& ctx) {
        nlohmann::ordered_json payload = {{"symbol", ""}};
        if (const auto* p = wsserver::TopicParamFromContext(ctx)) {
          for (const auto& [k, v] : *p) payload["symbol"] = v;
        }
        if (auto topic = weak.lock()) topic->Publish(ctx, payload);
      });
    };
    router->BindFunc("update@engine.state", publish_on_sub);
    router->BindFunc("update@exchange.live.ticker.{symbol}", publish_on_sub);
    wsserver::Options opts;
    opts.ReadLimit = 4096;
    opts.write_timeout = 2 * qv::kSecond;
    opts.ResponseWriteTimeout = 2 * qv::kSecond;
    auto s = wsserver::testing::Served::Start(router, opts);
    if (!s) qv::fuzz::Fail("cannot serve", s.error().Text());
    served = std::move(*s);
    port = served->listener->Port();
  }
};

// Connects and completes the opening handshake; the descriptor of the open
// connection.
int Dial(uint16_t port) {
  int fd = qv::fuzz::ConnectLoopback(port);
  qv::fuzz::SendAll(fd,
                    "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
  // Byte by byte, so that nothing after the response header is taken.
  std::string head;
  char c;
  ssize_t n = 0;
  auto start = std::chrono::steady_clock::now();
  while (head.size() < 4096 && (n = qv::fuzz::RecvSome(fd, &c, 1)) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) break;
  }
  if (!head.starts_with("HTTP/1.1 101 ")) {
    int err = errno;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    qv::fuzz::Fail("the handshake failed", head + " (recv " + std::to_string(n) + ", errno " +
                                               std::to_string(err) + ", after " +
                                               std::to_string(ms) + " ms)");
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives until the process ends, when its server is stopped (see AtEnd).
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    qv::fuzz::AtEnd([f] { delete f; });
    return f;
  }();
  if (size == 0) return 0;
  int fd = Dial(fixture->port);
  std::string_view rest = qv::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    qv::fuzz::SendAll(fd, rest);
  } else {
    for (std::string_view part : qv::fuzz::Split(rest, 1 << 10)) {
      if (part.size() >= 1 << 16) break;
      if (!qv::fuzz::SendAll(fd, wsserver::testing::MaskedTextFrame(part))) break;
    }
  }
  qv::fuzz::DrainAndClose(fd);
  return 0;
}
