// Crash reports over the shared HTTP client.
//
// HTTPCrashTransport posts each encoded event as JSON to the crash-report
// address. A reply outside 2xx is an error that names only the status; the
// address (which may carry the service's key) never appears in error texts.
//
// Thread safety: Send may be called from any thread.
#ifndef QV_05_HTTP_HTTPCLIENT_CRASH_TRANSPORT_H_
#define QV_05_HTTP_HTTPCLIENT_CRASH_TRANSPORT_H_

#include <memory>
#include <string>

#include "03_log/crash/client.h"
#include "05_http/httpclient/client.h"

namespace qv::httpclient {

class HTTPCrashTransport final : public crash::CrashTransport {
 public:
  HTTPCrashTransport(std::shared_ptr<Client> client, std::string address)
      : client_(std::move(client)), address_(std::move(address)) {}

  Error Send(const Context& ctx, std::string body) override;

 private:
  std::shared_ptr<Client> client_;
  std::string address_;
};

}  // namespace qv::httpclient

#endif  // QV_05_HTTP_HTTPCLIENT_CRASH_TRANSPORT_H_
