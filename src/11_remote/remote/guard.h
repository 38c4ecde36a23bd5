// The checks every request of the remote access server passes before any
// route sees it, and the headers every answer carries.
//
// GuardHost answers only requests whose Host names this server: a page on
// a rebinding domain (evil.example resolving to 127.0.0.1) is same-origin
// with whatever listens there, so the name, not the address, tells such a
// page from the dashboard. Others get 421 "unknown host".
//
// GuardCrossSite refuses a state-changing request (POST, PUT, PATCH,
// DELETE) that a browser marks as coming from another origin - its Origin
// names another scheme, host or port than the Host it was sent to, or its
// Sec-Fetch-Site is "cross-site" or "same-site" - with 403 "cross-site
// request refused". A SameSite cookie does not stop another program on
// localhost:OTHER, which is the same site. Requests without either header
// (curl, scripts) pass. A request with a body whose media type is not
// application/json gets 415 "unsupported media type": no HTML form can send
// that type, so a form post cannot slip past the Origin check either.
//
// SecurityHeaders sets the headers of every answer: nosniff, no referrer,
// and the content security policy of the dashboard (only the server's own
// scripts, styles, fonts, images and WebSocket; no framing).
// SetSecurityHeaders sets them on any header map, for the answers the HTTP
// server writes before routing and for a refused host.
//
// NoStore marks answers that no cache may keep (per user, changing data).
//
// Thread safety: the middlewares may serve any number of requests at once.
#ifndef QV_11_REMOTE_REMOTE_GUARD_H_
#define QV_11_REMOTE_REMOTE_GUARD_H_

#include <string>
#include <string_view>
#include <vector>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"

namespace qv::remote {

// The host names (without port) a server listening on listen_host answers
// to: on a loopback address "localhost", "127.0.0.1" and "::1"; a
// specific address adds itself; extra names (for a reverse proxy) add
// themselves. Empty means every name: the server listens on every
// interface and no extra name was given.
std::vector<std::string> AllowedHosts(std::string_view listen_host,
                                      const std::vector<std::string>& extra);

// The host name of a Host header without its port, lower-cased and without
// the brackets of an IPv6 address; empty when the header is malformed.
std::string HostName(std::string_view host_header);

httpserver::Middleware GuardHost(std::vector<std::string> allowed, logutil::Logger log);
// secure: the server sits behind an HTTPS proxy, so its own origin is
// https.
httpserver::Middleware GuardCrossSite(bool secure, logutil::Logger log);
httpserver::Middleware SecurityHeaders();
// host: the request's Host, named in the policy when it is a plain
// host[:port] ("localhost" otherwise, "" included).
void SetSecurityHeaders(httpserver::Header& h, std::string_view host);
httpserver::Middleware NoStore();

}  // namespace qv::remote

#endif  // QV_11_REMOTE_REMOTE_GUARD_H_
