// Test-only HTTP/1.1 over loopback: a small server that hands each request
// to a handler, and a Transport that speaks to it over a plain socket.
#ifndef QV_TELEGRAM_TEST_HTTP_H_
#define QV_TELEGRAM_TEST_HTTP_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telegram/transport.h"

namespace qv::telegram::testing {

struct ServerRequest {
  std::string method;
  std::string path;
  std::string body;
};

// Serves 127.0.0.1 on a free port, one thread per connection, one request
// per connection. The handler gives the status and the JSON body; it may
// block (a long poll), but must return once the test is winding down.
class LoopbackServer {
 public:
  using Handler = std::function<HttpResponse(const ServerRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();  // stops accepting and joins every thread
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Base() const;  // "http://127.0.0.1:<port>"

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// POSTs over a fresh connection per call; ends the exchange when ctx ends.
// Its errors quote the URL, as real HTTP clients do.
class SocketTransport final : public Transport {
 public:
  Result<HttpResponse> PostJSON(const Context& ctx, const std::string& url,
                                const std::string& body) override;
};

// A port on 127.0.0.1 that nothing listens on.
int UnusedPort();

}  // namespace qv::telegram::testing

#endif  // QV_TELEGRAM_TEST_HTTP_H_
