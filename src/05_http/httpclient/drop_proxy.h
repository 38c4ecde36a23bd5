// Test support: an HTTP/1.1 relay on 127.0.0.1 in front of a loopback
// server, for clients that must cope with a connection that dies after the
// server has acted on a request.
//
// Every client connection gets a connection of its own to the server and
// keeps it alive as the client does. Each request is passed on and its
// reply read in full; when the drop function picks the request, the reply
// is thrown away and the client's connection closed without a byte, as a
// server that crashed (or a middle box that timed out) right after acting
// would. Only Content-Length bodies are relayed, which is all the project's
// client and server use.
//
//   DropProxy proxy(server.Port());
//   proxy.DropWhen([](const DropProxy::Seen& s) { return s.method == "POST"; });
//   client.Post(ctx, proxy.URL() + "/orders", ...);  // fails; the server acted once
//
// Thread safety: every method may be called while the relay runs.
#ifndef QV_05_HTTP_HTTPCLIENT_DROP_PROXY_H_
#define QV_05_HTTP_HTTPCLIENT_DROP_PROXY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::httpclient::testing {

class DropProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;     // as in the request line, "/api/v1/orders?x=1"
    int on_connection = 0;  // 0 for the first request of its connection
    bool dropped = false;
  };
  using DropFn = std::function<bool(const Seen&)>;

  // Relays to 127.0.0.1:upstream_port, or to the port of upstream_url;
  // listens at once.
  explicit DropProxy(int upstream_port);
  explicit DropProxy(std::string_view upstream_url);
  ~DropProxy();  // closes every connection and waits for the relay's threads
  DropProxy(const DropProxy&) = delete;
  DropProxy& operator=(const DropProxy&) = delete;

  int Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // url ("http://127.0.0.1:<server port>/api/v1") through the relay.
  std::string Via(std::string_view url) const;

  // Which later requests are dropped after the server answered them; none
  // when unset. Runs on the relay's threads.
  void DropWhen(DropFn fn);
  std::vector<Seen> Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::httpclient::testing

#endif  // QV_05_HTTP_HTTPCLIENT_DROP_PROXY_H_
