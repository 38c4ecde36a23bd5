// The seam through which the WebSocket server takes a connection over.
//
// Include this header only in the .cc file that upgrades connections: it
// pulls in Boost.Asio and Boost.Beast. From inside a Handler, TakeUpgrade
// hands the caller the connection's socket, the parsed request and any bytes
// read past it; the HTTP server then neither answers the request nor touches
// the connection again. The socket stays bound to the I/O context of the
// server's I/O thread that read the request, so the Server must outlive the
// upgraded connection. One thread runs that context: the socket's handlers
// run one at a time without a strand. A refusal (403, 401)
// is answered through the ResponseWriter as usual instead of calling
// TakeUpgrade.
#ifndef QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_
#define QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "01_vocab/base/error.h"
#include "05_http/httpserver/request.h"
#include "09_beast/webserver/server.h"

namespace qv::webserver {

// Bound to the plain executor of the I/O thread's context, so that its
// completions need no type-erased dispatch.
using UpgradeSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

struct Upgrade {
  UpgradeSocket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;  // body moved out
  boost::beast::flat_buffer buffer;  // bytes received after the request
};

// Takes the connection of an upgrade request (Request::IsUpgrade). Fails when
// the request is no upgrade request or was taken already.
Result<Upgrade> TakeUpgrade(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qv::webserver

#endif  // QV_09_BEAST_WEBSERVER_BEAST_UPGRADE_H_
