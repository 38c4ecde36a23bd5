// Test support: a server of the custom exchange protocol on 127.0.0.1, REST
// under "/api/v1" and the stream at "/ws", served by the HTTP server layer.
//
// Every REST request is recorded and its signed headers checked against the
// key and secret the server was made with (401 {"message": "invalid
// signature"} when they do not hold: a wrong key, a missing timestamp or a
// wrong signature); so is the stream's opening handshake. Answers are
// scripted per method and path; the defaults describe a small exchange
// (BTC_USDT and ETH_USDT, intervals 1min and 1hour, 500 candles a request).
// The stream is a StreamEndpoint (live/internal/wsutil/test_stream_server.h).
//
//   testing::Server server("k", "s");
//   server.Answer("GET /candles", {.status = 429, .header = {{"Retry-After", "5"}}});
//   Config c;
//   c.URL = {server.HTTPURL(), server.WSURL()};
//   ...
//   EXPECT_EQ(server.Requests()[0].query, "interval=1hour&limit=2&symbol=BTC_USDT");
//
// Thread safety: every method may be called while the server serves.
#ifndef QV_10_EXCHANGE_LIVE_CUSTOM_TEST_SERVER_H_
#define QV_10_EXCHANGE_LIVE_CUSTOM_TEST_SERVER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/header.h"
#include "09_beast/webserver/server.h"
#include "10_exchange/live/internal/livetest/stand_in.h"
#include "10_exchange/live/internal/wsutil/test_stream_server.h"

namespace qv::custom::testing {

struct Seen {
  std::string method;
  std::string path;   // below "/api/v1", "/candles"
  std::string query;  // raw, as sent
  std::string body{};
  httpserver::Header header;
  bool signed_ok = false;  // the signed headers held
};

using Answer = live::testing::Answer;

class Server {
 public:
  // Empty key or secret: that header is not checked.
  Server(std::string key, std::string secret);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string HTTPURL() const;  // "http://127.0.0.1:<port>/api/v1"
  std::string WSURL() const;    // "ws://127.0.0.1:<port>/ws"

  // The answer to every later request of "METHOD /path".
  void Answer(const std::string& route, testing::Answer a);
  // A responder of every later request of the route, for answers that
  // depend on the request or on what came before.
  void Respond(const std::string& route, live::testing::RequestBook<Seen>::Responder r);
  std::vector<Seen> Requests() const;
  // The requests of one route.
  std::vector<Seen> Requests(const std::string& route) const;
  void Clear();

  live::wsutil::testing::StreamEndpoint& Stream() { return stream_; }

  // Whether the signed headers of a request hold for this server's key and
  // secret.
  bool Verify(std::string_view method, std::string_view path, std::string_view body,
              const httpserver::Header& header) const;

 private:
  void ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r);

  const std::string key_;
  const std::string secret_;
  live::wsutil::testing::StreamEndpoint stream_;
  live::testing::RequestBook<Seen> book_;
  std::unique_ptr<webserver::Server> http_;
};

}  // namespace qv::custom::testing

#endif  // QV_10_EXCHANGE_LIVE_CUSTOM_TEST_SERVER_H_
