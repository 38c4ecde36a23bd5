/*
 * Answers one HTTP request by running the posted strategy over past candles and writing the report
 * as JSON. The body is first split into loosely typed fields; then strategy, symbol, end time and
 * frame count are checked in a fixed order, so a request with several mistakes is answered with
 * the first one met. After that the active exchange is asked for and a run slot is taken from a
 * counter shared by all requests. The run gets its own hub and cache, and one of two HTTP clients
 * picked by the caller's permission.
 */
#include "11_remote/remote/internal/engine/strategy/handler.h"

#include <nlohmann/json.hpp>

#include "01_vocab/base/cleanup.h"
#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "02_util/validation/errors.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/respond.h"
#include "06_records/user/user.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/input.h"
#include "07_strategy/strategy/strategy.h"
#include "07_strategy/strategy/stratutil/member_error.h"

namespace qv::remote::strategies {

const Error ErrInvalidEndTime = errutil::NewStatus(400, "invalid end time");
const Error ErrInvalidFrameCount = errutil::NewStatus(400, "invalid frame count");
const Error ErrTooManyBacktests = errutil::NewStatus(429, "too many back-tests running");
const Error ErrBacktestTooLarge =
    errutil::NewWithData(400, {{"max_bytes", kMaxBacktestBytes}}, "back-test report too large");
const Error ErrExchangeConfigNotActivated =
    errutil::NewStatus(403, "exchange config not activated");
const Error ErrWebHooksNotPermitted =
    errutil::NewStatus(403, "web hooks need the engine-configs-write permission");

namespace {

// Fails at the transport, so code holding such a client uses it like the shared one and needs no
// permission check of its own.
class RefusingTransport final : public httpclient::RoundTripper {
 public:
  Result<httpclient::Response> RoundTrip(const httpclient::Request&) override {
    return Fail(ErrWebHooksNotPermitted);
  }
};

struct Body {
  asset::Symbol symbol;
  Time end_time;
  nlohmann::json strategy;
  uint64_t frames = 0;
};

// Absent and null members keep their defaults (empty symbol, zero time, 0 frames), which
// BacktestStrategy then refuses with an error of their own. A member of the wrong type fails here
// as a malformed body.
Result<Body> ReadBody(const httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(httpserver::ErrInvalidJSONBody);
  Body b;
  if (auto it = j->find("symbol"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(httpserver::ErrInvalidJSONBody);
    auto s = asset::ParseSymbol(it->get<std::string>());
    if (!s) return Fail(httpserver::ErrInvalidJSONBody);
    b.symbol = std::move(*s);
  }
  if (auto it = j->find("end_time"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(httpserver::ErrInvalidJSONBody);
    auto t = Time::ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(httpserver::ErrInvalidJSONBody);
    b.end_time = *t;
  }
  if (auto it = j->find("frames"); it != j->end() && !it->is_null()) {
    // The parser stores -1 as a signed number and 10.0 as a float, so both are refused; the
    // conversion to uint64_t can neither wrap nor cut off.
    if (!it->is_number_unsigned()) return Fail(httpserver::ErrInvalidJSONBody);
    b.frames = it->get<uint64_t>();
  }
  // Taken over undecoded, whatever its type; an absent one stays null and is left to FromJSON.
  if (auto it = j->find("strategy"); it != j->end()) b.strategy = *it;
  return b;
}

nlohmann::json ValidationErrors(const Error& err) {
  if (const auto* errors = err.As<validation::Errors>()) return errors->JSON();
  return err.Text();
}

}  // namespace

// The refusing client's timeout is read from client_, not from the parameter, which has been moved
// from by then. This needs client_ to stay declared before refusing_client_ in the class.
Handler::Handler(logutil::Logger log, std::shared_ptr<exchange::Activer> exchanges,
                 std::shared_ptr<httpclient::Client> client)
    : log_(std::move(log)),
      exchanges_(std::move(exchanges)),
      client_(std::move(client)),
      refusing_client_(std::make_shared<httpclient::Client>(
          client_ ? client_->timeout() : Duration::zero(), std::make_shared<RefusingTransport>())) {
}

void Handler::BacktestStrategy(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = ReadBody(r);
  if (!body) return httpserver::RespondError(w, body.error(), log_);
  auto strategy = strategy::Strategy::FromJSON(body->strategy);
  if (!strategy) {
    // Placed like the validation errors below, so the editor marks the line.
    nlohmann::json fields = stratutil::FieldErrorsJSON(strategy.error());
    // Null means that the error names no member, as when the strategy is the number 5.
    if (fields.is_null()) return httpserver::RespondError(w, httpserver::ErrInvalidJSONBody, log_);
    return httpserver::RespondError(
        w, errutil::NewWithData(400, {{"strategy_errors", std::move(fields)}}, "invalid strategy"),
        log_);
  }
  if (Error err = body->symbol.Validate()) return httpserver::RespondError(w, err, log_);
  Time now = Now();
  // An absent end time is the zero Time and gets the same 400 as one in the future.
  if (body->end_time.IsZero() || body->end_time.After(now)) {
    return httpserver::RespondError(w, ErrInvalidEndTime, log_);
  }
  if (Error err = strategy->Validate()) {
    return httpserver::RespondError(
        w,
        errutil::NewWithData(400, {{"strategy_errors", ValidationErrors(err)}}, "invalid strategy"),
        log_);
  }
  if (body->frames == 0) return httpserver::RespondError(w, ErrInvalidFrameCount, log_);
  if (body->frames > kMaxFrames) {
    return httpserver::RespondError(
        w, errutil::NewWithData(400, {{"max_frames", kMaxFrames}}, "invalid frame count"), log_);
  }
  // Asked for after the body checks, so a bad request gets its 400 even when no exchange is
  // active.
  auto exchange = exchanges_->Active();
  if (!exchange) return httpserver::RespondError(w, ErrExchangeConfigNotActivated, log_);

  // Counted before the work, released however it ends.
  if (running_.fetch_add(1) >= kMaxBacktests) {
    // fetch_add returned the count before this request: with two running, the third sees 2, is
    // refused and takes back its own addition. Testing first and adding later would let two
    // requests share the last slot.
    running_.fetch_sub(1);
    w.header().Set("Retry-After", "1");
    return httpserver::RespondError(w, ErrTooManyBacktests, log_);
  }
  // Set up on the accepted path alone, or a refused request would subtract twice. It lasts to the
  // end of the function, so the slot is also held while the report is turned into text and
  // answered.
  Cleanup release([this] { running_.fetch_sub(1); });

  // A context without permissions counts as not having the right.
  auto [perms, ok] = user::PermFromContext(r.ctx);
  bool hooks = ok && perms.IsAllowed(user::Permissions::kEngineConfigsWrite);
  std::shared_ptr<httpclient::Client> client = hooks ? client_ : refusing_client_;
  // Without Telegram: any tool asking gets 424 "telegram is not configured".
  auto hub = std::make_shared<scout::Hub>(log_, client);
  strategy::Input in = strategy::NewInput(body->symbol, std::move(exchange), hub, client,
                                          std::make_shared<strategy::ToolDataCache>());
  Result<strategy::BackReport> report = strategy->ExecHistorical(
      r.ctx, in, body->end_time.UTC(), body->frames,
      {.max_candles = kMaxBacktestCandles, .max_reports = kMaxBacktestReports});
  // Closed before the result is looked at, so a failed run closes its hub too. A close error is
  // logged and does not change the answer.
  if (Error err = hub->Close()) log_.Debug(err, "cannot close the back-test's scout hub");
  // A failed candle fetch is the answer: frames without candles show nothing.
  if (!report) return httpserver::RespondError(w, report.error(), log_);
  // Written as text: the tree of a long back-test takes ten times its text.
  std::string text = report->JSON();
  *report = strategy::BackReport();  // not held while the text is sent
  // Exactly 64 MiB still passes; one byte more is refused.
  if (text.size() > kMaxBacktestBytes) {
    return httpserver::RespondError(w, ErrBacktestTooLarge, log_);
  }
  httpserver::RespondJSONText(w, std::move(text));
}

}  // namespace qv::remote::strategies
