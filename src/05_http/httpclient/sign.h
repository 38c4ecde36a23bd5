// Signed requests: a timestamp, an API key and an HMAC-SHA256 signature in
// headers named after a prefix ("CUSTOM" gives Custom-Timestamp, Custom-Key
// and Custom-Signature).
//
// The signature is standard Base64 (padded) of HMAC-SHA256, keyed with the
// secret, over the Unix seconds in decimal, the method, the URL path (no
// scheme, host or query) and the body bytes as sent, with no separators.
//
// Thread safety: all functions are pure apart from reading the clock.
#ifndef QV_05_HTTP_HTTPCLIENT_SIGN_H_
#define QV_05_HTTP_HTTPCLIENT_SIGN_H_

#include <string>
#include <string_view>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/header.h"

namespace qv::httpclient {

using Header = httpserver::Header;
struct Request;

// The signature of a request at instant t.
std::string Sign(const Time& t, std::string_view method, std::string_view path,
                 std::string_view secret, std::string_view body);

// The signed headers at Now(): the timestamp always, the key and the
// signature only when key and secret are not empty.
Header SignHeaders(std::string_view prefix, std::string_view method, std::string_view path,
                   std::string_view key, std::string_view secret, std::string_view body);

// Sets the signed headers on req (replacing values already there), from its
// method and URL path. body must be the bytes that are sent.
void AddSignHeaders(Request& req, std::string_view prefix, std::string_view key,
                    std::string_view secret, std::string_view body);

// "content-TYPE" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// The raw 32-byte HMAC-SHA256 of message keyed with key.
std::string HmacSHA256(std::string_view key, std::string_view message);

}  // namespace qv::httpclient

#endif  // QV_05_HTTP_HTTPCLIENT_SIGN_H_
