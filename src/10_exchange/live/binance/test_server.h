// Test support: a stand-in for Binance's spot REST API (under "/api/v3"),
// its market stream ("/ws") and its WebSocket API ("/ws-api/v3") on
// 127.0.0.1, served by the HTTP server layer, in today's shapes.
//
// Every REST request is recorded. The signed endpoints ("/account",
// "/openOrders", "/order") check X-MBX-APIKEY (401 {"code": -2015}), the
// signature, which must be the last parameter and match the secret over
// the query before it (400 {"code": -1022}), and the timestamp against the
// stand-in's clock as Binance does (400 {"code": -1021} when it is more
// than 1 s ahead or more than recvWindow, 5000 by default, behind).
// "GET /time" gives the stand-in's clock, the local one moved by
// SetClockOffset. Answers are scripted per "METHOD /path"; the defaults
// describe a small exchange: exchange information with BTCUSDT (spot by
// its permission sets, order value bounds by "NOTIONAL") and ETHUSDT (by
// its permissions, the older shape) and three entries the connector must
// skip (XRPUSDT: "SPOT" in one permission set of two), and 24-hour tickers of those and of BNBBTC
// and DOGEUSDT (any other symbol: 400 {"code": -1121}).
//
// The market stream is a StreamEndpoint (live/internal/wsutil/
// test_stream_server.h) whose default script answers every message with an
// "id" by {"result": null, "id": <id>}, except a SUBSCRIBE naming a stream
// Binance retired ("!ticker@arr"), refused as a whole with {"error":
// {"code": 2, "msg"}, "id": <id>}; like Binance it counts a
// connection that is sent more than 5 messages within a second
// (Overruns). The WebSocket API answers "userDataStream.subscribe.
// signature" as Binance does: {"id", "status": 200, "result":
// {"subscriptionId": N}} when the key, the signature over the sorted
// parameters and the timestamp hold, {"id", "status": 4xx, "error":
// {"code", "msg"}} otherwise. PushAccount sends an event to every
// subscribed connection as {"subscriptionId": N, "event": ...}.
//
//   testing::Server server("k", "s");
//   Config c;
//   c.Options = server.Options();
//   server.Answer("GET /klines", {.status = 429, .header = {{"Retry-After", "5"}}});
//
// Thread safety: every method may be called while the server serves.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/header.h"
#include "09_beast/webserver/server.h"
#include "10_exchange/live/binance/config.h"
#include "10_exchange/live/internal/livetest/stand_in.h"
#include "10_exchange/live/internal/wsutil/test_stream_server.h"

namespace qv::binance::testing {

struct Seen {
  std::string method;
  std::string path;   // below "/api/v3", "/klines"
  std::string query;  // raw, as sent
  httpserver::Header header;
  bool signed_ok = false;  // a signed endpoint whose key, signature and timestamp held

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

  std::string RESTURL() const;       // "http://127.0.0.1:<port>/api/v3"
  std::string StreamURL() const;     // "ws://127.0.0.1:<port>/ws"
  std::string APIStreamURL() const;  // "ws://127.0.0.1:<port>/ws-api/v3"
  // The addresses, for Config::Options.
  ProduceOptions Options() const;

  // The answer to every later request of "METHOD /path".
  void Answer(const std::string& route, testing::Answer a);
  void Handle(const std::string& route, Responder r);
  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& route) const;
  void Clear();

  // The market stream.
  live::wsutil::testing::StreamEndpoint& Stream() { return stream_; }
  // The WebSocket API (its check and script may be replaced).
  live::wsutil::testing::StreamEndpoint& APIStream() { return api_; }
  // Market stream connections that were sent more than 5 messages within
  // one second.
  int Overruns() const;

  // The stand-in's clock runs offset from the local one.
  void SetClockOffset(Duration offset);
  // Subscriptions granted so far.
  int Subscriptions() const;
  // Sends {"subscriptionId": N, "event": <event>} on every open WebSocket
  // API connection, N the latest subscription; nothing before the first.
  void PushAccount(const std::string& event);

 private:
  void ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The refusal of a request whose credentials do not hold, if any.
  std::optional<testing::Answer> Refusal(const Seen& s) const;
  // The -1021 message for a timestamp and window, or "" when they hold.
  std::string TimestampFault(std::string_view timestamp, std::string_view window) const;
  int64_t ClockMilli() const;
  live::wsutil::testing::Replies AnswerAPI(const live::wsutil::testing::Received& in);
  void CountMarket(const live::wsutil::testing::Received& in);

  const std::string key_;
  const std::string secret_;
  live::wsutil::testing::StreamEndpoint stream_;
  live::wsutil::testing::StreamEndpoint api_;
  live::testing::RequestBook<Seen> book_;
  std::atomic<int64_t> offset_ms_{0};
  mutable std::mutex mu_;                                // guards everything below
  std::map<int, std::vector<SteadyTime>> market_times_;  // by connection
  std::map<int, bool> overrun_;
  int64_t subscriptions_ = 0;  // the latest is the count
  std::unique_ptr<webserver::Server> http_;
};

}  // namespace qv::binance::testing

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_TEST_SERVER_H_
