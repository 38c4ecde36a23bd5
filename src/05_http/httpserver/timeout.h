// The request deadline middleware.
#ifndef QV_05_HTTP_HTTPSERVER_TIMEOUT_H_
#define QV_05_HTTP_HTTPSERVER_TIMEOUT_H_

#include "01_vocab/base/time.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {

// Gives each request a context that ends after d; it writes nothing itself.
// The deadline is released when the handler returns.
Middleware Timeout(Duration d);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_TIMEOUT_H_
