// Test support: a stand-in for Coinbase Advanced Trade on 127.0.0.1, REST
// under "/api/v3/brokerage" and the market data stream at "/" of one port,
// the account's stream at "/" of another (as Coinbase's two hosts), served
// by the HTTP server layer, and the key pairs and token checks its tests
// need.
//
// Every REST request is recorded and its bearer token verified with
// OpenSSL against the public key of the server's key pair (ES256 signature,
// "kid" and "sub" the key name, "iss" "cdp", no "aud", the "uri" of the
// request, "exp" 120 s after "nbf", a hex "nonce"); a request whose token
// fails gets 401 {"error": "UNAUTHENTICATED", "message": <why>}.
// Answers are scripted per method and path, statically or as a function of
// the request (paging); the defaults describe a small exchange (see
// DefaultProducts).
//
// Each stream host checks the token of every subscription message (no
// "uri") and, unless told otherwise, keeps the connection's subscriptions
// per channel and answers every change with a "subscriptions" message
// listing them. As Coinbase's, each serves its own channels only: the
// market host "heartbeats", "ticker" and "market_trades", the user host
// "heartbeats", "user" and "futures_balance_summary"; a subscription to
// another channel is ignored (held nowhere, never listed, no error). A
// "market_trades" subscription is
// followed, as Coinbase does, by a "snapshot" event holding one recent
// trade (price 99, size 0.25) of each product it names. As Coinbase, whose
// USDC books are shared with USD, it writes the USD id of a "-USDC"
// product on the market channels (MarketID); other ids, and every id of
// the "user" channel, stay as they are. Every message a host sends carries
// its connection's next "sequence_num" (0 first), each host counting on
// its own; tests push channel messages the same way, or raw texts with
// numbers of their own.
//
//   auto key = testing::NewKeyPair();
//   testing::Server server("organizations/o/apiKeys/k", key);
//   server.Answer("GET /accounts", {.status = 429});
//   Config c = testing::ConfigFor(server, key);
//   ...
//   server.PushEvent("market_trades", {{"trades", ...}});
//
// Thread safety: every method may be called while the server serves.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_TEST_SERVER_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_TEST_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/header.h"
#include "09_beast/webserver/server.h"
#include "10_exchange/live/coinbase/config.h"
#include "10_exchange/live/internal/livetest/stand_in.h"
#include "10_exchange/live/internal/wsutil/test_stream_server.h"

namespace qv::coinbase::testing {

// An EC key pair made for a test.
struct KeyPair {
  std::string pem;         // the private key as PEM text
  std::string secret;      // standard Base64 of pem: a configuration's "secret"
  std::string public_der;  // SubjectPublicKeyInfo, for verification
};
// A P-256 key whose PEM is SEC 1 ("EC PRIVATE KEY"); pkcs8 writes it as
// PKCS #8 ("PRIVATE KEY") instead; curve names another curve ("P-384").
KeyPair NewKeyPair(bool pkcs8 = false, const char* curve = "P-256");
// Standard Base64 with padding of any text (made with OpenSSL).
std::string Base64(std::string_view text);
// The key's PEM text with one byte of its private scalar changed: it still
// decodes as a SEC 1 key, but its public key no longer belongs to it.
std::string Damaged(const std::string& pem);

// A compact token taken apart and checked.
struct Token {
  bool signature_ok = false;  // ES256 over the first two parts, by the public key
  nlohmann::json header;
  nlohmann::json claims;
  std::string error;  // why the parts could not be read; empty when they could
};
Token ParseToken(std::string_view token, const KeyPair& key);

// The id Coinbase writes on channel for a subscribed product id: "BTC-USD"
// for "BTC-USDC" on "ticker" and "market_trades", id itself otherwise.
std::string MarketID(std::string_view channel, std::string_view id);

struct Seen {
  std::string method;
  std::string path;   // below "/api/v3/brokerage": "/products"
  std::string query;  // raw, as sent
  std::string body{};
  httpserver::Header header;
  Token token;
  std::string refused;  // why the token was refused; empty when it was accepted
};

// The stand-in's two stream hosts.
enum class Host { kMarket, kUser };

using Answer = live::testing::Answer;
using Responder = live::testing::RequestBook<Seen>::Responder;

// The products of the default "GET /products" answer: BTC-USDC, ETH-USDC
// and SOL-USDC online and tradable (BTC with increments 0.00000001 and
// 0.01, bounds 0.00000001 to 3400; ETH with 0.001 and 0.01 and no maximum;
// SOL with 0.001 and 0.01 and zero bounds and steps nowhere), plus one
// product per reason to skip one (a delisted one with every number empty,
// as Coinbase writes it).
nlohmann::json DefaultProducts();

class Server {
 public:
  Server(std::string key_name, KeyPair key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string RESTURL() const;        // "http://127.0.0.1:<port>/api/v3/brokerage"
  std::string StreamURL() const;      // "ws://127.0.0.1:<port>"
  std::string UserStreamURL() const;  // "ws://127.0.0.1:<another port>"
  std::string HostAndPath() const;    // "127.0.0.1:<port>/api/v3/brokerage", the "uri" host
  const KeyPair& key() const { return key_; }
  const std::string& key_name() const { return key_name_; }

  // Reached through a relay on 127.0.0.1:port: REST tokens name that
  // port, as the connector was given it, and are checked against it.
  void ReachedVia(int port);

  // The answer to every later request of "METHOD /path".
  void Answer(const std::string& route, testing::Answer a);
  void Respond(const std::string& route, Responder r);
  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& route) const;
  void Clear();

  live::wsutil::testing::StreamEndpoint& Stream(Host host = Host::kMarket) {
    return host == Host::kUser ? user_stream_ : stream_;
  }
  // Off: subscription messages are recorded but not answered (both hosts).
  void SetAutoConfirm(bool on);
  // On: subscribe messages for the channel are answered as Coinbase
  // answers a key without the right, {"type": "error", "message":
  // "authentication failure"}, and hold nothing.
  void SetRefused(const std::string& channel, bool on);
  // The product ids (or the channel's name for a subscription without any)
  // the host's newest connection holds per channel.
  std::map<std::string, std::set<std::string>> Subscriptions(Host host = Host::kMarket) const;
  // The subscription messages the host received, as JSON, with whether
  // their token held ("" when it did).
  std::vector<std::pair<nlohmann::json, std::string>> SubscriptionMessages(Host host) const;
  // Sends {"channel", "client_id", "timestamp", "sequence_num": next,
  // "events": [event]} on every open connection of the host that serves
  // the channel (the market host for "heartbeats"), or of host.
  void PushEvent(const std::string& channel, const nlohmann::json& event);
  void PushEvent(Host host, const std::string& channel, const nlohmann::json& event);
  // Sends a whole message, sequence number included, as it is.
  void PushRaw(const std::string& text, Host host = Host::kMarket);
  // The number the host's next message will carry.
  uint64_t NextSeq(Host host = Host::kMarket) const;
  // Numbers every later message of the host from n.
  void SetNextSeq(uint64_t n, Host host = Host::kMarket);

 private:
  void ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r);
  live::wsutil::testing::Replies OnStreamMessage(Host host,
                                                 const live::wsutil::testing::Received& in);
  // Why a REST token fails for this request; empty when it holds.
  std::string CheckREST(const Seen& s) const;
  std::string CheckStream(const nlohmann::json& msg) const;
  // What one stream host holds of its newest connection.
  struct HostState {
    int conn = 0;  // the newest connection
    std::map<std::string, std::set<std::string>> subs;
    std::vector<std::pair<nlohmann::json, std::string>> sub_msgs;
    uint64_t next_seq = 0;
  };
  HostState& State(Host host) { return hosts_[host == Host::kUser ? 1 : 0]; }  // mu_ held
  const HostState& State(Host host) const { return hosts_[host == Host::kUser ? 1 : 0]; }
  std::string SubscriptionsText(HostState& h);  // mu_ held

  const std::string key_name_;
  const KeyPair key_;
  live::wsutil::testing::StreamEndpoint stream_;
  live::wsutil::testing::StreamEndpoint user_stream_;
  live::testing::RequestBook<Seen> book_;
  mutable std::mutex mu_;  // guards everything below
  bool auto_confirm_ = true;
  std::set<std::string> refused_;
  HostState hosts_[2];  // market, user
  int via_port_ = 0;    // 0: none
  std::unique_ptr<webserver::Server> http_;
  std::unique_ptr<webserver::Server> user_http_;  // the user stream's host
  // Kept apart from the servers: a handler still running while a server
  // is taken down may ask for them.
  int http_port_ = 0;
  int user_port_ = 0;
};

// A configuration with the server's key, pointed at the server's REST and
// both its stream hosts.
Config ConfigFor(const Server& server);

}  // namespace qv::coinbase::testing

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_TEST_SERVER_H_
