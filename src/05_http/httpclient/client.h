// The process's shared HTTP client.
//
// Client sends a Request through a RoundTripper under the client's request
// time-out, which covers every try of the request. The default transport is
// a RetryTransport over CurlTransport:
//   - CurlTransport speaks only http and https, verifies TLS certificates and
//     host names, follows no redirect (so signed headers never travel to
//     another place) and ends a transfer as soon as the request's context
//     ends. GET and HEAD reuse the connections of earlier requests; every
//     other method (an order, a cancellation, a message) goes on a
//     connection of its own that is closed after it. libcurl sends a
//     request again, unasked, when a reused connection closes before any
//     reply byte, and the server may have carried it out by then: only a
//     request on a fresh connection is sure to go out once.
//   - A connection that cannot be made within the connect time-out fails
//     the request; so does one on which the server sends nothing for the
//     request's stall_timeout (ErrStalled). A connection idle for longer
//     than max_idle is not reused: servers close idle ones after a while,
//     often without a word.
//   - RetryTransport turns every reply of 500 or above into an error and
//     retries by the back-off policy the request's context carries
//     (WithRetryContext); without a policy there is exactly one try, so a
//     request is repeated only when its caller asked for it.
//   - A transfer that failed before its request went out carries
//     ErrNotSent.
//
// Errors never hold the URL's path or query (tokens travel there) nor any
// header value; they name the method and the scheme and host only.
//
// Thread safety: Client and the transports may be used by any number of
// tasks at once.
#ifndef QV_05_HTTP_HTTPCLIENT_CLIENT_H_
#define QV_05_HTTP_HTTPCLIENT_CLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpclient/sign.h"
#include "05_http/httpclient/url.h"

namespace qv::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  Context ctx;  // cancellation and, through WithRetryContext, the retry policy
  // The longest the server may send nothing, once connected, before the
  // request fails with ErrStalled; zero: only the deadline bounds it (a
  // long poll is silent by design). Counted in whole seconds, rounded up.
  Duration stall_timeout{0};
};

// The stall bound of the exchanges' REST requests: an exchange answers
// within a few seconds or not at all.
inline constexpr Duration kRESTStallTimeout = 10 * kSecond;

// A request whose connection could not be made in time, or on which the
// server went silent for the request's stall_timeout.
extern const Error ErrStalled;

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// A reply of 500 or above, turned into an error by RetryTransport. Its text
// is the lower-cased status text ("service unavailable"), or "status code
// <n>" for a code without one.
class ReplyStatusError final : public ErrorRecord {
 public:
  explicit ReplyStatusError(int code);
  std::string Text() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// "request not sent": found (Is) in the error of a transfer that failed
// before any byte of the request went out (the connection was refused, the
// host or the proxy name did not resolve), so the server cannot have acted
// on it.
extern const Error ErrNotSent;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

struct CurlOptions {
  Duration connect_timeout = 5 * kSecond;  // TCP and TLS set-up
  Duration max_idle = 30 * kSecond;        // below the idle time-outs of the exchanges' fronts
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(CurlOptions opts = {});
  ~CurlTransport() override;
  Result<Response> RoundTrip(const Request& req) override;

  struct State;

 private:
  CurlOptions opts_;
  std::unique_ptr<State> state_;
};

class RetryTransport final : public RoundTripper {
 public:
  explicit RetryTransport(std::shared_ptr<RoundTripper> orig) : orig_(std::move(orig)) {}
  Result<Response> RoundTrip(const Request& req) override;

 private:
  std::shared_ptr<RoundTripper> orig_;
};

class Client {
 public:
  // timeout <= 0: no time-out of the client's own.
  Client(Duration timeout, std::shared_ptr<RoundTripper> transport)
      : timeout_(timeout), transport_(std::move(transport)) {}

  Result<Response> Do(Request req) const;
  Result<Response> Get(const Context& ctx, std::string url) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string_view content_type,
                        std::string body) const;

  Duration timeout() const { return timeout_; }

 private:
  Duration timeout_;
  std::shared_ptr<RoundTripper> transport_;
};

// A client with the given request time-out over RetryTransport over
// CurlTransport.
std::shared_ptr<Client> New(Duration timeout);

// The wait a Retry-After value asks for, counted from now: whole seconds
// ("120") or an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT", also the two
// obsolete date forms), a date in the past giving zero. nullopt when the
// value is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value, const Time& now);

}  // namespace qv::httpclient

#endif  // QV_05_HTTP_HTTPCLIENT_CLIENT_H_
