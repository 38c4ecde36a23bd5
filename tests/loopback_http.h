// A minimal HTTP/1.1 server and client on 127.0.0.1 for tests that need a
// real peer: the server records the requests it receives and answers each
// with a fixed status; the transport posts crash reports to it.
#ifndef QV_TESTS_LOOPBACK_HTTP_H_
#define QV_TESTS_LOOPBACK_HTTP_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "03_log/crash/client.h"

namespace qv::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(int status = 200);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const;
  // Waits until n requests have arrived (false after a generous limit).
  bool AwaitRequests(size_t n);
  std::vector<HttpRequest> Requests();
  // While held, a request is recorded as soon as it has arrived and answered
  // only once the hold ends.
  void Hold(bool on);

 private:
  void Serve();
  void Handle(int fd);

  int status_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  bool held_ = false;
  std::thread thread_;
};

// Posts bodies to an http://127.0.0.1:<port>/<path> address over a fresh
// connection each; fails unless the answer is 2xx.
class LoopbackTransport final : public crash::CrashTransport {
 public:
  explicit LoopbackTransport(std::string address) : address_(std::move(address)) {}
  Error Send(const Context& ctx, std::string body) override;

 private:
  std::string address_;
};

}  // namespace qv::testing

#endif  // QV_TESTS_LOOPBACK_HTTP_H_
