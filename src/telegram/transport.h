// The HTTP seam of the Telegram client: one JSON POST and its reply.
//
// The system's shared HTTP client serves it in production; tests put a fake
// Bot API server on loopback behind it. A transport must return when ctx
// ends (with an error that Is ErrCanceled or ErrDeadlineExceeded).
//
// The request URL holds the bot token. Errors may quote the URL: the client
// strips the token from them before anyone else sees them.
//
// Thread safety: implementations must allow concurrent calls.
#ifndef QV_TELEGRAM_TRANSPORT_H_
#define QV_TELEGRAM_TRANSPORT_H_

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qv::telegram {

struct HttpResponse {
  int status = 0;
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs body as application/json to url. Any HTTP status is a response;
  // only a failure to exchange one is an error.
  virtual Result<HttpResponse> PostJSON(const Context& ctx, const std::string& url,
                                        const std::string& body) = 0;
};

}  // namespace qv::telegram

#endif  // QV_TELEGRAM_TRANSPORT_H_
