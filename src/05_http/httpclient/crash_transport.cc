/*
 * Posts the report through the shared client and reduces the outcome to one Error, empty on
 * success.
 */
#include "05_http/httpclient/crash_transport.h"

namespace qv::httpclient {

Error HTTPCrashTransport::Send(const Context& ctx, std::string body) {
  auto res = client_->Post(ctx, address_, "application/json", std::move(body));
  if (!res) return Wrapf(res.error(), "cannot send crash report");
  // With a client from New, a 302 fails here, while a 503 already failed above.
  if (res->status < 200 || res->status > 299) {
    return Errorf("cannot send crash report: status {}", res->status);
  }
  return Error();
}

}  // namespace qv::httpclient
