// The Upgrader of a request that the HTTP server layer hands to a handler.
// The upgraded connection runs on the HTTP server's I/O threads, so the
// HTTP server must outlive it (close the WebSocket server first).
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_HTTP_UPGRADE_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_HTTP_UPGRADE_H_

#include <memory>

#include "05_http/httpserver/request.h"
#include "09_beast/ws/internal/wsconn/upgrade.h"

namespace qv::wsconn {

// w and r must outlive the Upgrader (it is used within the handler).
std::unique_ptr<Upgrader> NewHTTPUpgrader(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_HTTP_UPGRADE_H_
