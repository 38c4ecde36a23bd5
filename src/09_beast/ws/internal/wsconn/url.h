// WebSocket addresses: ws://host[:port][/path][?query] and wss://...
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_URL_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::wsconn {

struct URL {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  uint16_t port = 0;        // the scheme's default when absent
  std::string host_header;  // host (bracketed for IPv6) and ":port" when not the default
  std::string target;       // path and query; "/" when empty
};

// Only the ws and wss schemes are accepted; user information is refused and
// a fragment is dropped. Errors never quote the text (paths may hold secrets).
Result<URL> ParseURL(std::string_view text);

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_URL_H_
