/*
 * Turns the adapter's operations into single signed HTTP requests and decodes the replies into the
 * system's records. Reads go through GetJSON, while placing and cancelling orders call SendReq
 * themselves; both ways end in DoReq, which checks the cool-down, builds and signs the request and
 * maps the reply's status to a result. Init fetches the traits, intervals and symbols that the
 * getters hand out, then sets up the stream when an address is given. Each sync replaces its value
 * only after the reply has been fetched and decoded, so a failed sync leaves the earlier value in
 * place.
 */
#include "10_exchange/live/custom/exchange.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/recover.h"
#include "03_log/timeutil/duration_json.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpclient/sign.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/custom/stream.h"

namespace qv::custom {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

namespace {

// What a list reply holds, each element read by read.
template <class T, class Read>
Result<std::vector<T>> ReadList(const Json& j, Read read) {
  if (!j.is_array()) return Fail(jf::Invalid("list"));
  std::vector<T> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    Result<T> v = read(e);
    // One unreadable element fails the whole list, so that a caller does not take a shortened list
    // for a complete one.
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A member that is not found counts as zero. One that does not parse fails under its own key,
// which tells more than the parser's error would.
Result<Duration> ReadDuration(const Json& j, std::string_view key) {
  const Json* m = jf::Member(j, key);
  if (m == nullptr) return Duration::zero();
  Result<Duration> d = timeutil::DurationFromJSON(*m);
  if (!d) return Fail(jf::Invalid(key));
  return *d;
}

Result<exchutil::Traits> TraitsFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("traits"));
  exchutil::Traits t;
  if (Error err = jf::ReadInt(j, "http_max_candles", &t.MaxCandles)) return Fail(err);
  if (Error err = jf::ReadBool(j, "ws_trades_instead_of_candles", &t.TradesInsteadOfCandles)) {
    return Fail(err);
  }
  // The two arrays pair by index: keys[i] is read into *ttls[i]. A further duration needs an entry
  // at the same place in both and a higher loop bound.
  Duration* ttls[] = {&t.CandleTTL, &t.TickerTTL, &t.PositionTTL, &t.AccountInfoTTL};
  const char* keys[] = {"candle_ttl", "ticker_ttl", "position_ttl", "account_info_ttl"};
  for (int i = 0; i < 4; ++i) {
    Result<Duration> d = ReadDuration(j, keys[i]);
    if (!d) return Fail(d.error());
    *ttls[i] = *d;
  }
  return t;
}

Result<std::string> Text(const Json& j, std::string_view what) {
  // The type is checked first because get<std::string>() throws for any other JSON type.
  if (!j.is_string()) return Fail(jf::Invalid(what));
  return j.get<std::string>();
}

// The reply's "message", when it is an error body that has one.
std::string ErrorMessage(std::string_view body) {
  // A body that is not JSON parses to a discarded value, which is no object, so an HTML page gives
  // an empty message here instead of an exception.
  Json j = jsonutil::Parse<Json>(body);
  if (!j.is_object()) return {};
  auto it = j.find("message");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Keeps the settings and contacts nobody. The two lists start as empty lists, not as null
// pointers, so callers may dereference Symbols() and Intervals() before Init has run.
Exchange::Exchange(const Config& config, const exchutil::ProduceDeps& deps)
    : log_(deps.log.With({{"exchange", kType}})),
      events_(deps.events),
      mc_(deps.metrics),
      http_(deps.http),
      http_url_(config.URL.http),
      ws_url_(config.URL.ws),
      ping_every_(config.stream_ping_every > Duration::zero() ? config.stream_ping_every
                                                              : live::wsutil::kCustomPingEvery),
      pong_within_(config.stream_pong_within > Duration::zero() ? config.stream_pong_within
                                                                : live::wsutil::kCustomPongWithin),
      key_(config.Key),
      secret_(config.Secret),
      cooldown_(deps.clock),
      symbols_(exchutil::EmptySymbolList()),
      intervals_(exchutil::EmptyIntervalList()) {}

// Callers that need the outcome of closing call Close themselves.
Exchange::~Exchange() { (void)Close(); }

// Wraps DoReq so that each of its ways out is measured, including a refusal by the cool-down that
// sends nothing.
Result<std::string> Exchange::SendReq(const Context& ctx, std::string_view method,
                                      std::string_view path, const httpserver::Values* query,
                                      const std::string* body) {
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<std::string> out = DoReq(ctx, method, path, query, body);
  // The path goes in without the query, so symbols and order ids do not turn into metric endpoints
  // of their own.
  live::restutil::ReportRequest(mc_.get(), path, method, start, out ? Error() : out.error());
  return out;
}

Result<std::string> Exchange::DoReq(const Context& ctx, std::string_view method,
                                    std::string_view path, const httpserver::Values* query,
                                    const std::string* body) {
  // Comes before all other work, so that no request goes out while a cool-down lasts.
  if (Error err = cooldown_.Check()) return Fail(err);
  if (!http_) return Fail(NewError("custom: no HTTP client"));
  Result<std::string> url = httpclient::JoinURLPath(http_url_, path);
  if (!url) return Fail(url.error());
  if (query) {
    *url += '?';
    *url += httpserver::EncodeQuery(*query);
  }

  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.stall_timeout = httpclient::kRESTStallTimeout;
  if (body) req.body = *body;
  // Exactly one try whatever the caller's context carries: a signed
  // request, an order above all, must never go out twice.
  req.ctx = httpclient::WithRetryContext(ctx, std::make_shared<httpclient::StopBackOff>());
  // The signature covers the body, so req.body must be in place by now and must not change
  // afterwards, or the server would refuse the request.
  httpclient::AddSignHeaders(req, kSignPrefix, key_, secret_, req.body);
  if (body) req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");

  Result<httpclient::Response> res = http_->Do(std::move(req));
  // Transport failures and replies of 500 and above arrive as errors here, so the status checks
  // below deal with lower statuses.
  if (!res) return Fail(res.error());
  const int status = res->status;
  // Taken out ahead of the general error below, which would keep the status but start no
  // cool-down.
  if (status == 429) return Fail(cooldown_.FromReply(res->header));
  // Any 2xx is a success, so a 201 for a placed order and a 204 without a body both pass.
  if (status >= 200 && status < 300) return std::move(res->body);
  if (status >= 300 && status < 400) {
    // The client follows no redirect, so that the signed headers reach the
    // configured server alone: the address needs fixing.
    return Fail(exchutil::NewHTTPError(
        kType, fmt::format("the server answered with a redirect ({})", status), 400));
  }
  // A body that is no error body (a proxy's page) keeps the status.
  return Fail(exchutil::NewHTTPError(kType, ErrorMessage(res->body), status));
}

// Logs the problem and gives back the error to return. With "candles" and the error "invalid list"
// the text becomes "invalid candles payload: invalid list". Only the text of err is taken over,
// which drops any status it carries.
Error Exchange::Undecodable(std::string_view what, const Error& err) const {
  // A plain error: the server's reply, not the user's input, is at fault.
  Error plain = Errorf("invalid {} payload: {}", what, err.Text());
  logutil::Critical(plain, log_).Msg(fmt::format("invalid {} payload", what));
  return plain;
}

// Failures of the request are passed on as they are; only a reply that is not JSON is reported
// through Undecodable. Whether the document has the right shape is left to the caller, which
// reports a mismatch under the same name.
Result<Json> Exchange::GetJSON(const Context& ctx, std::string_view path,
                               const httpserver::Values* query, std::string_view what) {
  Result<std::string> body = SendReq(ctx, "GET", path, query, nullptr);
  if (!body) return Fail(body.error());
  Json j = jsonutil::Parse<Json>(*body);
  if (j.is_discarded()) return Fail(Undecodable(what, NewError("invalid JSON")));
  return j;
}

Error Exchange::SyncTraits(const Context& ctx) {
  Result<Json> j = GetJSON(ctx, "/traits", nullptr, "traits");
  if (!j) return j.error();
  Result<exchutil::Traits> t = TraitsFromJSON(*j);
  if (!t) return Undecodable("traits", t.error());
  // Held for the assignment alone, so callers of Traits() do not wait for the server.
  std::unique_lock lock(traits_mu_);
  traits_ = *t;
  return Error();
}

Error Exchange::SyncIntervals(const Context& ctx) {
  Result<Json> j = GetJSON(ctx, "/intervals", nullptr, "intervals");
  if (!j) return j.error();
  auto list = ReadList<chartutil::Interval>(*j, [](const Json& e) -> Result<chartutil::Interval> {
    Result<std::string> text = Text(e, "interval");
    if (!text) return Fail(text.error());
    return chartutil::ParseInterval(*text);
  });
  if (!list) return Undecodable("intervals", list.error());
  // The new list is built before the lock is taken and does not change afterwards. A reader that
  // took the previous pointer keeps a valid list while this one takes its place.
  auto snapshot = std::make_shared<const std::vector<chartutil::Interval>>(std::move(*list));
  std::unique_lock lock(intervals_mu_);
  intervals_ = std::move(snapshot);
  return Error();
}

// Works as SyncIntervals does. A reply of ["BTC_USDT", 5] stores nothing and fails with "invalid
// symbols payload: invalid symbol".
Error Exchange::SyncSymbols(const Context& ctx) {
  Result<Json> j = GetJSON(ctx, "/symbols", nullptr, "symbols");
  if (!j) return j.error();
  auto list = ReadList<asset::Symbol>(*j, [](const Json& e) -> Result<asset::Symbol> {
    Result<std::string> text = Text(e, "symbol");
    if (!text) return Fail(text.error());
    return asset::ParseSymbol(*text);
  });
  if (!list) return Undecodable("symbols", list.error());
  auto snapshot = std::make_shared<const std::vector<asset::Symbol>>(std::move(*list));
  std::unique_lock lock(symbols_mu_);
  symbols_ = std::move(snapshot);
  return Error();
}

Error Exchange::Init(const Context& ctx) {
  // One slot for each sync, so the tasks write without a lock. The slots may be read only after
  // Wait has returned.
  Error errs[3];
  {
    supervisor::Supervisor syncs;
    // The tasks use the caller's context and ignore the one the supervisor passes, so the caller's
    // deadline and cancellation reach the requests.
    syncs.Go([&](const Context&) { errs[0] = SyncTraits(ctx); });
    syncs.Go([&](const Context&) { errs[1] = SyncIntervals(ctx); });
    syncs.Go([&](const Context&) { errs[2] = SyncSymbols(ctx); });
    syncs.Wait();
  }
  // The failures are joined in this fixed order, whichever sync ends first; a sync that worked
  // leaves an empty Error, which adds nothing.
  if (Error all = AppendErrors(Error(), {errs[0], errs[1], errs[2]})) return all;
  if (ws_url_.empty()) return Error();
  // The stream comes last because its events are checked against the symbols and intervals that
  // the syncs have just stored.
  return InitWsClient(ctx);
}

exchutil::Traits Exchange::Traits() {
  std::shared_lock lock(traits_mu_);
  // The copy is made before the lock is released, since the return value is built before local
  // variables are destroyed.
  return traits_;
}

exchutil::SymbolList Exchange::Symbols() {
  std::shared_lock lock(symbols_mu_);
  // Copies the shared pointer and not the list, so the cost does not grow with the number of
  // symbols and the caller's snapshot outlives a later sync.
  return symbols_;
}

exchutil::IntervalList Exchange::Intervals() {
  std::shared_lock lock(intervals_mu_);
  return intervals_;
}

Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context& ctx) {
  Result<Json> j = GetJSON(ctx, "/account", nullptr, "account information");
  if (!j) return Fail(j.error());
  Result<exchutil::AccountInfo> info = exchutil::AccountInfoFromJSON(*j);
  // Reports JSON of the wrong shape. A reply that is no JSON was already reported in GetJSON, so
  // neither case is logged twice.
  if (!info) return Fail(Undecodable("account information", info.error()));
  return info;
}

Result<exchutil::Positions> Exchange::Positions(const Context& ctx) {
  Result<Json> j = GetJSON(ctx, "/positions", nullptr, "positions");
  if (!j) return Fail(j.error());
  Result<exchutil::Positions> positions = exchutil::PositionsFromJSON(*j);
  if (!positions) return Fail(Undecodable("positions", positions.error()));
  return positions;
}

Result<std::vector<chartutil::Candle>> Exchange::Candles(const Context& ctx,
                                                         const exchutil::CandleOptions& opts) {
  httpserver::Values query{
      {"interval", {opts.Interval.String()}},
      {"limit", {std::to_string(opts.Limit)}},
      {"symbol", {opts.Symbol.String()}},
  };
  // A zero end time leaves the parameter out. Though added last it goes out first, because the
  // query is encoded in key order.
  if (!opts.EndTime.IsZero()) query["end-time"] = {opts.EndTime.String()};
  Result<Json> j = GetJSON(ctx, "/candles", &query, "candles");
  if (!j) return Fail(j.error());
  auto candles =
      ReadList<chartutil::Candle>(*j, [](const Json& e) { return chartutil::CandleFromJSON(e); });
  if (!candles) return Fail(Undecodable("candles", candles.error()));
  return candles;
}

Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  httpserver::Values query;
  // All symbols share one key, which is repeated in the caller's order:
  // symbols=BTC_USDT&symbols=ETH_USDT.
  auto& list = query["symbols"];
  for (const asset::Symbol& s : symbols) list.push_back(s.String());
  Result<Json> j = GetJSON(ctx, "/tickers", &query, "tickers");
  if (!j) return Fail(j.error());
  Result<exchutil::TickerMap> tickers = exchutil::TickerMapFromJSON(*j);
  if (!tickers) return Fail(Undecodable("tickers", tickers.error()));
  return tickers;
}

Result<std::vector<exchutil::Order>> Exchange::Orders(const Context& ctx,
                                                      const exchutil::OrderOptions& opts) {
  // An unset status also compares unequal to kOpen and is refused, so the dereference below has a
  // value to read.
  if (opts.Status != exchutil::OrderStatus::kOpen) return Fail(exchutil::ErrInvalidOrderStatus);
  httpserver::Values query{
      {"status", {std::string(exchutil::OrderStatusWord(*opts.Status))}},
      {"symbol", {opts.Symbol.String()}},
  };
  if (opts.Side != exchutil::Side::kNone) {
    query["side"] = {std::string(exchutil::SideWord(opts.Side))};
  }
  Result<Json> j = GetJSON(ctx, "/orders", &query, "orders");
  if (!j) return Fail(j.error());
  auto orders =
      ReadList<exchutil::Order>(*j, [](const Json& e) { return exchutil::OrderFromJSON(e); });
  if (!orders) return Fail(Undecodable("orders", orders.error()));
  return orders;
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  // An ordered_json keeps the order in which members are added; a plain json object would sort
  // them by key.
  nlohmann::ordered_json body;
  exchutil::to_json(body, opts);
  // Written out once, so that the text signed and the text sent are the same bytes.
  const std::string text = body.dump();
  Result<std::string> reply = SendReq(ctx, "POST", "/orders", nullptr, &text);
  if (!reply) return Fail(reply.error());
  Json j = jsonutil::Parse<Json>(*reply);
  // The server has already answered with a 2xx status here, so an error from this point on does
  // not mean that no order was placed.
  if (j.is_discarded()) return Fail(Undecodable("order", NewError("invalid JSON")));
  Result<exchutil::Order> order = exchutil::OrderFromJSON(j);
  if (!order) return Fail(Undecodable("order", order.error()));
  return order;
}

Error Exchange::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  httpserver::Values query{
      {"ids", {opts.ID}},
      {"symbol", {opts.Symbol.String()}},
  };
  Result<std::string> reply = SendReq(ctx, "DELETE", "/orders", &query, nullptr);
  // The reply's body is ignored, so an empty one counts as success too.
  return reply ? Error() : reply.error();
}

}  // namespace qv::custom
