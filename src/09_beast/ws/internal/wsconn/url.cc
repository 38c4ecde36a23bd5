/*
 * Turns the text of a WebSocket address into the parts needed to connect and to write the
 * handshake. A general URL splitter does the parsing; the code here then narrows what it accepts
 * and derives the Host header and the request target.
 */
#include "09_beast/ws/internal/wsconn/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "01_vocab/stringutil/ascii.h"
#include "05_http/httpclient/url.h"

namespace qv::wsconn {

namespace {

bool IsHostChar(char c) { return stringutil::IsASCIIAlnum(c) || c == '-' || c == '.' || c == '_'; }
bool IsIPv6Char(char c) { return stringutil::IsASCIIHexDigit(c) || c == ':' || c == '.'; }

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    // The address may carry a secret (a listen key in the path): never in the text.
    return Fail(Errorf("invalid WebSocket URL: {}", why));
  };
  if (text.find("://") == std::string_view::npos) return invalid("no scheme");
  auto parts = httpclient::SplitURL(text, {.any_scheme = true, .path_as_is = true});
  if (!parts) return invalid(stringutil::ToASCIILower(parts.error().Text()));
  URL url;
  if (parts->scheme == "wss") {
    url.tls = true;
  } else if (parts->scheme != "ws") {
    return invalid("the scheme must be ws or wss");
  }
  if (parts->has_user) return invalid("user information");

  std::string_view host = parts->host;
  if (host.starts_with('[')) {
    // Strips the brackets: "[::1]" has 5 characters, so 3 are kept from index 1. The size check
    // keeps a lone "[" from wrapping the length around.
    host = host.substr(1, host.size() >= 2 ? host.size() - 2 : 0);
    if (host.empty() || !parts->zone_id.empty() || !std::ranges::all_of(host, IsIPv6Char)) {
      return invalid("bad IPv6 address");
    }
  } else if (host.empty() || !std::ranges::all_of(host, IsHostChar)) {
    return invalid("bad host");
  }
  uint16_t default_port = url.tls ? 443 : 80;
  url.port = default_port;
  if (!parts->port.empty()) {
    // The parser has checked the digits and the range already.
    unsigned long n = std::stoul(parts->port);
    if (n == 0 || n > 65535) return invalid("bad port");
    url.port = static_cast<uint16_t>(n);
  }
  url.host = std::string(host);
  // Only an IPv6 host can contain a colon here, since IsHostChar excludes it. For ws, ::1 with
  // port 9 gives "[::1]:9", while port 80 gives "[::1]".
  url.host_header =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (url.port != default_port) url.host_header += fmt::format(":{}", url.port);
  url.target = parts->path;
  if (!parts->query.empty()) url.target.append("?").append(parts->query);
  // A blank or line break would split the HTTP request line that carries the target.
  if (url.target.find_first_of(" \r\n\t") != std::string::npos) return invalid("bad path");
  return url;
}

}  // namespace qv::wsconn
