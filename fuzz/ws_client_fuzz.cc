// Frames a WebSocket server sends to the JSON client: a fake server on
// loopback completes the opening handshake and then sends the input. With an
// even first byte the rest is the raw byte stream; with an odd one each part
// becomes one text message (request replies among them, as the client has a
// request waiting). The client must hand over, reject or close, never crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "01_vocab/base/context.h"
#include "09_beast/ws/wsclient/client.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Frames(std::string_view input) {
  if (input.empty()) return {};
  std::string_view rest = input.substr(1);
  if (static_cast<uint8_t>(input[0]) % 2 == 0) return std::string(rest);
  std::string out;
  for (std::string_view part : qv::fuzz::Split(rest, 1 << 10)) {
    out += '\x81';  // FIN, text; servers do not mask
    if (part.size() < 126) {
      out += static_cast<char>(part.size());
    } else {
      out += static_cast<char>(126);
      out += static_cast<char>((part.size() >> 8) & 0xff);
      out += static_cast<char>(part.size() & 0xff);
    }
    out += part.substr(0, 0xffff);
  }
  return out;
}

// Serves one connection: the handshake, then the frames, then the closing
// handshake.
void Serve(int listen_fd, const std::string& frames) {
  int fd;
  do {
    fd = accept(listen_fd, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string head;
  char c;
  while (head.size() < 8192 && qv::fuzz::RecvSome(fd, &c, 1) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) break;
  }
  std::string key;
  for (std::string_view name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
    size_t at = head.find(name);
    if (at == std::string::npos) continue;
    size_t end = head.find("\r\n", at);
    key = head.substr(at + name.size(), end - at - name.size());
  }
  qv::fuzz::SendAll(
      fd,
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
          AcceptKey(key) + "\r\n\r\n");
  // The frames follow the client's first message (its request), so that a
  // reply can meet the request waiting for it.
  char first[4096];
  (void)qv::fuzz::RecvSome(fd, first, sizeof(first));
  qv::fuzz::SendAll(fd, frames);
  // A closing handshake as servers start it; whatever the client sends
  // next (its answer, or its own close after a fault) is answered by a close
  // frame, so that the client need not wait for one.
  qv::fuzz::SendAll(fd, std::string_view("\x88\x02\x03\xe8", 4));
  bool answered = false;
  char buf[4096];
  while (qv::fuzz::RecvSome(fd, buf, sizeof(buf)) > 0) {
    if (answered) continue;
    qv::fuzz::SendAll(fd, std::string_view("\x88\x00", 2));
    shutdown(fd, SHUT_WR);
    answered = true;
  }
  close(fd);
}

struct Listening {
  int fd = -1;
  uint16_t port = 0;
  Listening() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      qv::fuzz::Fail("cannot listen");
    }
    port = ntohs(addr.sin_port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listening* listening = new Listening();  // lives as long as the process
  std::thread server(Serve, listening->fd, Frames(qv::fuzz::AsText(data, size)));

  qv::wsclient::Options opts;
  opts.URL = "ws://127.0.0.1:" + std::to_string(listening->port) + "/ws";
  opts.ReadLimit = 4096;
  auto client = std::make_unique<qv::wsclient::Client>(qv::logutil::Logger(), opts);
  std::atomic<int> handed = 0;
  client->OnRead([&handed](const qv::Context&, std::string_view msg) {
    if (nlohmann::json::parse(msg, nullptr, false).is_discarded()) {
      qv::fuzz::Fail("a handler got text that is not JSON", msg);
    }
    ++handed;
  });
  auto [ctx, cancel] = qv::WithTimeout(qv::Context(), 2 * qv::kSecond);
  if (!client->Open(ctx)) {
    // A request waits for its reply ("id": 1) until the stream ends.
    auto reply = client->Send(ctx, nlohmann::json{{"method", "SUBSCRIBE"}});
    if (reply && nlohmann::json::parse(*reply, nullptr, false).is_discarded()) {
      qv::fuzz::Fail("a reply that is not JSON", *reply);
    }
  }
  client->Close();
  cancel();
  server.join();
  return 0;
}
