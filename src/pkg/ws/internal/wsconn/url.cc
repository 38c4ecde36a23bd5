/*
 * Splits a ws or wss address into the parts needed to connect and to send the handshake: TLS flag,
 * host, port, Host header and request target. Parsing goes left to right, cutting off scheme,
 * fragment and target before the authority is split into host and port. Every failure returns a
 * fixed reason that never quotes the input.
 */
#include "pkg/ws/internal/wsconn/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qv::wsconn {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    // The address may carry a secret (a listen key in the path): never in the text.
    return Fail(Errorf("invalid WebSocket URL: {}", why));
  };
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return invalid("no scheme");
  URL url;
  std::string_view scheme = text.substr(0, colon);
  if (EqualFold(scheme, "wss")) {
    url.tls = true;
  } else if (!EqualFold(scheme, "ws")) {
    return invalid("the scheme must be ws or wss");
  }
  std::string_view rest = text.substr(colon + 3);
  // The fragment goes first, so a "/" or "?" inside it is not taken for the start of the target.
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // Only the authority is searched; an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return invalid("user information");

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    // The brackets are stripped: "[::1]:9000" gives host "::1" and port "9000".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("bad port");
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return invalid("bad IPv6 address");
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where IsHostChar refuses it,
    // so an IPv6 address needs brackets.
    std::size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) {
      return invalid("bad host");
    }
  }
  uint16_t default_port = url.tls ? 443 : 80;
  url.port = default_port;
  if (!port.empty()) {
    // At most five digits, and nothing else, reach std::stoul, so it cannot throw; 65536 still
    // gets that far and is refused by the range check.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid("bad port");
    }
    unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return invalid("bad port");
    url.port = static_cast<uint16_t>(n);
  }
  url.host = std::string(host);
  url.host_header =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (url.port != default_port) url.host_header += fmt::format(":{}", url.port);
  if (target.empty() || target.front() == '?') url.target.push_back('/');
  url.target.append(target);
  // A space or line break would end the target early in the HTTP request line.
  if (url.target.find_first_of(" \r\n\t") != std::string::npos) return invalid("bad path");
  return url;
}

}  // namespace qv::wsconn
