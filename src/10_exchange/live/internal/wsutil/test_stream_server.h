// Test support: the stream side of an exchange's WebSocket server, served
// by the HTTP server layer on 127.0.0.1 and scripted by the test.
//
// StreamEndpoint::ServeHTTP upgrades every request it gets (unless the
// handshake check refuses it) and reads each connection on a task of its
// own: every inbound message is recorded with the number of its
// connection (counting from 1) and handed to the script, whose answers go
// back on the same connection. The default script answers every message
// that has an "id" with {"id": <id>, "success": true}. The test pushes
// messages, drops connections and waits for what it expects.
//
//   StreamEndpoint stream;
//   webserver::Server http({.host = "127.0.0.1"}, stream.Handler());
//   http.Listen();
//   stream.SetScript([](const Received& in) -> Replies { return {}; });  // never answers
//   auto seen = stream.WaitReceived(1);
//   stream.Close();  // before the HTTP server: connections use its I/O threads
//
// Thread safety: every method may be called from any thread while the
// HTTP server runs the handler; scripts and checks run on the readers'
// tasks, one connection's messages one at a time.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEST_STREAM_SERVER_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEST_STREAM_SERVER_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/supervisor/supervisor.h"
#include "05_http/httpserver/request.h"
#include "09_beast/ws/wsserver/test_peer.h"

namespace qv::live::wsutil::testing {

struct Received {
  int conn = 0;  // 1 for the first connection, and so on
  nlohmann::json msg;
};
// Texts sent back, in order.
using Replies = std::vector<std::string>;
using Script = std::function<Replies(const Received& in)>;
// The handshake check: 0 accepts, anything else refuses with that status.
using Check = std::function<int(const httpserver::Request& r)>;

// {"id": <id>, "success": <success>} as text.
std::string Reply(const nlohmann::json& id, bool success);

class StreamEndpoint {
 public:
  StreamEndpoint();
  ~StreamEndpoint();  // Close()
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;

  httpserver::Handler Handler();
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);

  void SetScript(Script script);
  void SetCheck(Check check);
  // On: connections accepted from now on are never read, as over a network
  // path gone quiet: nothing the client sends arrives, its pings get no
  // pong. Such a connection counts as open until DropAll or Close.
  void SetDeaf(bool on);

  // Every message so far, in arrival order.
  std::vector<Received> ReceivedAll() const;
  // Waits (10 s at most) until n messages have arrived; gives all so far.
  std::vector<Received> WaitReceived(std::size_t n);
  // The headers of every handshake request, refused ones included.
  std::vector<httpserver::Header> Handshakes() const;
  // Waits (10 s at most) until n connections were accepted in all; false
  // when they were not.
  bool WaitAccepted(int n);
  int Accepted() const;
  // Connections open now.
  int Open() const;

  // Sends text on every open connection.
  void Push(const std::string& text);
  // Ends every open connection: dropped without a closing handshake (as a
  // lost network) or closed with status 1000 (as a server going away).
  void DropAll(bool polite = false);
  // Ends every connection and waits for its reader.
  void Close();

 private:
  struct Conn {
    int number = 0;
    bool deaf = false;
    std::shared_ptr<wsserver::testing::Peer> peer;
    std::mutex write_mu;  // one write at a time on the connection
    void Send(const std::string& text);
  };
  void Read(const std::shared_ptr<Conn>& c, const Context& ctx);

  supervisor::Supervisor supv_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  Script script_;
  Check check_;
  std::vector<Received> received_;
  std::vector<httpserver::Header> handshakes_;
  std::map<int, std::shared_ptr<Conn>> open_;
  int accepted_ = 0;
  bool closed_ = false;
  bool deaf_ = false;
};

}  // namespace qv::live::wsutil::testing

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_TEST_STREAM_SERVER_H_
