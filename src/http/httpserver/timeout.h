// The request deadline middleware.
#ifndef QV_HTTP_HTTPSERVER_TIMEOUT_H_
#define QV_HTTP_HTTPSERVER_TIMEOUT_H_

#include "base/time.h"
#include "http/httpserver/request.h"

namespace qv::httpserver {

// Gives each request a context that ends after d; it writes nothing itself.
// The deadline is released when the handler returns.
Middleware Timeout(Duration d);

}  // namespace qv::httpserver

#endif  // QV_HTTP_HTTPSERVER_TIMEOUT_H_
