// Test support: a stand-in for Binance's spot REST API (under "/api/v3")
// and its stream ("/ws/<listen key>") on 127.0.0.1, served by the HTTP
// server layer.
//
// Every REST request is recorded. The signed endpoints ("/account",
// "/openOrders", "/order") check X-MBX-APIKEY (401 {"code": -2015}) and
// the signature, which must be the last parameter and match the secret
// over the query before it (400 {"code": -1022}); the listen-key endpoints
// check the API key. Answers are scripted per "METHOD /path"; the defaults
// describe a small exchange: exchange information with BTCUSDT and ETHUSDT
// (and three entries the connector must skip), 24-hour tickers of those
// and of BNBBTC and DOGEUSDT (any other symbol: 400 {"code": -1121}), and
// listen keys as Binance keeps them: POST gives the live key or, when
// there is none, a new one; PUT keeps a live key alive and answers any
// other with 400 {"code": -1125}; the stream accepts only the live key
// (400 otherwise). ExpireListenKey ends the live key.
//
// The stream is a StreamEndpoint (live/internal/wsutil/test_stream_server.h)
// whose default script answers every message with an "id" by
// {"result": null, "id": <id>}.
//
//   testing::Server server("k", "s");
//   Config c;
//   c.Options = server.Options();
//   server.Answer("GET /klines", {.status = 429, .header = {{"Retry-After", "5"}}});
//
// Thread safety: every method may be called while the server serves.
#ifndef QV_INTERNAL_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_
#define QV_INTERNAL_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "http/httpserver/header.h"
#include "http/webserver/server.h"
#include "internal/exchange/live/binance/config.h"
#include "internal/exchange/live/internal/livetest/stand_in.h"
#include "internal/exchange/live/internal/wsutil/test_stream_server.h"

namespace qv::binance::testing {

struct Seen {
  std::string method;
  std::string path;   // below "/api/v3", "/klines"
  std::string query;  // raw, as sent
  httpserver::Header header;
  bool signed_ok = false;  // a signed endpoint whose key and signature held

  // The decoded query.
  httpserver::Values Params() const;
};

using Answer = live::testing::Answer;
using Responder = live::testing::RequestBook<Seen>::Responder;

// {"result": null, "id": <id>} as text.
std::string Confirm(const nlohmann::json& id);

class Server {
 public:
  Server(std::string key, std::string secret);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string RESTURL() const;    // "http://127.0.0.1:<port>/api/v3"
  std::string StreamURL() const;  // "ws://127.0.0.1:<port>/ws"
  // The two addresses, for Config::Options.
  ProduceOptions Options() const;

  // The answer to every later request of "METHOD /path".
  void Answer(const std::string& route, testing::Answer a);
  void Handle(const std::string& route, Responder r);
  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& route) const;
  void Clear();

  live::wsutil::testing::StreamEndpoint& Stream() { return stream_; }

  // The live listen key ("" before the first); every key handed out, in
  // order; the key of every stream handshake, refused ones included.
  std::string ListenKey() const;
  std::vector<std::string> IssuedKeys() const;
  std::vector<std::string> DialledKeys() const;
  // The live key dies: it is no longer kept alive nor accepted, and the
  // next POST hands out a new one.
  void ExpireListenKey();

 private:
  void ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The refusal of a request whose credentials do not hold, if any.
  std::optional<testing::Answer> Refusal(const Seen& s) const;
  testing::Answer ListenKeyAnswer(const Seen& s);

  const std::string key_;
  const std::string secret_;
  live::wsutil::testing::StreamEndpoint stream_;
  live::testing::RequestBook<Seen> book_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> issued_;
  std::vector<std::string> dialled_;
  bool key_alive_ = false;
  std::unique_ptr<webserver::Server> http_;
};

}  // namespace qv::binance::testing

#endif  // QV_INTERNAL_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_
