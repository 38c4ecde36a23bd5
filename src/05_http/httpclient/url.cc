/*
 * Wraps libcurl's URL parser. Parse turns a text into an owned handle or an error, Get copies
 * single parts out of it, and the public functions are built from these two. SplitURL returns the
 * parts, URLPath and URLOrigin reduce its result to one string, and JoinURLPath edits the handle
 * and reads the whole URL back.
 */
#include "05_http/httpclient/url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qv::httpclient {

namespace {

struct HandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleFree>;

// The part, or empty when the URL has none.
std::string Get(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The parsed url, or libcurl's reason.
Result<Handle> Parse(std::string_view url, unsigned flags) {
  Handle h(curl_url());
  if (!h) return Fail(NewError("out of memory"));
  // The text may hold a NUL byte, which libcurl would read as its end.
  if (url.find('\0') != std::string_view::npos) {
    return Fail(NewError(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  // libcurl needs a text that ends in NUL, which a string_view does not promise, hence the copy.
  // The temporary lives until the call is done.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), flags);
      rc != CURLUE_OK) {
    return Fail(NewError(curl_url_strerror(rc)));
  }
  return h;
}

}  // namespace

Result<URLParts> SplitURL(std::string_view url, SplitOptions opts) {
  unsigned flags = 0;
  if (opts.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (opts.path_as_is) flags |= CURLU_PATH_AS_IS;
  Result<Handle> h = Parse(url, flags);
  if (!h) return Fail(h.error());
  URLParts parts;
  parts.scheme = Get(h->get(), CURLUPART_SCHEME);
  parts.has_user = !Get(h->get(), CURLUPART_USER).empty() ||
                   !Get(h->get(), CURLUPART_PASSWORD).empty() ||
                   !Get(h->get(), CURLUPART_OPTIONS).empty();
  parts.host = Get(h->get(), CURLUPART_HOST);
  parts.zone_id = Get(h->get(), CURLUPART_ZONEID);
  parts.port = Get(h->get(), CURLUPART_PORT);
  parts.path = Get(h->get(), CURLUPART_PATH, opts.decode_path ? CURLU_URLDECODE : 0);
  if (parts.path.empty()) parts.path.push_back('/');
  parts.query = Get(h->get(), CURLUPART_QUERY);
  return parts;
}

// Any scheme is allowed so that WebSocket URLs work too; with the default options "wss" could be
// refused and give an empty path.
std::string URLPath(std::string_view url) {
  auto parts = SplitURL(url, {.any_scheme = true, .decode_path = true});
  return parts ? parts->path : std::string();
}

std::string URLOrigin(std::string_view url) {
  auto parts = SplitURL(url, {.any_scheme = true});
  if (!parts) return "invalid URL";
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

Result<std::string> JoinURLPath(std::string_view base, std::string_view path) {
  Result<Handle> h = Parse(base, CURLU_NON_SUPPORT_SCHEME);
  // libcurl's reason is replaced by one fixed text here.
  if (!h) return Fail(NewError("invalid base URL"));
  std::string joined = Get(h->get(), CURLUPART_PATH);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Both sides have lost their slashes at the joint, so this one is the only one: "/v1/" and
  // "/candles" give "/v1/candles". A base path of "/" shrinks to nothing and gives "/candles", and
  // an empty path leaves "/v1/".
  joined += '/';
  joined += path;
  // Passing null removes a part, so the base's query and fragment go.
  if (curl_url_set(h->get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h->get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(h->get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return Fail(NewError("invalid URL path"));
  }
  std::string out = Get(h->get(), CURLUPART_URL);
  // Get reports a failed read as an empty string, which must not pass as a joined URL.
  if (out.empty()) return Fail(NewError("invalid base URL"));
  return out;
}

}  // namespace qv::httpclient
