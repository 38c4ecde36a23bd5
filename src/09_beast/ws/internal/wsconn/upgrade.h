// An HTTP request that asks for a WebSocket upgrade, with the means to answer
// it: refuse it with an HTTP reply, or accept it and get the connection.
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_UPGRADE_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_UPGRADE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "09_beast/ws/internal/wsconn/conn.h"

namespace qv::wsconn {

struct HandshakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string remote_addr;
  Context ctx;  // ends when the server gives the request up

  // The first value of the named header (case-insensitive); empty if none.
  std::string_view Header(std::string_view name) const;
};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  virtual const HandshakeRequest& Request() const = 0;
  // Answers with an HTTP reply and closes the connection.
  virtual void Refuse(int status, std::string content_type, std::string body) = 0;
  // Runs the server side of the opening handshake. A failure may have
  // answered the request already (a malformed handshake gets 400).
  virtual Result<std::shared_ptr<Conn>> Accept(const Context& ctx) = 0;
};

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_UPGRADE_H_
