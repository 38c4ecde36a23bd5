/*
 * Carries the connector's REST requests and the state they depend on: the clock offset, the
 * cool-down and the symbol tables. A request passes from SendReq through TimedReq, which measures
 * it, to DoReq, which signs, sends and sorts the reply by status. Init fills the state in order:
 * SyncClock sets the offset that StampMilli adds to signed requests, then SyncSymbols fills the
 * tables behind FindSymbol, RulesOf and Symbols, and the streams come last.
 */
#include "10_exchange/live/binance/exchange.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "03_log/logutil/logutil.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/client.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/binance/interval_codes.h"
#include "10_exchange/live/binance/json_reply.h"
#include "10_exchange/live/binance/signature.h"
#include "10_exchange/live/binance/stream.h"

namespace qv::binance {

const Error ErrNoCashAccount =
    errutil::NewStatus(400, "binance: the account has no cash account; its balances are positions");

namespace {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

constexpr exchutil::Traits kTraits{.MaxCandles = 1000,
                                   .TradesInsteadOfCandles = false,
                                   .CandleTTL = 40 * kSecond,
                                   .TickerTTL = 40 * kSecond,
                                   .PositionTTL = 60 * kSecond,
                                   .AccountInfoTTL = 60 * kSecond};

// Binance asks a signed request's timestamp to lie within its window.
constexpr int64_t kBadTimestamp = -1021;
constexpr std::string_view kRecvWindow = "5000";

// Binance's error reply: {"code", "msg"}.
Result<std::string> ErrorMessage(std::string_view body, int64_t* code) {
  Result<Json> j = ParseReply(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("error reply is not an object"));
  std::string msg;
  // The code is read before the message, so a reply whose "msg" has the wrong type still leaves
  // its code with the caller. Missing members give code 0 and an empty message.
  if (Error err = jf::ReadInt(*j, "code", code)) return Fail(err);
  if (Error err = jf::ReadString(*j, "msg", &msg)) return Fail(err);
  return msg;
}

}  // namespace

// Copies what it needs from config and sends nothing. Durations of zero or less are replaced by
// the defaults, and symbols_ starts as the empty list, so Symbols has a list to return before
// Init.
Exchange::Exchange(const Config& config, const exchutil::ProduceDeps& deps)
    : log_(deps.log.With({{"exchange", kType}})),
      events_(deps.events),
      mc_(deps.metrics),
      http_(deps.http),
      rest_url_(config.Options.RESTURL),
      stream_url_(config.Options.StreamURL),
      api_stream_url_(config.Options.APIStreamURL),
      account_retry_(config.Options.account_retry > Duration::zero() ? config.Options.account_retry
                                                                     : kAccountRetry),
      stream_silence_(config.Options.stream_silence > Duration::zero()
                          ? config.Options.stream_silence
                          : live::wsutil::kBinanceSilence),
      key_(config.Key),
      secret_(config.Secret),
      cooldown_(deps.clock),
      symbols_(exchutil::EmptySymbolList()) {}

// Callers that need the outcome of closing call Close themselves.
Exchange::~Exchange() { (void)Close(); }

Result<std::string> Exchange::SendReq(const Context& ctx, std::string_view method,
                                      std::string_view path, const httpserver::Values* params,
                                      bool sign, bool retry) {
  int64_t code = 0;
  Result<std::string> out = TimedReq(ctx, method, path, params, sign, retry, &code);
  // Only a signed request refused with -1021 goes on. The test of sign also ends the recursion:
  // SyncClock calls SendReq unsigned, so its own failure returns here.
  if (out || !sign || code != kBadTimestamp) return out;
  // Our clock drifted from Binance's: read it again. A placement is never
  // sent twice (its refusal says it was not placed, but the next one may
  // be), every other signed request once more.
  if (Error err = SyncClock(ctx)) {
    logutil::NoContextLogger(err, log_).Warn(err, "cannot read Binance's clock");
    // The caller gets the original refusal, not the clock's failure, which is just logged.
    return out;
  }
  if (method == "POST" && path == "/order") return out;
  // DoReq stamps and signs afresh from params, so this try uses the new offset. Its result is
  // final, even if it is -1021 again.
  return TimedReq(ctx, method, path, params, sign, retry, &code);
}

// Measures one pass through DoReq, so a request sent again after a clock reading is reported
// twice, while retries inside the HTTP client fall within one measurement.
Result<std::string> Exchange::TimedReq(const Context& ctx, std::string_view method,
                                       std::string_view path, const httpserver::Values* params,
                                       bool sign, bool retry, int64_t* code) {
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<std::string> out = DoReq(ctx, method, path, params, sign, retry, code);
  live::restutil::ReportRequest(mc_.get(), path, method, start, out ? Error() : out.error());
  return out;
}

// Until the first successful SyncClock the offset is 0 and this is the local clock.
int64_t Exchange::StampMilli() const { return Now().UnixMilli() + clock_offset_ms_.load(); }

Error Exchange::SyncClock(const Context& ctx) {
  const int64_t before = Now().UnixMilli();
  Result<std::string> body = SendReq(ctx, "GET", "/time", nullptr, false, true);
  if (!body) return body.error();
  const int64_t after = Now().UnixMilli();
  Result<Json> j = ParseReply(*body);
  int64_t server = 0;
  Error err = j ? Error() : j.error();
  if (!err && !j->is_object()) err = jf::Invalid("server time");
  if (!err) err = jf::ReadInt(*j, "serverTime", &server);
  // A missing "serverTime" leaves server at 0 without an error; this test keeps that from becoming
  // a huge negative offset.
  if (!err && server <= 0) err = jf::Invalid("serverTime");
  if (err) return Undecodable("invalid server time payload", err);
  // The reply was made about halfway through the round trip.
  const int64_t offset = server - (before + (after - before) / 2);
  // With before 1000, after 1200 and server 1500, the midpoint is 1100 and the offset 400. Both
  // readings come from the uncorrected local clock, so the offset replaces the old one instead of
  // adding to it. A failure above leaves the old one in place.
  clock_offset_ms_.store(offset);
  log_.Debug("read Binance's clock", {{"offset_ms", offset}});
  return Error();
}

Result<std::string> Exchange::DoReq(const Context& ctx, std::string_view method,
                                    std::string_view path, const httpserver::Values* params,
                                    bool sign, bool retry, int64_t* code) {
  *code = 0;
  // Checked before anything is built, so a request made during a cool-down fails without
  // contacting Binance.
  if (Error err = cooldown_.Check()) return Fail(err);
  if (!http_) return Fail(NewError("binance: no HTTP client"));

  // Works on a copy: the caller's params must stay free of the stamp for a second try.
  httpserver::Values query = params ? *params : httpserver::Values{};
  if (sign) {
    query["recvWindow"] = {std::string(kRecvWindow)};
    query["timestamp"] = {std::to_string(StampMilli())};
  }
  std::string encoded = httpserver::EncodeQuery(query);
  // The signature covers exactly the text that is sent and is appended after it. Adding or
  // reordering parameters past this point would make Binance refuse the request.
  if (sign) encoded += "&signature=" + Signature(secret_, encoded);
  Result<std::string> url = httpclient::JoinURLPath(rest_url_, path);
  if (!url) return Fail(url.error());
  if (!encoded.empty()) *url += "?" + encoded;

  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.stall_timeout = httpclient::kRESTStallTimeout;
  // The policy is set even when retry is false, so that one carried by the caller's context cannot
  // repeat an order.
  req.ctx = httpclient::WithRetryContext(
      ctx, retry ? httpclient::DefaultRetry() : std::make_shared<httpclient::StopBackOff>());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  if (!key_.empty()) req.header.Set("X-MBX-APIKEY", key_);

  Result<httpclient::Response> res = http_->Do(std::move(req));
  if (!res) return Fail(res.error());
  const int status = res->status;
  // Returns with *code still 0, so SendReq does not answer a rate limit with a clock reading and
  // another request.
  if (status == 429 || status == 418) return Fail(cooldown_.FromReply(res->header));
  if (status >= 200 && status < 300) return std::move(res->body);
  if (status < 400) {
    // Binance does not redirect, and a signed request must not follow one.
    return Fail(
        exchutil::NewHTTPError(kType, fmt::format("unexpected redirect ({})", status), 502));
  }
  // Also fills *code, which SendReq compares with kBadTimestamp.
  Result<std::string> msg = ErrorMessage(res->body, code);
  if (!msg) return Fail(Undecodable("invalid error payload", msg.error()));
  return Fail(exchutil::NewHTTPError(kType, *msg, status));
}

// Keeps just the text of err, so a 400 from the JSON readers does not reach the caller as a
// status.
Error Exchange::Undecodable(std::string_view message, const Error& err) const {
  // A plain error: Binance's reply, not the user's input, is at fault.
  Error plain = Errorf("{}: {}", message, err.Text());
  logutil::Critical(plain, log_).Msg(message);
  return plain;
}

Error Exchange::SyncSymbols(const Context& ctx) {
  log_.Debug("syncing symbols");
  Result<std::string> body = SendReq(ctx, "GET", "/exchangeInfo", nullptr, false, true);
  if (!body) return body.error();
  Result<Json> info = ParseReply(*body);
  const Json* entries = nullptr;
  if (info) {
    // entries points into info, which must outlive the loop below. A reply that is no object,
    // lacks "symbols" or has another type there ends in the same "invalid symbols" error.
    entries = info->is_object() ? jf::Member(*info, "symbols") : nullptr;
    if (entries != nullptr && !entries->is_array()) entries = nullptr;
    if (entries == nullptr) info = Fail(jf::Invalid("symbols"));
  }
  if (!info) return Undecodable("invalid exchange info payload", info.error());

  // Taken after the request and the parsing, so readers are not held up by the network. It is held
  // until symbols_ is replaced, so they see the three tables change together.
  std::unique_lock lock(symbols_mu_);
  Error failed;
  std::size_t kept = 0;
  for (const Json& entry : *entries) {
    Result<std::optional<ListedSymbol>> listed = ReadListedSymbol(entry);
    if (!listed) {
      // The error is kept until the list has been rebuilt, so symbols_ still matches raw_ after a
      // partial update.
      failed = listed.error();
      break;  // what came before stays
    }
    // An empty optional is an entry to pass over, not an error; it does not count towards kept.
    if (!*listed) continue;
    ++kept;
    rules_.insert_or_assign((*listed)->symbol, (*listed)->rules);
    raw_.insert_or_assign((*listed)->raw, (*listed)->symbol);
  }
  // Built from the whole of raw_, so symbols of earlier runs stay, ordered by Binance's text. A
  // new vector is published rather than the old one edited, because callers of Symbols may still
  // be reading that.
  std::vector<asset::Symbol> list;
  list.reserve(raw_.size());
  for (const auto& [raw, symbol] : raw_) list.push_back(symbol);
  symbols_ = std::make_shared<const std::vector<asset::Symbol>>(std::move(list));
  lock.unlock();
  if (failed) return Undecodable("invalid exchange info payload", failed);
  // kept counts this reply alone, so the message appears even if earlier symbols remain; the call
  // still succeeds.
  if (kept == 0) {
    // Every market call would fail with "invalid symbol": say why here.
    log_.Error("exchange information lists no symbol this connector can trade",
               {{"listed", static_cast<int64_t>(entries->size())}});
  }
  return Error();
}

Result<asset::Symbol> Exchange::FindSymbol(std::string_view raw) const {
  std::shared_lock lock(symbols_mu_);
  // The map's transparent comparator lets the view be looked up without building a string.
  auto it = raw_.find(raw);
  if (it == raw_.end()) return Fail(asset::ErrInvalidSymbol);
  return it->second;
}

Result<TradingRules> Exchange::RulesOf(const asset::Symbol& symbol) const {
  std::shared_lock lock(symbols_mu_);
  auto it = rules_.find(symbol);
  if (it == rules_.end()) return Fail(asset::ErrInvalidSymbol);
  // Returned by value, since a reference would be read after the lock is gone.
  return it->second;
}

Error Exchange::Init(const Context& ctx) {
  // Only signed requests need it, and a -1021 reads it again.
  if (Error err = SyncClock(ctx)) {
    logutil::NoContextLogger(err, log_).Warn(err, "cannot read Binance's clock");
  }
  // Unlike a failed clock reading, a failure here ends Init before the streams are opened.
  if (Error err = SyncSymbols(ctx)) return err;
  return InitWsClient(ctx);
}

exchutil::Traits Exchange::Traits() { return kTraits; }

exchutil::IntervalList Exchange::Intervals() { return OfferedIntervals(); }

exchutil::SymbolList Exchange::Symbols() {
  std::shared_lock lock(symbols_mu_);
  // Copies the pointer under the lock; the list behind it is const, so the caller reads it without
  // one.
  return symbols_;
}

}  // namespace qv::binance
