/*
 * Imitates Binance's REST, market-stream and WebSocket API endpoints on one loopback port, so
 * client code can run against it. A REST request passes the key, signature and timestamp checks,
 * is recorded in book_, and is then answered by the responder set for its route, or with a 404.
 * WebSocket messages go through two scripts: one confirms market requests and counts their rate,
 * the other checks signed account subscriptions. The built-in routes, the signature checks and the
 * account events share one adjustable clock, while mu_ guards the message times, overrun flags and
 * subscription counter.
 */
#include "10_exchange/live/binance/test_server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "09_beast/webserver/router.h"
#include "10_exchange/live/binance/signature.h"

namespace qv::binance::testing {

namespace {

constexpr std::string_view kBase = "/api/v3";
constexpr std::string_view kStreamPath = "/ws";
constexpr std::string_view kAPIPath = "/ws-api/v3";
// Binance cuts a stream connection sent more than this many messages a second.
constexpr std::size_t kMessagesPerSecond = 5;

// Builds the REST error body, such as {"code":-1121,"msg":"Invalid symbol."}. The message is
// pasted in unescaped, so it must hold no double quotes or backslashes.
testing::Answer Refuse(int status, int code, std::string_view msg) {
  return {.status = status, .body = fmt::format(R"({{"code":{},"msg":"{}"}})", code, msg)};
}

// permissions: the members "permissions" and "permissionSets" as Binance
// writes them.
std::string SymbolEntry(std::string_view symbol, std::string_view base, std::string_view quote,
                        std::string_view order_types, std::string_view permissions, bool spot,
                        std::string_view filters) {
  // Order types, filters and permissions are pasted in as ready JSON fragments without outer
  // brackets or braces. The doubled braces are fmt escapes for single ones. Filters come before
  // permissions in the output, the reverse of the parameter order.
  return fmt::format(
      R"({{"symbol":"{}","status":"TRADING","baseAsset":"{}","baseAssetPrecision":8,)"
      R"("quoteAsset":"{}","quotePrecision":8,"quoteAssetPrecision":8,"orderTypes":[{}],)"
      R"("icebergAllowed":true,"isSpotTradingAllowed":{},"isMarginTradingAllowed":true,)"
      R"("filters":[{}],{}}})",
      symbol, base, quote, order_types, spot ? "true" : "false", filters, permissions);
}

// Each symbol covers a different case for a reader of the listing: BTCUSDT grants spot through
// sets, ETHUSDT through the older list, BNBBTC offers fewer order types, XRPUSDT needs more than
// SPOT, and LTCBTC has spot trading switched off. An account holding only SPOT satisfies both
// BTCUSDT sets, but fails the first XRPUSDT set, which wants MARGIN or TRD_GRP_004.
std::string ExchangeInfo() {
  constexpr std::string_view kTypes = R"("LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS_LIMIT")";
  // Today: the permissions are empty and the sets grant (an account needs
  // one permission of every set); before: the list.
  constexpr std::string_view kSpotSets =
      R"("permissions":[],"permissionSets":[["SPOT","MARGIN","TRD_GRP_004"],)"
      R"(["SPOT","TRD_GRP_005"]])";
  constexpr std::string_view kSpot = R"("permissions":["SPOT","MARGIN"])";
  const std::string btc =
      R"({"filterType":"PRICE_FILTER","minPrice":"0.01000000","maxPrice":"1000000.00000000",)"
      R"("tickSize":"0.01000000"},{"filterType":"LOT_SIZE","minQty":"0.00001000",)"
      R"("maxQty":"9000.00000000","stepSize":"0.00001000"},{"filterType":"ICEBERG_PARTS",)"
      R"("limit":10},{"filterType":"NOTIONAL","minNotional":"5.00000000",)"
      R"("applyMinToMarket":true,"maxNotional":"9000000.00000000","applyMaxToMarket":false,)"
      R"("avgPriceMins":5})";
  // Has no ICEBERG_PARTS or NOTIONAL filter, unlike the BTCUSDT set, so readers also meet symbols
  // where those limits are absent.
  const std::string eth =
      R"({"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"100000","tickSize":"0.01"},)"
      R"({"filterType":"LOT_SIZE","minQty":"0.0001","maxQty":"100000","stepSize":"0.0001"})";
  return fmt::format(
      R"({{"timezone":"UTC","serverTime":1565246363776,"rateLimits":[],"exchangeFilters":[],)"
      R"("symbols":[{},{},{},{},{}]}})",
      SymbolEntry("BTCUSDT", "BTC", "USDT", kTypes, kSpotSets, true, btc),
      SymbolEntry("ETHUSDT", "ETH", "USDT", kTypes, kSpot, true, eth),
      SymbolEntry("BNBBTC", "BNB", "BTC", R"("LIMIT","MARKET")", kSpotSets, true, eth),
      SymbolEntry("XRPUSDT", "XRP", "USDT", kTypes,
                  R"("permissions":[],"permissionSets":[["MARGIN","TRD_GRP_004"],["SPOT"]])", true,
                  eth),
      SymbolEntry("LTCBTC", "LTC", "BTC", kTypes, kSpotSets, false, eth));
}

// Derives the quotes from the last price: 100 gives a bid of 99 and an ask of 101, with the
// average, open, high and low all at 100.
std::string Ticker(std::string_view symbol, int last) {
  return fmt::format(
      R"({{"symbol":"{}","priceChange":"-1.5","priceChangePercent":"-0.75",)"
      R"("weightedAvgPrice":"{}","prevClosePrice":"{}","lastPrice":"{}","lastQty":"1",)"
      R"("bidPrice":"{}","bidQty":"2","askPrice":"{}","askQty":"3","openPrice":"{}",)"
      R"("highPrice":"{}","lowPrice":"{}","volume":"1234.5","quoteVolume":"99",)"
      R"("openTime":1499783499040,"closeTime":1499869899040,"firstId":28385,)"
      R"("lastId":28460,"count":76}})",
      symbol, last, last, last, last - 1, last + 1, last, last, last);
}

// The 24-hour tickers the stand-in knows, by Binance symbol.
const std::map<std::string, int, std::less<>>& KnownTickers() {
  // The keys differ on purpose-neutral terms from ExchangeInfo: DOGEUSDT has a ticker but no
  // listing there, while XRPUSDT and LTCBTC are listed without a ticker.
  static const std::map<std::string, int, std::less<>> kKnown{
      {"BTCUSDT", 100}, {"ETHUSDT", 30}, {"BNBBTC", 7}, {"DOGEUSDT", 2}};
  return kKnown;
}

// Without a symbol parameter the answer is an array of all known tickers in map order, starting
// with BNBBTC; with one it is a single object. If the parameter is repeated, the first value
// decides.
testing::Answer TickerAnswer(const Seen& s) {
  httpserver::Values params = s.Params();
  auto it = params.find("symbol");
  if (it == params.end()) {
    std::string list = "[";
    for (const auto& [symbol, last] : KnownTickers()) {
      if (list.size() > 1) list += ",";
      list += Ticker(symbol, last);
    }
    return {.body = list + "]"};
  }
  auto known = KnownTickers().find(it->second.front());
  if (known == KnownTickers().end()) return Refuse(400, -1121, "Invalid symbol.");
  return {.body = Ticker(known->first, known->second)};
}

// Expects the path with the /api/v3 prefix already removed and compares it exactly. The HTTP
// method plays no part, so placing, querying and cancelling an order all need a signature.
bool IsSigned(std::string_view path) {
  return path == "/account" || path == "/openOrders" || path == "/order";
}

// Market streams Binance no longer serves.
const std::set<std::string> kRetiredStreams = {"!ticker@arr"};

}  // namespace

httpserver::Values Seen::Params() const {
  httpserver::Values out;
  (void)httpserver::ParseQueryString(query, out);
  return out;
}

// Echoes the request's id with whatever JSON type it had. ordered_json keeps result ahead of id,
// where plain json would sort id first.
std::string Confirm(const nlohmann::json& id) {
  nlohmann::ordered_json j;
  j["result"] = nullptr;
  j["id"] = id;
  return j.dump();
}

Server::Server(std::string key, std::string secret)
    : key_(std::move(key)), secret_(std::move(secret)) {
  book_.Set("GET /exchangeInfo",
            [](const Seen&) { return testing::Answer{.body = ExchangeInfo()}; });
  book_.Set("GET /ticker/24hr", &TickerAnswer);
  book_.Set("GET /time", [this](const Seen&) {
    return testing::Answer{.body = fmt::format(R"({{"serverTime":{}}})", ClockMilli())};
  });

  // The message is counted before it is inspected, so malformed ones and those without an id use
  // up the rate allowance too, though they get no reply.
  stream_.SetScript([this](const live::wsutil::testing::Received& in) {
    CountMarket(in);
    auto id = in.msg.is_object() ? in.msg.find("id") : in.msg.end();
    if (!in.msg.is_object() || id == in.msg.end()) return live::wsutil::testing::Replies{};
    // A request naming a stream Binance retired is refused as a whole.
    const auto params = in.msg.find("params");
    if (in.msg.value("method", "") == "SUBSCRIBE" && params != in.msg.end() && params->is_array()) {
      for (const auto& p : *params) {
        if (p.is_string() && kRetiredStreams.contains(p.get<std::string>())) {
          return live::wsutil::testing::Replies{nlohmann::json{
              {"error",
               {{"code", 2}, {"msg", "Invalid request: unknown stream " + p.get<std::string>()}}},
              {"id", *id}}.dump()};
        }
      }
    }
    return live::wsutil::testing::Replies{Confirm(*id)};
  });
  api_.SetScript([this](const live::wsutil::testing::Received& in) { return AnswerAPI(in); });
  auto router = std::make_shared<webserver::Router>();
  router->Handle(
      "", std::string(kBase) + "/*",
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeREST(w, r); });
  router->Get(std::string(kStreamPath), stream_.Handler());
  router->Get(std::string(kAPIPath), api_.Handler());
  // The lambda's copy of the shared pointer keeps the router alive for as long as the HTTP server
  // holds this handler.
  http_ = live::testing::ListenLoopback(
      "binance stand-in",
      [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->ServeHTTP(w, r); });
}

Server::~Server() {
  stream_.Close();  // its connections run on the HTTP server's I/O threads
  api_.Close();
  http_.reset();
}

std::string Server::RESTURL() const {
  return "http://127.0.0.1:" + std::to_string(http_->Port()) + std::string(kBase);
}

std::string Server::StreamURL() const {
  return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/ws";
}

std::string Server::APIStreamURL() const {
  return "ws://127.0.0.1:" + std::to_string(http_->Port()) + std::string(kAPIPath);
}

ProduceOptions Server::Options() const {
  ProduceOptions o;
  o.RESTURL = RESTURL();
  o.StreamURL = StreamURL();
  o.APIStreamURL = APIStreamURL();
  return o;
}

// Returns the same answer on every request to the route. On signed paths Refusal still runs first,
// so a canned account answer needs a valid signature.
void Server::Answer(const std::string& route, testing::Answer a) {
  Handle(route, [a = std::move(a)](const Seen&) { return a; });
}

void Server::Handle(const std::string& route, Responder r) { book_.Set(route, std::move(r)); }

std::vector<Seen> Server::Requests() const { return book_.Requests(); }

std::vector<Seen> Server::Requests(const std::string& route) const { return book_.Requests(route); }

// Overrun flags and the subscription counter are left as they are.
void Server::Clear() { book_.Clear(); }

int Server::Overruns() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [conn, over] : overrun_) n += over ? 1 : 0;
  return n;
}

void Server::SetClockOffset(Duration offset) {
  offset_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(offset).count());
}

// Both GET /time and TimestampFault read this clock, so a client that syncs to it passes even with
// an offset set. With an offset of +10 s, an unsynced timestamp looks 10000 ms old and fails the
// default 5000 ms window.
int64_t Server::ClockMilli() const { return Now().UnixMilli() + offset_ms_.load(); }

int Server::Subscriptions() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(subscriptions_);
}

void Server::PushAccount(const std::string& event) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = subscriptions_;
  }
  // Ids start at 1, so 0 means nobody has subscribed yet and the event is dropped. Otherwise it
  // carries the newest id, and event must itself be valid JSON.
  if (id == 0) return;
  api_.Push(fmt::format(R"({{"subscriptionId":{},"event":{}}})", id, event));
}

void Server::CountMarket(const live::wsutil::testing::Received& in) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::vector<SteadyTime>& times = market_times_[in.conn];
  times.push_back(now);
  // Keeps a sliding one-second window per connection. The sixth message inside it sets the flag,
  // which stays set after the rate drops.
  std::erase_if(times, [&](SteadyTime t) { return now - t >= std::chrono::seconds(1); });
  if (times.size() > kMessagesPerSecond) overrun_[in.conn] = true;
}

// Returns an empty string when the time is acceptable. With the clock at 10000 and the default
// window, stamps from 5000 to 11000 pass, while 4999 and 11001 are refused.
std::string Server::TimestampFault(std::string_view timestamp, std::string_view window) const {
  int64_t stamp = 0, recv = 5000;
  try {
    stamp = std::stoll(std::string(timestamp));
    if (!window.empty()) recv = std::stoll(std::string(window));
  } catch (const std::exception&) {
    return "Illegal characters found in parameter 'timestamp'.";
  }
  const int64_t now = ClockMilli();
  if (stamp > now + 1000)
    return "Timestamp for this request was 1000ms ahead of the server's time.";
  if (now - stamp > recv) return "Timestamp for this request is outside of the recvWindow.";
  return "";
}

live::wsutil::testing::Replies Server::AnswerAPI(const live::wsutil::testing::Received& in) {
  const nlohmann::json& m = in.msg;
  if (!m.is_object() || !m.contains("id")) return {};
  auto answer = [&](int status, int code, std::string_view msg) {
    nlohmann::ordered_json j;
    j["id"] = m["id"];
    j["status"] = status;
    j["error"] = {{"code", code}, {"msg", msg}};
    return live::wsutil::testing::Replies{j.dump()};
  };
  if (m.value("method", "") != "userDataStream.subscribe.signature") {
    return answer(400, -1020, "Unsupported operation.");
  }
  const nlohmann::json params = m.value("params", nlohmann::json::object());
  std::map<std::string, std::string, std::less<>> texts;
  for (const auto& [name, value] : params.items()) {
    // Strings are taken without their quotes and numbers as their JSON text, so the signature is
    // checked over plain values.
    texts[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  if (texts["apiKey"] != key_) return answer(401, -2015, "Invalid API-key, IP, or permissions.");
  // Tested with contains because operator[] would insert an empty entry and make the parameter
  // look sent.
  if (!texts.contains("timestamp")) {
    return answer(400, -1102, "Mandatory parameter 'timestamp' was not sent.");
  }
  if (texts["signature"] != Signature(secret_, SignedPayload(texts))) {
    return answer(400, -1022, "Signature for this request is not valid.");
  }
  const std::string window = texts.contains("recvWindow") ? texts["recvWindow"] : "";
  if (std::string fault = TimestampFault(texts["timestamp"], window); !fault.empty()) {
    return answer(400, -1021, fault);
  }
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++subscriptions_;
  }
  nlohmann::ordered_json j;
  j["id"] = m["id"];
  j["status"] = 200;
  j["result"] = {{"subscriptionId", id}};
  return live::wsutil::testing::Replies{j.dump()};
}

// Returns nothing when the request may proceed. An empty key_ turns off the key check but not the
// signature check.
std::optional<testing::Answer> Server::Refusal(const Seen& s) const {
  if (IsSigned(s.path) && !key_.empty() && s.header.Get("X-MBX-APIKEY") != key_) {
    return Refuse(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  if (!IsSigned(s.path)) return std::nullopt;
  constexpr std::string_view kSig = "&signature=";
  // The signature must come last, since it covers the exact query text before it: in
  // symbol=A&timestamp=1&signature=S, S signs symbol=A&timestamp=1.
  const std::size_t at = s.query.rfind(kSig);
  const bool ok = at != std::string::npos &&
                  s.query.substr(0, at).find("timestamp=") != std::string::npos &&
                  s.query.substr(at + kSig.size()) == Signature(secret_, s.query.substr(0, at));
  if (!ok) return Refuse(400, -1022, "Signature for this request is not valid.");
  httpserver::Values params = s.Params();
  auto window = params.find("recvWindow");
  std::string fault =
      TimestampFault(params["timestamp"].at(0), window == params.end() ? "" : window->second.at(0));
  if (!fault.empty()) return Refuse(400, -1021, fault);
  return std::nullopt;
}

void Server::ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Seen seen{r.method, r.path.substr(kBase.size()), r.raw_query, r.header, false};
  std::optional<testing::Answer> refused = Refusal(seen);
  seen.signed_ok = IsSigned(seen.path) && !refused;
  // Refused requests are recorded as well, with signed_ok false, which is also its value on
  // unsigned paths.
  Responder responder = book_.Record(seen);
  testing::Answer a = refused ? *refused
                      : responder
                          ? responder(seen)
                          : testing::Answer{.status = 404, .body = "<html>not found</html>"};
  live::testing::WriteAnswer(w, r, a);
}

}  // namespace qv::binance::testing
