// Dialling: name resolution, TCP, TLS for wss, and the opening handshake,
// all on the connection's own io_context, run here until the handshake ends.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "09_beast/ws/internal/wsconn/conn_impl.h"
#include "09_beast/ws/internal/wsconn/url.h"

namespace qv::wsconn {

const Error ErrUnexpectedEOF = NewError("unexpected EOF");

std::string HandshakeRefusal::Text() const {
  return fmt::format(
      "failed to WebSocket dial: expected handshake response status code 101 but got {}", status_);
}

// Gives the HTTP status with which the server declined the upgrade, or 0 for an error of some
// other kind, so a caller must read 0 as no refusal.
int RefusedStatus(const Error& err) {
  const auto* refusal = err.As<HandshakeRefusal>();
  return refusal ? refusal->status() : 0;
}

namespace {

using namespace internal;  // NOLINT
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<tcp::socket>;
using TLSStream = websocket::stream<ssl::stream<tcp::socket>>;

// A carriage return or line feed would end the field early and turn the rest into further request
// lines, so Dial applies this to names and values before it connects.
bool HeaderIsClean(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Runs the io_context until the operation that sets done has completed.
void RunUntil(net::io_context& ioc, const bool& done) {
  // A context that ran out of work stays stopped, and run_one would then return 0 at once without
  // running a handler.
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
}

// Takes the connection through its steps in order: each starts one asynchronous operation, whose
// handler stores ec and sets done, and RunUntil drives it. The handlers hold references to locals
// here, so the exits cancel the timer and poll the loop before those locals go away.
template <class WS>
Result<std::shared_ptr<Conn>> Handshake(const Context& ctx, const DialOptions& opts, const URL& url,
                                        std::shared_ptr<ConnImpl<WS>> conn) {
  net::io_context& ioc = *conn->own_ioc();
  WS& ws = conn->ws();
  tcp::resolver resolver(ioc);
  net::steady_timer deadline(ioc);
  bool timed_out = false;

  // Serves whichever step is pending: a lookup ends through the resolver, a connect, read or write
  // through the closed socket. The operation then completes with an error, which sets done and
  // lets RunUntil return.
  auto cancel_all = [&] {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  deadline.expires_after(kHandshakeTimeout);
  deadline.async_wait([&](beast::error_code ec) {
    // Cancelling the timer also runs this handler, with an error; a real expiry alone may set
    // timed_out.
    if (ec) return;
    timed_out = true;
    cancel_all();
  });
  // The context may end on any thread; the cancellation runs on the loop.
  std::optional<DoneCallback> on_done;
  on_done.emplace(ctx, [&] { net::post(ioc, cancel_all); });

  beast::error_code ec;
  // Cleans up, then picks the message. An ended context or a timeout reaches ec as a mere aborted
  // operation, so both are tested before ec is reported.
  auto fail = [&](std::string_view step) -> Result<std::shared_ptr<Conn>> {
    on_done.reset();
    deadline.cancel();
    cancel_all();
    ioc.restart();
    ioc.poll();
    if (ctx.Err()) return Fail(WrapError(ctx.Err(), "failed to WebSocket dial"));
    if (timed_out) return Fail(WrapError(ErrDeadlineExceeded, "failed to WebSocket dial"));
    return Fail(Errorf("failed to WebSocket dial: {}: {}", step, ec.message()));
  };

  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(url.host, std::to_string(url.port),
                         [&](beast::error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  RunUntil(ioc, done);
  // A step can succeed just as the context ends, so its error code alone does not allow going on.
  if (ec || ctx.Done()) return fail("resolve");

  done = false;
  net::async_connect(beast::get_lowest_layer(ws), endpoints,
                     [&](beast::error_code e, const tcp::endpoint&) {
                       ec = e;
                       done = true;
                     });
  RunUntil(ioc, done);
  if (ec || ctx.Done()) return fail("connect");

  // The branch must be dropped at compile time for a plain stream, whose next layer is a bare
  // socket without a TLS handle.
  if constexpr (std::is_same_v<WS, TLSStream>) {
    auto& stream = ws.next_layer();
    beast::error_code addr_ec;
    net::ip::make_address(url.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      // OpenSSL leaves the reason in its own error queue; it moves into ec because fail prints ec.
      ec = beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
      return fail("TLS server name");
    }
    stream.set_verify_mode(ssl::verify_peer);
    // Verifying the peer checks the certificate chain; this adds that the certificate was issued
    // for the dialled host. Both must be set before the handshake starts.
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    done = false;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    RunUntil(ioc, done);
    if (ec || ctx.Done()) return fail("TLS handshake");
  }

  // Runs when the upgrade request is built. set replaces a field of the same name, so a caller's
  // User-Agent overrides the default and the last of two equal names wins.
  ws.set_option(websocket::stream_base::decorator([&opts](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "quorvane");
    for (const auto& [name, value] : opts.headers) req.set(name, value);
  }));
  websocket::response_type res;
  done = false;
  ws.async_handshake(res, url.host_header, url.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  RunUntil(ioc, done);
  // The server answered with a status other than 101. With 403, for instance, RefusedStatus later
  // returns 403. A context end or timeout takes precedence and falls through to fail.
  if (ec == websocket::error::upgrade_declined && !ctx.Done() && !timed_out) {
    on_done.reset();
    deadline.cancel();
    cancel_all();
    ioc.restart();
    ioc.poll();
    return Fail(Error(std::make_shared<const HandshakeRefusal>(res.result_int())));
  }
  if (ec || ctx.Done()) return fail("handshake");

  on_done.reset();
  deadline.cancel();
  ioc.restart();
  ioc.poll();  // runs a cancellation that raced with the last step
  // The poll above may have run cancel_all and closed the socket, so the connection must not be
  // handed out as a success.
  if (ctx.Err()) {
    cancel_all();
    ioc.restart();
    ioc.poll();
    return Fail(WrapError(ctx.Err(), "failed to WebSocket dial"));
  }
  // The first value bounds the closing handshake from now on; the others set no idle limit and
  // send no keep-alive pings.
  websocket::stream_base::timeout timeouts{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseGrace),
      websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  // Replaces the decorator that refers to opts, which the connection may outlive.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  ioc.restart();  // for RunIO
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace

// Checks the URL, the headers and the context before anything touches the network, then picks the
// stream type by scheme and leaves the rest to Handshake.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const DialOptions& opts) {
  auto url = ParseURL(opts.url);
  if (!url) return Fail(url.error());
  for (const auto& [name, value] : opts.headers) {
    if (name.empty() || !HeaderIsClean(name) || !HeaderIsClean(value)) {
      return Fail(NewError("failed to WebSocket dial: invalid handshake header"));
    }
  }
  if (ctx.Err()) return Fail(WrapError(ctx.Err(), "failed to WebSocket dial"));
  auto ioc = std::make_shared<net::io_context>(1);
  if (!url->tls) {
    auto conn = std::make_shared<ConnImpl<PlainStream>>(ioc, ioc->get_executor());
    conn->SetClock(opts.clock);
    return Handshake<PlainStream>(ctx, opts, *url, std::move(conn));
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return Fail(Errorf("failed to WebSocket dial: certificate store: {}", ec.message()));
  auto conn = std::make_shared<ConnImpl<TLSStream>>(ioc, ioc->get_executor(), *tls);
  conn->SetKeepAlive(tls);  // the stream refers to it
  conn->SetClock(opts.clock);
  return Handshake<TLSStream>(ctx, opts, *url, std::move(conn));
}

}  // namespace qv::wsconn
