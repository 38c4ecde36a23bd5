#include "11_remote/remote/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/respond.h"

namespace qv::remote {

namespace {

using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the listening address is: loopback, every interface, or one other
// address.
enum class Listen { kLoopback, kAny, kOther };

// A listening address as --host names it: "::1" or "[::1]", lower-cased
// without brackets.
std::string BareAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return stringutil::ToASCIILower(host);
}

Listen ListenKind(std::string_view host) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return Listen::kAny;
  if (stringutil::EqualFoldASCII(host, "localhost")) return Listen::kLoopback;
  std::string bare = BareAddress(host);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return Listen::kLoopback;
    return a == 0 ? Listen::kAny : Listen::kOther;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return Listen::kLoopback;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return Listen::kAny;
  }
  return Listen::kOther;
}

// The one inline style the dashboard has: the <style> element the chart
// library (lightweight-charts 4.2.3) adds for its attribution logo. A
// library whose text differs only loses that logo's styling.
constexpr std::string_view kChartLogoStyle =
    "'sha256-3pRED1tOXas1FXFoPb9TGCjmYe9XQsmO9OV23khV2nY='";

bool StateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool HasBody(const Request& r) {
  if (r.header.Has("Transfer-Encoding")) return true;
  std::string_view length = r.header.Get("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  return stringutil::ToASCIILower(
      stringutil::TrimHTTPSpace(content_type.substr(0, content_type.find(';'))));
}

// "scheme://host[:port]" of an Origin header, split; false for anything
// else ("null" included).
bool SplitOrigin(std::string_view origin, std::string& scheme, std::string& host) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = stringutil::ToASCIILower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  host = stringutil::ToASCIILower(rest);
  return true;
}

// host[:port] with the scheme's default port left out, for comparing.
std::string WithoutDefaultPort(std::string host, std::string_view scheme) {
  std::string_view suffix = scheme == "https" ? ":443" : ":80";
  if (!host.ends_with(suffix)) return host;
  return std::string(std::string_view(host).substr(0, host.size() - suffix.size()));
}

}  // namespace

std::string HostName(std::string_view host_header) {
  std::string_view h = host_header;
  std::string_view name;
  std::string_view port;
  if (h.starts_with('[')) {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    name = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
      if (!IsDigits(port)) return {};
    }
    if (name.empty()) return {};
    return stringutil::ToASCIILower(name);
  }
  std::size_t colon = h.find(':');
  name = h.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = h.substr(colon + 1);
    if (!IsDigits(port)) return {};
  }
  if (name.empty()) return {};
  return stringutil::ToASCIILower(name);
}

std::vector<std::string> AllowedHosts(std::string_view listen_host,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  Listen kind = ListenKind(listen_host);
  if (kind == Listen::kAny && extra.empty()) return out;
  out = {"localhost", "127.0.0.1", "::1"};
  if (kind == Listen::kOther) out.push_back(BareAddress(listen_host));
  for (const std::string& e : extra) {
    std::string name = HostName(e);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

httpserver::Middleware GuardHost(std::vector<std::string> allowed, logutil::Logger log) {
  return [allowed = std::move(allowed), log](Handler next) -> Handler {
    if (allowed.empty()) return next;
    return [allowed, log, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string name = HostName(r.host);
      if (name.empty() || std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        // The policy named the refused host: no text of its goes back.
        SetSecurityHeaders(w.header(), "");
        return httpserver::RespondError(w, errutil::NewStatus(421, "unknown host"), log);
      }
      next(w, r);
    };
  };
}

httpserver::Middleware GuardCrossSite(bool secure, logutil::Logger log) {
  return [secure, log](Handler next) -> Handler {
    return [secure, log, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (StateChanging(r.method)) {
        bool cross = false;
        std::string_view site = r.header.Get("Sec-Fetch-Site");
        if (stringutil::EqualFoldASCII(site, "cross-site") ||
            stringutil::EqualFoldASCII(site, "same-site")) {
          cross = true;
        }
        if (r.header.Has("Origin")) {
          std::string scheme;
          std::string host;
          std::string_view own = secure ? "https" : "http";
          cross = cross || !SplitOrigin(r.header.Get("Origin"), scheme, host) || scheme != own ||
                  WithoutDefaultPort(host, scheme) !=
                      WithoutDefaultPort(stringutil::ToASCIILower(r.host), scheme);
        }
        if (cross) {
          return httpserver::RespondError(w, errutil::NewStatus(403, "cross-site request refused"),
                                          log);
        }
      }
      if (HasBody(r) && MediaType(r.header.Get("Content-Type")) != "application/json") {
        return httpserver::RespondError(w, errutil::NewStatus(415, "unsupported media type"), log);
      }
      next(w, r);
    };
  };
}

void SetSecurityHeaders(httpserver::Header& h, std::string_view host) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  // The WebSocket is named by the Host the page was loaded from (which
  // GuardHost has checked): older browsers do not count ws: as 'self'.
  // Only a plain host[:port] goes into the policy: a Host the host guard
  // lets through unchecked (every interface) must not add directives.
  bool plain = !HostName(host).empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return stringutil::IsASCIIAlnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) host = "localhost";
  // Every answer carries it: built in one buffer, handed over whole.
  static constexpr std::string_view kHead =
      "default-src 'none'; script-src 'self'; style-src 'self' ";
  static constexpr std::string_view kFonts =
      "; font-src 'self'; img-src 'self'; connect-src 'self' ws://";
  static constexpr std::string_view kTail =
      "; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  std::string csp;
  csp.reserve(kHead.size() + kChartLogoStyle.size() + kFonts.size() + 2 * host.size() + 7 +
              kTail.size());
  csp.append(kHead).append(kChartLogoStyle).append(kFonts).append(host);
  csp.append(" wss://").append(host).append(kTail);
  h.SetOwned("Content-Security-Policy", std::move(csp));
}

httpserver::Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      SetSecurityHeaders(w.header(), r.host);
      next(w, r);
    };
  };
}

httpserver::Middleware NoStore() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      w.header().Set("Cache-Control", "no-store");
      next(w, r);
    };
  };
}

}  // namespace qv::remote
