// The process's shared HTTP client.
//
// Client sends a Request through a RoundTripper under the client's request
// time-out, which covers every try of the request. The default transport is
// a RetryTransport over CurlTransport:
//   - CurlTransport speaks only http and https, verifies TLS certificates and
//     host names, follows no redirect (so signed headers never travel to
//     another place), reuses connections across requests and ends a transfer
//     as soon as the request's context ends.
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
};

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

class CurlTransport final : public RoundTripper {
 public:
  CurlTransport();
  ~CurlTransport() override;
  Result<Response> RoundTrip(const Request& req) override;

  struct State;

 private:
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
