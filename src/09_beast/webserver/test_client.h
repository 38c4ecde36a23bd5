// A raw-socket HTTP client for the server tests: what goes over the wire is
// exactly what the test writes. A read waits at most 30 s.
#ifndef QV_09_BEAST_WEBSERVER_TEST_CLIENT_H_
#define QV_09_BEAST_WEBSERVER_TEST_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qv::webserver::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::string head;  // the status line and header fields as received, without the blank line
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // a complete response was read

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class RawConn {
 public:
  explicit RawConn(uint16_t port);
  // From a source address of 127.0.0.0/8 ("127.0.0.2"), for limits that
  // count by client address.
  RawConn(uint16_t port, const char* source);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Reads one response (by Content-Length, else until the peer closes).
  RawResponse Read(bool head = false);
  // Waits for at least one more byte of input (kept for Read); false at
  // EOF.
  bool ReadSome() { return Fill(); }
  // Whether the peer closed the connection (reads until EOF, discarding).
  bool WaitClosed();
  void Close();

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
RawResponse Exchange(uint16_t port, std::string_view request);

}  // namespace qv::webserver::testing

#endif  // QV_09_BEAST_WEBSERVER_TEST_CLIENT_H_
