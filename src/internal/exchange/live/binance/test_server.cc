/*
 * Imitates the exchange's REST and stream sides on loopback, with answers drawn from fixed data,
 * scripted routes and a small shared state. ServeREST judges a request's credentials, records it
 * with the verdict, and then writes the refusal or the route's answer. Listen keys tie the two
 * sides together: ListenKeyAnswer issues them, ExpireListenKey ends the current one, and the
 * stream's handshake check compares against the last one issued, all under mu_. The constructor
 * installs the default routes before it starts listening, and the destructor closes the stream
 * before the HTTP server that carries it.
 */
#include "internal/exchange/live/binance/test_server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/webserver/router.h"
#include "internal/exchange/live/binance/signature.h"

namespace qv::binance::testing {

namespace {

constexpr std::string_view kBase = "/api/v3";
constexpr std::string_view kStreamBase = "/ws/";

testing::Answer Refuse(int status, int code, std::string_view msg) {
  // msg is inserted unescaped, so it must hold no quotes or backslashes. The doubled braces are
  // fmt's way to write single ones.
  return {.status = status, .body = fmt::format(R"({{"code":{},"msg":"{}"}})", code, msg)};
}

std::string SymbolEntry(std::string_view symbol, std::string_view base, std::string_view quote,
                        std::string_view order_types, std::string_view permissions, bool spot,
                        std::string_view filters) {
  // order_types, permissions and filters are pasted between brackets as they are, so callers pass
  // ready JSON list items with their own quotes and commas.
  return fmt::format(
      R"({{"symbol":"{}","status":"TRADING","baseAsset":"{}","baseAssetPrecision":8,)"
      R"("quoteAsset":"{}","quotePrecision":8,"quoteAssetPrecision":8,"orderTypes":[{}],)"
      R"("icebergAllowed":true,"isSpotTradingAllowed":{},"isMarginTradingAllowed":true,)"
      R"("filters":[{}],"permissions":[{}]}})",
      symbol, base, quote, order_types, spot ? "true" : "false", filters, permissions);
}

std::string ExchangeInfo() {
  constexpr std::string_view kTypes = R"("LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS_LIMIT")";
  constexpr std::string_view kSpot = R"("SPOT","MARGIN")";
  const std::string btc =
      R"({"filterType":"PRICE_FILTER","minPrice":"0.01000000","maxPrice":"1000000.00000000",)"
      R"("tickSize":"0.01000000"},{"filterType":"LOT_SIZE","minQty":"0.00001000",)"
      R"("maxQty":"9000.00000000","stepSize":"0.00001000"},{"filterType":"ICEBERG_PARTS",)"
      R"("limit":10},{"filterType":"MIN_NOTIONAL","minNotional":"5.00000000",)"
      R"("applyToMarket":true,"avgPriceMins":5})";
  // Has neither the ICEBERG_PARTS nor the MIN_NOTIONAL filter of btc, so a reader of these entries
  // has to cope with their absence.
  const std::string eth =
      R"({"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"100000","tickSize":"0.01"},)"
      R"({"filterType":"LOT_SIZE","minQty":"0.0001","maxQty":"100000","stepSize":"0.0001"})";
  // The last three entries each break one condition: BNBBTC offers only LIMIT and MARKET orders,
  // XRPUSDT lacks the "SPOT" permission, and LTCBTC has spot trading switched off.
  return fmt::format(
      R"({{"timezone":"UTC","serverTime":1565246363776,"rateLimits":[],"exchangeFilters":[],)"
      R"("symbols":[{},{},{},{},{}]}})",
      SymbolEntry("BTCUSDT", "BTC", "USDT", kTypes, kSpot, true, btc),
      SymbolEntry("ETHUSDT", "ETH", "USDT", kTypes, kSpot, true, eth),
      SymbolEntry("BNBBTC", "BNB", "BTC", R"("LIMIT","MARKET")", kSpot, true, eth),
      SymbolEntry("XRPUSDT", "XRP", "USDT", kTypes, R"("MARGIN")", true, eth),
      SymbolEntry("LTCBTC", "LTC", "BTC", kTypes, kSpot, false, eth));
}

std::string Ticker(std::string_view symbol, int last) {
  // The arguments fill the placeholders by position. A last of 100 gives a bid of 99, an ask of
  // 101 and 100 for the other prices.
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
  // DOGEUSDT has a ticker but no entry in ExchangeInfo, so the full list holds a symbol the
  // exchange information does not explain.
  static const std::map<std::string, int, std::less<>> kKnown{
      {"BTCUSDT", 100}, {"ETHUSDT", 30}, {"BNBBTC", 7}, {"DOGEUSDT", 2}};
  return kKnown;
}

testing::Answer TickerAnswer(const Seen& s) {
  httpserver::Values params = s.Params();
  auto it = params.find("symbol");
  if (it == params.end()) {
    std::string list = "[";
    // The map is sorted, so the list runs BNBBTC, BTCUSDT, DOGEUSDT, ETHUSDT whatever the order of
    // the initializer.
    for (const auto& [symbol, last] : KnownTickers()) {
      if (list.size() > 1) list += ",";
      list += Ticker(symbol, last);
    }
    return {.body = list + "]"};
  }
  // With a symbol the answer is a bare object, not a list of one. If the parameter is repeated,
  // the first value counts.
  auto known = KnownTickers().find(it->second.front());
  if (known == KnownTickers().end()) return Refuse(400, -1121, "Invalid symbol.");
  return {.body = Ticker(known->first, known->second)};
}

// Decides both which requests need a signature and which can be recorded as signed_ok, so a new
// signed endpoint has to be added here.
bool IsSigned(std::string_view path) {
  return path == "/account" || path == "/openOrders" || path == "/order";
}

}  // namespace

httpserver::Values Seen::Params() const {
  httpserver::Values out;
  (void)httpserver::ParseQueryString(query, out);
  return out;
}

std::string Confirm(const nlohmann::json& id) {
  nlohmann::ordered_json j;
  j["result"] = nullptr;
  j["id"] = id;
  // dump() without indentation writes no spaces, which yields exactly the "result":null text that
  // WsFormatter searches for.
  return j.dump();
}

Server::Server(std::string key, std::string secret)
    : key_(std::move(key)), secret_(std::move(secret)) {
  book_.Set("GET /exchangeInfo",
            [](const Seen&) { return testing::Answer{.body = ExchangeInfo()}; });
  book_.Set("GET /ticker/24hr", &TickerAnswer);
  book_.Set("POST /userDataStream", [this](const Seen& s) { return ListenKeyAnswer(s); });
  book_.Set("PUT /userDataStream", [this](const Seen& s) { return ListenKeyAnswer(s); });

  stream_.SetScript([](const live::wsutil::testing::Received& in) {
    auto id = in.msg.is_object() ? in.msg.find("id") : in.msg.end();
    // A message without an "id" gets an empty list of replies, so the sender hears nothing.
    if (!in.msg.is_object() || id == in.msg.end()) return live::wsutil::testing::Replies{};
    return live::wsutil::testing::Replies{Confirm(*id)};
  });
  stream_.SetCheck([this](const httpserver::Request& r) {
    // The cut drops the 4 characters of "/ws/", so "/ws/abc" gives "abc". The std::min keeps
    // substr from throwing on a shorter path.
    std::string key = r.path.substr(std::min(r.path.size(), kStreamBase.size()));
    std::lock_guard lock(mu_);
    dialled_.push_back(key);
    // Only the newest key can be live; an older one is refused even while key_alive_ is true.
    bool live = key_alive_ && !issued_.empty() && issued_.back() == key;
    return live ? 0 : 400;
  });
  // The handler below holds the router by shared pointer, which keeps it alive after the
  // constructor returns.
  auto router = std::make_shared<webserver::Router>();
  router->Handle(
      "", std::string(kBase) + "/*",
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeREST(w, r); });
  router->Get("/ws/{key}", stream_.Handler());
  // Comes last because requests may arrive as soon as the port listens, and they need the routes
  // and the stream's check in place.
  http_ = live::testing::ListenLoopback(
      "binance stand-in",
      [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->ServeHTTP(w, r); });
}

Server::~Server() {
  stream_.Close();  // its connections run on the HTTP server's I/O threads
  http_.reset();
}

std::string Server::RESTURL() const {
  return "http://127.0.0.1:" + std::to_string(http_->Port()) + std::string(kBase);
}

std::string Server::StreamURL() const {
  // Ends without a slash, as the connector adds "/" and the key itself.
  return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/ws";
}

ProduceOptions Server::Options() const {
  ProduceOptions o;
  o.RESTURL = RESTURL();
  o.StreamURL = StreamURL();
  return o;
}

void Server::Answer(const std::string& route, testing::Answer a) {
  // Inside Server the name Answer means this method, hence testing::Answer for the type. The
  // captured copy is returned for each request, so the answer does not run out.
  Handle(route, [a = std::move(a)](const Seen&) { return a; });
}

// A scripted route does not bypass the credential checks, because ServeREST lets a refusal win
// over the responder.
void Server::Handle(const std::string& route, Responder r) { book_.Set(route, std::move(r)); }

std::vector<Seen> Server::Requests() const { return book_.Requests(); }

std::vector<Seen> Server::Requests(const std::string& route) const { return book_.Requests(route); }

void Server::Clear() { book_.Clear(); }

std::string Server::ListenKey() const {
  std::lock_guard lock(mu_);
  // Also "" after ExpireListenKey, until the next POST issues another key.
  return key_alive_ && !issued_.empty() ? issued_.back() : std::string();
}

std::vector<std::string> Server::IssuedKeys() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::string> Server::DialledKeys() const {
  std::lock_guard lock(mu_);
  return dialled_;
}

void Server::ExpireListenKey() {
  std::lock_guard lock(mu_);
  // The key stays in issued_, so IssuedKeys still lists it.
  key_alive_ = false;
}

std::optional<testing::Answer> Server::Refusal(const Seen& s) const {
  const bool keyed = IsSigned(s.path) || s.path == "/userDataStream";
  // An empty key_ switches the API key check off; the signature is still checked.
  if (keyed && !key_.empty() && s.header.Get("X-MBX-APIKEY") != key_) {
    return Refuse(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  if (!IsSigned(s.path)) return std::nullopt;
  constexpr std::string_view kSig = "&signature=";
  // Takes the last match and treats everything behind it as the signature, so a parameter added
  // after it makes the comparison fail.
  const std::size_t at = s.query.rfind(kSig);
  // The npos test has to come first, since the substr calls rely on at. For
  // "a=1&timestamp=5&signature=X" the expected signature covers "a=1&timestamp=5".
  const bool ok = at != std::string::npos &&
                  s.query.substr(0, at).find("timestamp=") != std::string::npos &&
                  s.query.substr(at + kSig.size()) == Signature(secret_, s.query.substr(0, at));
  if (!ok) return Refuse(400, -1022, "Signature for this request is not valid.");
  return std::nullopt;
}

testing::Answer Server::ListenKeyAnswer(const Seen& s) {
  std::lock_guard lock(mu_);  // ServeREST calls responders without the lock
  const std::string live = key_alive_ && !issued_.empty() ? issued_.back() : std::string();
  if (s.method == "POST") {
    if (live.empty()) {
      // Gives 60 characters, 52 letters and an 8-digit counter: the first key ends in 00000001,
      // the second in 00000002. Each key is therefore distinct.
      issued_.push_back(std::string(52, 'q') + fmt::format("{:08d}", issued_.size() + 1));
      key_alive_ = true;
    }
    return {.body = fmt::format(R"({{"listenKey":"{}"}})", issued_.back())};
  }
  // Only the POST and PUT routes lead here, so this is the PUT. It changes no state, as keys end
  // only through ExpireListenKey.
  httpserver::Values params = s.Params();
  auto it = params.find("listenKey");
  if (live.empty() || it == params.end() || it->second.front() != live) {
    return Refuse(400, -1125, "This listenKey does not exist.");
  }
  return {.body = "{}"};
}

void Server::ServeREST(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The route matches only below "/api/v3", so cutting those 7 characters turns "/api/v3/order"
  // into "/order".
  Seen seen{r.method, r.path.substr(kBase.size()), r.raw_query, r.header, false};
  std::optional<testing::Answer> refused = Refusal(seen);
  seen.signed_ok = IsSigned(seen.path) && !refused;
  // Refused requests are recorded too. Recording comes before the answer is written, so a test
  // that has its reply finds the request in Requests().
  Responder responder = book_.Record(seen);
  // A refusal wins over a scripted answer, and a route without a responder gets a 404 whose body
  // is not JSON.
  testing::Answer a = refused ? *refused
                      : responder
                          ? responder(seen)
                          : testing::Answer{.status = 404, .body = "<html>not found</html>"};
  live::testing::WriteAnswer(w, r, a);
}

}  // namespace qv::binance::testing
