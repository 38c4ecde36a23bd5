// The seam through which the WebSocket server takes a connection over.
//
// Include this header only in the .cc file that upgrades connections: it
// pulls in Boost.Asio and Boost.Beast. From inside a Handler, TakeUpgrade
// hands the caller the connection's socket, the parsed request and any bytes
// read past it; the HTTP server then neither answers the request nor touches
// the connection again. The socket stays bound to the server's I/O threads,
// so the Server must outlive the upgraded connection. A refusal (403, 401)
// is answered through the ResponseWriter as usual instead of calling
// TakeUpgrade.
#ifndef QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_
#define QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "01_vocab/base/error.h"
#include "05_http/httpserver/request.h"
#include "09_beast/webserver/server.h"

namespace qv::webserver {

struct Upgrade {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;  // body moved out
  boost::beast::flat_buffer buffer;  // bytes received after the request
};

// Takes the connection of an upgrade request (Request::IsUpgrade). Fails when
// the request is no upgrade request or was taken already.
Result<Upgrade> TakeUpgrade(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qv::webserver

#endif  // QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_
