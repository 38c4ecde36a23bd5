// Absolute URLs, read by libcurl's URL parser: the one URL parser of the
// system, shared by the HTTP client and the WebSocket client.
//
// Texts of these functions never hold the URL itself: paths and queries
// carry tokens and listen keys.
//
// Thread safety: pure functions.
#ifndef QV_05_HTTP_HTTPCLIENT_URL_H_
#define QV_05_HTTP_HTTPCLIENT_URL_H_

#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::httpclient {

struct URLParts {
  std::string scheme;     // lower case
  bool has_user = false;  // user information ("user:pw@") was given
  std::string host;       // as written; an IPv6 address keeps its brackets
  std::string zone_id;    // the zone of a link-local IPv6 address; empty when none
  std::string port;       // the digits given; empty when absent
  std::string path;       // "/" when empty
  std::string query;      // without "?"; empty when absent
};

struct SplitOptions {
  bool any_scheme = false;   // also schemes libcurl does not speak (ws, wss)
  bool path_as_is = false;   // keep "." and ".." segments instead of resolving them
  bool decode_path = false;  // %-decode the path
};

// The parts of an absolute URL; fails with libcurl's reason ("Bad hostname",
// "Malformed input to a URL function", ...) when it does not parse. The
// fragment is dropped.
Result<URLParts> SplitURL(std::string_view url, SplitOptions opts = {});

// The decoded path of an absolute URL of any scheme ("/api/v1/x" of
// "https://h/api/v1/x?q=1", "/ws/v1" of "wss://h/ws/v1"); "/" when it has
// none, empty when it does not parse.
std::string URLPath(std::string_view url);
// "https://host:port" of a URL of any scheme, for error texts; "invalid
// URL" when it does not parse.
std::string URLOrigin(std::string_view url);
// The absolute URL base with path appended to its own path, one slash
// between them ("https://h/v1/" and "/candles" give "https://h/v1/candles");
// the base's query and fragment are dropped. Fails when base does not parse
// as an absolute URL (the error names no part of it).
Result<std::string> JoinURLPath(std::string_view base, std::string_view path);

}  // namespace qv::httpclient

#endif  // QV_05_HTTP_HTTPCLIENT_URL_H_
