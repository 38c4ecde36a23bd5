#include "10_exchange/live/coinbase/exchange.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "03_log/logutil/recover.h"
#include "03_log/timeutil/periodic_exec.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/client.h"
#include "10_exchange/live/coinbase/stream.h"

namespace qv::coinbase {

using Json = nlohmann::json;

namespace {

struct GranularityOf {
  std::string_view keyword;
  std::string_view granularity;
};
constexpr GranularityOf kGranularities[] = {
    {"1min", "ONE_MINUTE"},      {"5mins", "FIVE_MINUTE"}, {"15mins", "FIFTEEN_MINUTE"},
    {"30mins", "THIRTY_MINUTE"}, {"1hour", "ONE_HOUR"},    {"2hours", "TWO_HOUR"},
    {"6hours", "SIX_HOUR"},      {"1day", "ONE_DAY"},
};

const exchutil::IntervalList& OfferedIntervals() {
  static const exchutil::IntervalList list = [] {
    auto v = std::make_shared<std::vector<chartutil::Interval>>();
    for (const GranularityOf& g : kGranularities)
      v->push_back(*chartutil::ParseInterval(g.keyword));
    return exchutil::IntervalList(std::move(v));
  }();
  return list;
}

// "host[:port]/api/v3/brokerage" of the REST base address: what the
// token's "uri" claim names.
std::string HostAndPath(std::string_view url) {
  std::size_t start = url.find("://");
  std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// A member's value as the error text shows it: a text as it stands, other
// values in their JSON form.
std::string Plain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "coinbase: " and the members of the error reply (or the body itself).
Error ReplyError(int status, std::string_view body) {
  std::string text;
  Json j = jsonutil::Parse<Json>(body);
  if (j.is_object()) {
    for (const auto& [name, value] : j.items()) {
      if (!text.empty()) text += ", ";
      text += name;
      text += " - ";
      text += Plain(value);
    }
  } else if (!j.is_null()) {
    // Not an object (a proxy's page, plain text): the body as it is. A JSON
    // null counts as empty.
    text = std::string(body);
  }
  return exchutil::NewHTTPError(kType, text, status);
}

}  // namespace

std::string_view Granularity(const chartutil::Interval& interval) {
  for (const GranularityOf& g : kGranularities) {
    if (interval.String() == g.keyword) return g.granularity;
  }
  return {};
}

Result<asset::Symbol> Products::FindSymbol(std::string_view product_id) const {
  std::shared_lock lock(mu);
  auto it = by_id.find(std::string(product_id));
  if (it == by_id.end()) return Fail(asset::ErrInvalidSymbol);
  return it->second;
}

Result<std::string> Products::FindProductID(const asset::Symbol& symbol) const {
  std::shared_lock lock(mu);
  auto it = data.find(symbol);
  if (it == data.end()) return Fail(asset::ErrInvalidSymbol);
  return it->second.id;
}

Result<SymbolData> Products::Rules(const asset::Symbol& symbol) const {
  std::shared_lock lock(mu);
  auto it = data.find(symbol);
  if (it == data.end()) return Fail(asset::ErrInvalidSymbol);
  return it->second;
}

std::vector<asset::Symbol> Products::All() const {
  std::shared_lock lock(mu);
  std::vector<asset::Symbol> out;
  out.reserve(data.size());
  for (const auto& [symbol, rules] : data) out.push_back(symbol);
  return out;
}

Result<std::string> Credentials::Token(std::string_view method, std::string_view host_path,
                                       std::string_view path) const {
  return GenerateJWT(*secret, key, method, host_path, path, Now());
}

Exchange::Exchange(const Config& config, std::shared_ptr<const PrivateKey> key,
                   const exchutil::ProduceDeps& deps)
    : log_(deps.log.With({{"exchange", kType}})),
      events_(deps.events),
      mc_(deps.metrics),
      http_(deps.http),
      rest_url_(config.RESTURL),
      rest_host_path_(HostAndPath(config.RESTURL)),
      stream_url_(config.StreamURL),
      user_stream_url_(config.UserStreamURL),
      user_retry_(config.user_retry > Duration::zero() ? config.user_retry : kUserRetryFirst),
      stream_silence_(config.stream_silence > Duration::zero() ? config.stream_silence
                                                               : live::wsutil::kCoinbaseSilence),
      credentials_(std::make_shared<const Credentials>(Credentials{config.Key, std::move(key)})),
      products_(std::make_shared<Products>()),
      clock_(ClockOr(deps.clock)),
      cooldown_(clock_) {
  const Duration bba = config.best_bid_ask_period > Duration::zero() ? config.best_bid_ask_period
                                                                     : kBestBidAskPeriod;
  const Duration positions =
      config.positions_period > Duration::zero() ? config.positions_period : kPositionsPeriod;
  best_bid_ask_poll_ = timeutil::NewPeriodicExec(
      bba, kBestBidAskCooldown, [this](const Context& ctx) { SyncBestBidAsk(ctx); });
  positions_poll_ = timeutil::NewPeriodicExec(positions, kPositionsCooldown,
                                              [this](const Context& ctx) { SyncPositions(ctx); });
}

// Callers that need the outcome of closing call Close themselves.
Exchange::~Exchange() { (void)Close(); }

Error Exchange::Init(const Context& ctx) {
  std::lock_guard lock(init_mu_);
  if (Error err = SyncSymbols(ctx)) return err;
  if (Error err = InitWsClient(ctx)) return err;
  StartPolls();
  return Error();
}

void Exchange::StartPolls() {
  std::lock_guard lock(polls_mu_);
  if (polls_started_) return;
  polls_started_ = true;
  poll_loops_.Go([poll = best_bid_ask_poll_](const Context&) { poll->Start(); });
  poll_loops_.Go([poll = positions_poll_](const Context&) { poll->Start(); });
}

void Exchange::StopPolls() {
  std::lock_guard lock(polls_mu_);
  if (!polls_started_) return;  // never started: nothing to wait for
  polls_started_ = false;
  best_bid_ask_poll_->Stop();
  positions_poll_->Stop();
  poll_loops_.Wait();
}

Error Exchange::Close() {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Stream> user;
  {
    MutexLock lock(ws_mu_);
    stream = std::move(ws_);
    user = std::move(user_ws_);
  }
  if (stream) CloseStream(*stream);
  if (user) CloseStream(*user);
  StopPolls();
  return Error();
}

exchutil::Traits Exchange::Traits() {
  return exchutil::Traits{.MaxCandles = 300,
                          .TradesInsteadOfCandles = true,
                          .CandleTTL = 40 * kSecond,
                          .TickerTTL = 40 * kSecond,
                          .PositionTTL = 60 * kSecond,
                          .AccountInfoTTL = 60 * kSecond};
}

exchutil::IntervalList Exchange::Intervals() { return OfferedIntervals(); }

exchutil::SymbolList Exchange::Symbols() {
  return std::make_shared<const std::vector<asset::Symbol>>(products_->All());
}

Result<std::string> Exchange::SendReq(const Context& ctx, std::string_view method,
                                      std::string_view path, const httpserver::Values* params,
                                      const std::string* body) {
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<std::string> out = DoReq(ctx, method, path, params, body);
  live::restutil::ReportRequest(mc_.get(), path, method, start, out ? Error() : out.error());
  return out;
}

Result<std::string> Exchange::DoReq(const Context& ctx, std::string_view method,
                                    std::string_view path, const httpserver::Values* params,
                                    const std::string* body) {
  if (Error err = cooldown_.Check()) return Fail(err);
  if (!http_) return Fail(NewError("coinbase: no HTTP client"));
  Result<std::string> url = httpclient::JoinURLPath(rest_url_, path);
  if (!url) return Fail(url.error());
  if (params) {
    *url += '?';
    *url += httpserver::EncodeQuery(*params);
  }

  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.stall_timeout = httpclient::kRESTStallTimeout;
  if (body) req.body = *body;
  // A GET may be repeated by the caller's retry policy; an order or a
  // cancellation must never go out twice.
  req.ctx = method == "GET"
                ? ctx
                : httpclient::WithRetryContext(ctx, std::make_shared<httpclient::StopBackOff>());
  Result<std::string> token = credentials_->Token(method, rest_host_path_, path);
  if (!token) {
    logutil::CriticalSkipFrames(token.error(), 2, log_).Msg("cannot generate an HTTP request JWT");
    return Fail(token.error());
  }
  if (body) req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + *token);

  Result<httpclient::Response> res = http_->Do(std::move(req));
  if (!res) return Fail(res.error());
  const int status = res->status;
  if (status == 429) {
    cooldown_.Start(kCooldown);
    return Fail(exchutil::ErrCooldown);
  }
  if (status >= 200 && status < 300) return std::move(res->body);
  if (status >= 300 && status < 400) {
    // The client follows no redirect, so that the token reaches Coinbase
    // alone: the address needs fixing.
    return Fail(exchutil::NewHTTPError(
        kType, fmt::format("the server answered with a redirect ({})", status), 400));
  }
  return Fail(ReplyError(status, res->body));
}

Error Exchange::Undecodable(std::string_view what, const Error& err) const {
  // A plain error: the exchange's reply, not the user's input, is at fault.
  Error plain = Errorf("invalid {} payload: {}", what, err.Text());
  logutil::CriticalSkipFrames(plain, 2, log_).Msg(fmt::format("invalid {} payload", what));
  return plain;
}

Result<Json> Exchange::GetJSON(const Context& ctx, std::string_view path,
                               const httpserver::Values* params, std::string_view what) {
  Result<std::string> body = SendReq(ctx, "GET", path, params, nullptr);
  if (!body) return Fail(body.error());
  Json j = jsonutil::Parse<Json>(*body);
  if (j.is_discarded()) return Fail(Undecodable(what, NewError("invalid JSON")));
  return j;
}

std::shared_ptr<Exchange::Stream> Exchange::CurrentStream(Connection conn) const {
  MutexLock lock(ws_mu_);
  return conn == Connection::kUser ? user_ws_ : ws_;
}

}  // namespace qv::coinbase
