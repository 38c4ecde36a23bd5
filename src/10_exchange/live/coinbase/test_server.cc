#include "10_exchange/live/coinbase/test_server.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "10_exchange/live/coinbase/token.h"

namespace qv::coinbase::testing {

namespace {

constexpr std::string_view kBase = "/api/v3/brokerage";

// The channels each of Coinbase's stream hosts serves.
bool Serves(Host host, std::string_view channel) {
  if (channel == "heartbeats") return true;
  if (host == Host::kUser) return channel == "user" || channel == "futures_balance_summary";
  return channel == "ticker" || channel == "market_trades";
}

// Base64 of the URL alphabet without padding, decoded on its own (not with
// the connector's code).
bool DecodeURL(std::string_view in, std::string* out) {
  std::string std(in);
  for (char& c : std) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std.size() % 4 != 0) std += '=';
  std::string buf(std.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(std.data()),
                                static_cast<int>(std.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = std.size(); i > 0 && std[i - 1] == '='; --i) --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

bool Verify(std::string_view signing_input, std::string_view raw_sig, const KeyPair& key) {
  if (raw_sig.size() != 64) return false;
  const auto* der = reinterpret_cast<const unsigned char*>(key.public_der.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &der, static_cast<long>(key.public_der.size()));
  if (pub == nullptr) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* raw = reinterpret_cast<const unsigned char*>(raw_sig.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* sig_der = nullptr;
  const int sig_len = i2d_ECDSA_SIG(sig, &sig_der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = sig_len > 0 &&
                  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(md, sig_der, static_cast<std::size_t>(sig_len),
                                   reinterpret_cast<const unsigned char*>(signing_input.data()),
                                   signing_input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(sig_der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pub);
  return ok;
}

Answer Static(const std::string& body) { return Answer{.body = body}; }

std::string BearerToken(const httpserver::Header& h) {
  std::string_view v = h.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (v.substr(0, kBearer.size()) != kBearer) return {};
  return std::string(v.substr(kBearer.size()));
}

// What every token must hold, in the form Coinbase checks today: the key,
// the issuer "cdp", a life of 120 s, a hex nonce, no audience.
std::string CheckCommon(const Token& t, const std::string& key_name) {
  if (!t.error.empty()) return t.error;
  if (!t.signature_ok) return "bad signature";
  const auto& h = t.header;
  const auto& c = t.claims;
  if (h.value("alg", "") != "ES256" || h.value("typ", "") != "JWT") return "bad header";
  if (h.value("kid", "") != key_name || c.value("sub", "") != key_name) return "wrong key";
  const auto nonce = h.find("nonce");
  if (nonce == h.end() || !nonce->is_string() || nonce->get<std::string>().empty() ||
      nonce->get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "bad nonce";
  }
  if (c.value("iss", "") != "cdp") return "wrong issuer";
  if (c.contains("aud")) return "an audience is no longer written";
  if (!c.contains("nbf") || !c.contains("exp") || !c["nbf"].is_number_integer() ||
      !c["exp"].is_number_integer()) {
    return "no lifetime";
  }
  const int64_t nbf = c["nbf"].get<int64_t>();
  if (c["exp"].get<int64_t>() - nbf != 120) return "lifetime is not 120 s";
  const int64_t now = Now().Unix();
  if (nbf > now + 5 || nbf < now - 60) return "token not valid now";
  return {};
}

}  // namespace

std::string MarketID(std::string_view channel, std::string_view id) {
  constexpr std::string_view kUSDC = "-USDC";
  if ((channel != "ticker" && channel != "market_trades") || id.size() <= kUSDC.size() ||
      id.substr(id.size() - kUSDC.size()) != kUSDC) {
    return std::string(id);
  }
  return std::string(id.substr(0, id.size() - 1));
}

KeyPair NewKeyPair(bool pkcs8, const char* curve) {
  EVP_PKEY* pkey = EVP_EC_gen(curve);
  if (pkey == nullptr) std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  KeyPair k;
  k.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey, &der);
  k.public_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  k.secret = Base64(k.pem);
  return k;
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Damaged(const std::string& pem) {
  const std::string begin = "-----BEGIN EC PRIVATE KEY-----\n";
  const std::string end = "-----END EC PRIVATE KEY-----";
  const std::size_t from = pem.find(begin) + begin.size();
  std::string body;
  for (char c : pem.substr(from, pem.find(end) - from)) {
    if (c != '\n') body += c;
  }
  std::string der = *coinbase::Base64Decode(body);
  der[10] = static_cast<char>(der[10] ^ 0x5a);  // SEQUENCE, INTEGER 1, OCTET STRING: the scalar
  body = Base64(der);
  std::string out = begin;
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + end + "\n";
}

Token ParseToken(std::string_view token, const KeyPair& key) {
  Token t;
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    t.error = "not a compact token";
    return t;
  }
  std::string header, claims, sig;
  if (!DecodeURL(token.substr(0, a), &header) ||
      !DecodeURL(token.substr(a + 1, b - a - 1), &claims) ||
      !DecodeURL(token.substr(b + 1), &sig)) {
    t.error = "bad encoding";
    return t;
  }
  t.header = nlohmann::json::parse(header, nullptr, false);
  t.claims = nlohmann::json::parse(claims, nullptr, false);
  if (!t.header.is_object() || !t.claims.is_object()) {
    t.error = "bad JSON";
    return t;
  }
  t.signature_ok = Verify(token.substr(0, b), sig, key);
  return t;
}

nlohmann::json DefaultProducts() {
  auto product = [](std::string id, std::string base, std::string quote, std::string step,
                    std::string min, std::string max, std::string price_step, std::string price) {
    return nlohmann::json{{"product_id", id},
                          {"base_currency_id", base},
                          {"quote_currency_id", quote},
                          {"base_increment", step},
                          {"base_min_size", min},
                          {"base_max_size", max},
                          {"price_increment", price_step},
                          {"price", price},
                          {"price_percentage_change_24h", "10"},
                          {"volume_24h", "1234.5"},
                          {"is_disabled", false},
                          {"cancel_only", false},
                          {"post_only", false},
                          {"trading_disabled", false},
                          {"view_only", false},
                          {"status", "online"},
                          {"alias_to", nlohmann::json::array()},
                          {"product_type", "SPOT"}};
  };
  nlohmann::json list = nlohmann::json::array();
  list.push_back(
      product("BTC-USDC", "BTC", "USDC", "0.00000001", "0.00000001", "3400", "0.01", "110"));
  list.push_back(product("ETH-USDC", "ETH", "USDC", "0.001", "0.001", "0", "0.01", "3000"));
  list.push_back(product("SOL-USDC", "SOL", "USDC", "0", "0", "0", "0", "150"));
  list.push_back(product("BTC-TUSD", "BTC", "TUSD", "0.00000001", "0", "0", "0.01", "111"));
  auto skipped = [&](std::string id, const char* member, nlohmann::json value) {
    nlohmann::json p = product(id, id.substr(0, id.find('-')), id.substr(id.find('-') + 1), "1",
                               "1", "10", "1", "1");
    p[member] = std::move(value);
    list.push_back(std::move(p));
  };
  skipped("AAA-USDC", "is_disabled", true);
  skipped("BBB-USDC", "status", "offline");
  skipped("CCC-USDC", "cancel_only", true);
  skipped("DDD-USDC", "post_only", true);
  skipped("EEE-USDC", "trading_disabled", true);
  skipped("FFF-USDC", "view_only", true);
  skipped("BTC-USD", "alias_to", nlohmann::json::array({"BTC-USDC"}));
  // As Coinbase lists a delisted product today: no numbers at all.
  nlohmann::json gone = product("GGG-USDC", "GGG", "USDC", "", "", "", "", "");
  gone["price_percentage_change_24h"] = "";
  gone["volume_24h"] = "";
  gone["status"] = "delisted";
  gone["trading_disabled"] = true;
  list.push_back(std::move(gone));
  return nlohmann::json{{"products", list}, {"num_products", list.size()}};
}

Server::Server(std::string key_name, KeyPair key)
    : key_name_(std::move(key_name)), key_(std::move(key)) {
  book_.Set("GET /products",
            [body = DefaultProducts().dump()](const Seen&) { return Static(body); });
  stream_.SetScript([this](const live::wsutil::testing::Received& in) {
    return OnStreamMessage(Host::kMarket, in);
  });
  user_stream_.SetScript([this](const live::wsutil::testing::Received& in) {
    return OnStreamMessage(Host::kUser, in);
  });
  http_ = live::testing::ListenLoopback(
      "coinbase stand-in", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
        if (r.path.substr(0, kBase.size()) == kBase) {
          ServeREST(w, r);
        } else if (r.path == "/") {
          stream_.ServeHTTP(w, r);
        } else {
          w.WriteHeader(404);
        }
      });
  user_http_ =
      live::testing::ListenLoopback("coinbase user stream stand-in",
                                    [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                      if (r.path == "/") {
                                        user_stream_.ServeHTTP(w, r);
                                      } else {
                                        w.WriteHeader(404);
                                      }
                                    });
  http_port_ = http_->Port();
  user_port_ = user_http_->Port();
}

Server::~Server() {
  // Their connections run on the HTTP servers' I/O threads.
  stream_.Close();
  user_stream_.Close();
  user_http_.reset();
  http_.reset();
}

std::string Server::RESTURL() const { return "http://" + HostAndPath(); }

std::string Server::StreamURL() const { return "ws://127.0.0.1:" + std::to_string(http_port_); }

std::string Server::UserStreamURL() const { return "ws://127.0.0.1:" + std::to_string(user_port_); }

std::string Server::HostAndPath() const {
  return "127.0.0.1:" + std::to_string(http_port_) + std::string(kBase);
}

void Server::Answer(const std::string& route, testing::Answer a) {
  Respond(route, [a = std::move(a)](const Seen&) { return a; });
}

void Server::ReachedVia(int port) {
  std::lock_guard lock(mu_);
  via_port_ = port;
}

void Server::Respond(const std::string& route, Responder r) { book_.Set(route, std::move(r)); }

std::vector<Seen> Server::Requests() const { return book_.Requests(); }

std::vector<Seen> Server::Requests(const std::string& route) const { return book_.Requests(route); }

void Server::Clear() { book_.Clear(); }

std::string Server::CheckREST(const Seen& s) const {
  std::string why = CheckCommon(s.token, key_name_);
  if (!why.empty()) return why;
  std::string host = HostAndPath();
  {
    std::lock_guard lock(mu_);
    if (via_port_ != 0) host = "127.0.0.1:" + std::to_string(via_port_) + std::string(kBase);
  }
  if (s.token.claims.value("uri", "") != s.method + " " + host + s.path) {
    return "wrong uri";
  }
  return {};
}

std::string Server::CheckStream(const nlohmann::json& msg) const {
  const auto jwt = msg.find("jwt");
  if (jwt == msg.end() || !jwt->is_string()) return "no token";
  Token t = ParseToken(jwt->get<std::string>(), key_);
  std::string why = CheckCommon(t, key_name_);
  if (!why.empty()) return why;
  if (t.claims.contains("uri")) return "a stream token names no uri";
  return {};
}

void Server::ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Seen seen{r.method, r.path.substr(kBase.size()), r.raw_query, r.body, r.header, {}, {}};
  seen.token = ParseToken(BearerToken(r.header), key_);
  seen.refused = CheckREST(seen);
  Responder respond = book_.Record(seen);
  if (!seen.refused.empty()) {
    w.WriteHeader(401);
    w.Write(nlohmann::json{{"error", "UNAUTHENTICATED"}, {"message", seen.refused}}.dump());
    return;
  }
  testing::Answer a =
      respond
          ? respond(seen)
          : testing::Answer{.status = 404, .body = R"({"error":"NOT_FOUND","message":"no route"})"};
  live::testing::WriteAnswer(w, r, a);
}

void Server::SetRefused(const std::string& channel, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    refused_.insert(channel);
  } else {
    refused_.erase(channel);
  }
}

void Server::SetAutoConfirm(bool on) {
  std::lock_guard lock(mu_);
  auto_confirm_ = on;
}

std::map<std::string, std::set<std::string>> Server::Subscriptions(Host host) const {
  std::lock_guard lock(mu_);
  return State(host).subs;
}

std::vector<std::pair<nlohmann::json, std::string>> Server::SubscriptionMessages(Host host) const {
  std::lock_guard lock(mu_);
  return State(host).sub_msgs;
}

std::string Server::SubscriptionsText(HostState& h) {
  nlohmann::json lists = nlohmann::json::object();
  for (const auto& [channel, ids] : h.subs) {
    if (ids.empty()) continue;
    nlohmann::json& list = lists[channel] = nlohmann::json::array();
    for (const std::string& id : ids) list.push_back(MarketID(channel, id));
  }
  return nlohmann::json{{"channel", "subscriptions"},
                        {"client_id", ""},
                        {"timestamp", Now().FormatRFC3339()},
                        {"sequence_num", h.next_seq++},
                        {"events", nlohmann::json::array({{{"subscriptions", lists}}})}}
      .dump();
}

live::wsutil::testing::Replies Server::OnStreamMessage(Host host,
                                                       const live::wsutil::testing::Received& in) {
  const std::string why = CheckStream(in.msg);
  std::lock_guard lock(mu_);
  HostState& h = State(host);
  if (in.conn != h.conn) {
    // A new connection holds nothing and numbers from 0.
    h.conn = in.conn;
    h.subs.clear();
    h.next_seq = 0;
  }
  h.sub_msgs.emplace_back(in.msg, why);
  if (!why.empty()) {
    return {nlohmann::json{{"type", "error"}, {"message", "authentication failure"}}.dump()};
  }
  const std::string type = in.msg.value("type", "");
  const std::string channel = in.msg.value("channel", "");
  if (type == "subscribe" && refused_.contains(channel)) {
    return {nlohmann::json{{"type", "error"}, {"message", "authentication failure"}}.dump()};
  }
  std::vector<std::string> ids;
  if (auto p = in.msg.find("product_ids"); p != in.msg.end() && p->is_array()) {
    for (const auto& id : *p) ids.push_back(id.get<std::string>());
  }
  if (ids.empty()) ids.push_back(channel);  // a channel without products
  if (Serves(host, channel)) {
    auto& held = h.subs[channel];
    for (const std::string& id : ids) {
      if (type == "subscribe") {
        held.insert(id);
      } else if (type == "unsubscribe") {
        held.erase(id);
      }
    }
  }
  if (!auto_confirm_) return {};
  live::wsutil::testing::Replies out = {SubscriptionsText(h)};
  if (type == "subscribe" && channel == "market_trades" && Serves(host, channel)) {
    // As Coinbase does: the recent trades of the products just subscribed.
    nlohmann::json trades = nlohmann::json::array();
    for (const std::string& id : ids) {
      trades.push_back({{"trade_id", "0"},
                        {"product_id", MarketID(channel, id)},
                        {"price", "99"},
                        {"size", "0.25"},
                        {"side", "BUY"},
                        {"time", "2024-02-19T11:40:00Z"}});
    }
    out.push_back(nlohmann::json{
        {"channel", "market_trades"},
        {"client_id", ""},
        {"timestamp", Now().FormatRFC3339()},
        {"sequence_num", h.next_seq++},
        {"events", nlohmann::json::array({{{"type", "snapshot"}, {"trades", trades}}})}}
                      .dump());
  }
  return out;
}

void Server::PushEvent(const std::string& channel, const nlohmann::json& event) {
  PushEvent(Serves(Host::kMarket, channel) ? Host::kMarket : Host::kUser, channel, event);
}

void Server::PushEvent(Host host, const std::string& channel, const nlohmann::json& event) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = nlohmann::json{{"channel", channel},
                          {"client_id", ""},
                          {"timestamp", Now().FormatRFC3339()},
                          {"sequence_num", State(host).next_seq++},
                          {"events", nlohmann::json::array({event})}}
               .dump();
  }
  Stream(host).Push(text);
}

void Server::PushRaw(const std::string& text, Host host) { Stream(host).Push(text); }

uint64_t Server::NextSeq(Host host) const {
  std::lock_guard lock(mu_);
  return State(host).next_seq;
}

void Server::SetNextSeq(uint64_t n, Host host) {
  std::lock_guard lock(mu_);
  State(host).next_seq = n;
}

Config ConfigFor(const Server& server) {
  Config c;
  c.Key = server.key_name();
  c.Secret = server.key().secret;
  c.RESTURL = server.RESTURL();
  c.StreamURL = server.StreamURL();
  c.UserStreamURL = server.UserStreamURL();
  return c;
}

}  // namespace qv::coinbase::testing
