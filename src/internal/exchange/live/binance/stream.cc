/*
 * Keeps the account's WebSocket connection running and turns its messages into published events.
 * InitWsClient obtains a listen key and builds a Stream whose refresh job, address function and
 * reopen callback reach the key through weak pointers; Close takes the same parts down. A message
 * goes from Read through Dispatch to the handler for its type. A handler reads its whole payload
 * before it counts or publishes, so one unreadable field drops the event and nothing partial gets
 * out. ws_mu_ guards only the pointer to the current Stream, which has its own locks for the key
 * and the client.
 */
#include "internal/exchange/live/binance/stream.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/exchange/chartutil/json_fields.h"
#include "internal/exchange/live/binance/interval_codes.h"
#include "internal/exchange/live/binance/json_reply.h"
#include "internal/exchange/live/internal/wsutil/solo_hooks.h"
#include "util/ctxutil/ctxutil.h"
#include "util/logutil/logutil.h"
#include "util/logutil/recover.h"
#include "util/stringutil/ascii.h"

namespace qv::binance {

namespace {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;
using live::wsutil::SoloSubKeeper;

std::string LowerCode(const asset::Symbol& s) { return stringutil::ToASCIILower(s.Code("")); }

// A listen key goes into the stream's path: only URL-safe characters.
bool IsURLSafe(std::string_view key) {
  // The lambda takes unsigned char because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

// The event time is read only so that an event with an unreadable "E" fails here; its value is
// dropped.
Error ReadEnvelope(const Json& event, std::string* type) {
  int64_t time = 0;
  if (Error err = jf::ReadString(event, "e", type)) return err;
  return jf::ReadInt(event, "E", &time);
}

struct Execution {
  std::string symbol, side, x, X;
  Decimal q, Q, p, P, z, Z;
  int64_t i = 0, I = 0;
};

Error ReadExecution(const Json& j, Execution* out) {
  std::string side;
  // Naming std::pair in the first element fixes the list's type for the rest. The field pointers
  // must share one type, so strings and decimals need separate loops.
  for (auto [key, field] : {std::pair{"s", &out->symbol}, {"x", &out->x}, {"X", &out->X}}) {
    if (Error err = jf::ReadString(j, key, field)) return err;
  }
  if (Error err = jf::ReadString(j, "S", &side)) return err;
  // The side is converted while reading, so a side that ParseSide rejects fails the whole report
  // like an unreadable field.
  Result<exchutil::Side> parsed = exchutil::ParseSide(side);
  if (!parsed) return parsed.error();
  out->side = *parsed;
  for (auto [key, field] : {std::pair{"q", &out->q},
                            {"Q", &out->Q},
                            {"p", &out->p},
                            {"P", &out->P},
                            {"z", &out->z},
                            {"Z", &out->Z}}) {
    if (Error err = jf::ReadDecimal(j, key, field)) return err;
  }
  if (Error err = jf::ReadInt(j, "i", &out->i)) return err;
  return jf::ReadInt(j, "I", &out->I);
}

}  // namespace

std::optional<std::string> CandleTopic(const asset::Symbol& symbol,
                                       const chartutil::Interval& interval) {
  Result<std::string_view> code = FormatInterval(interval);
  if (!code || symbol.Base().empty()) return std::nullopt;
  return LowerCode(symbol) + "@kline_" + std::string(*code);
}

std::optional<std::string> TickerTopic(const asset::Symbol& symbol) {
  if (symbol.Base().empty()) return std::nullopt;
  return LowerCode(symbol) + "@ticker";
}

std::optional<exchutil::OrderStatus> ExecutionStatus(std::string_view x, std::string_view X,
                                                     const Decimal& z, const Decimal& q) {
  if (x == "NEW") return exchutil::OrderStatus(exchutil::kOrderStatusOpen);
  // With q 2, a z of 0.5 is partially filled and a z of 2 is filled. X is not consulted for a
  // trade.
  if (x == "TRADE") {
    return exchutil::OrderStatus(z == q ? exchutil::kOrderStatusFilled
                                        : exchutil::kOrderStatusPartiallyFilled);
  }
  if (x == "CANCELED" || x == "EXPIRED" || x == "REJECTED") {
    return exchutil::OrderStatus(exchutil::kOrderStatusCancelled);
  }
  // Reached only by types not named above. If X is not final either, the result is nullopt and
  // HandleOrder publishes nothing.
  if (X == "FILLED") return exchutil::OrderStatus(exchutil::kOrderStatusFilled);
  if (X == "CANCELED" || X == "REJECTED" || X == "EXPIRED" || X == "EXPIRED_IN_MATCH") {
    return exchutil::OrderStatus(exchutil::kOrderStatusCancelled);
  }
  return std::nullopt;
}

bool WsFormatter::ConfirmSub(std::string_view topic, std::string_view reply) {
  // A text match without parsing, so the bytes must be exactly these: a reply with a space after
  // the colon would count as unconfirmed.
  if (reply.find(R"("result":null)") != std::string_view::npos) return true;
  log_.Warn("cannot confirm a subscription event", {{"topic", topic}});
  return false;
}

bool WsFormatter::ConfirmUnsub(std::string_view topic, std::string_view reply) {
  if (reply.find(R"("result":null)") != std::string_view::npos) return true;
  log_.Warn("cannot confirm an unsubscription event", {{"topic", topic}});
  return false;
}

std::optional<nlohmann::ordered_json> WsFormatter::SubMessage(std::string_view topic) {
  // The inner braces make "params" an array of one topic rather than a plain string, and
  // ordered_json keeps "method" in front.
  return nlohmann::ordered_json{{"method", "SUBSCRIBE"}, {"params", {std::string(topic)}}};
}

std::optional<nlohmann::ordered_json> WsFormatter::UnsubMessage(std::string_view topic) {
  return nlohmann::ordered_json{{"method", "UNSUBSCRIBE"}, {"params", {std::string(topic)}}};
}

Result<std::string> Exchange::CreateWsKey(const Context& ctx) {
  log_.Debug("creating an account WebSocket key");
  Result<std::string> body = SendReq(ctx, "POST", "/userDataStream", nullptr, false, true);
  if (!body) return Fail(body.error());
  Result<Json> j = ParseReply(*body);
  std::string key;
  // From here each check runs only while err is unset, so *j is not touched after a failed parse.
  // All these failures leave through the one Undecodable error, while a failed request above is
  // returned as it came.
  Error err = j ? Error() : j.error();
  if (!err && !j->is_object()) err = jf::Invalid("listen key reply");
  if (!err) err = jf::ReadString(*j, "listenKey", &key);
  if (!err && !IsURLSafe(key)) err = jf::Invalid("listenKey");
  if (err) return Fail(Undecodable("invalid account WebSocket key response body", err));
  return key;
}

Error Exchange::RefreshWsKey(const Context& ctx, const std::string& key) {
  httpserver::Values params{{"listenKey", {key}}};
  // The reply's body is not looked at: that the request succeeded is the whole answer.
  Result<std::string> body = SendReq(ctx, "PUT", "/userDataStream", &params, false, true);
  return body ? Error() : body.error();
}

void Exchange::KeepWsKey(const Context& ctx, Stream& stream) {
  // Key() returns a copy, so key_mu is free during the request and a dial can read the key
  // meanwhile.
  const std::string key = stream.Key();
  Error err = RefreshWsKey(ctx, key);
  // Interrupted: the connection ended or the connector closes; a reopened
  // connection starts the refreshes again.
  if (!err || ctx.Done() || ctxutil::IsInterrupted(err)) return;
  log_.Error("cannot refresh the account WebSocket key");
  // Binance answers a key that is still alive with itself.
  Result<std::string> fresh = CreateWsKey(ctx);
  if (!fresh) {
    logutil::NoContextLogger(fresh.error(), log_)
        .Warn(fresh.error(), "cannot create an account WebSocket key");
    return;
  }
  // An unchanged key means an unchanged address, so the connection is left alone. A new key must
  // be stored before Reconnect, because the dial reads it from the stream.
  if (!stream.SetKey(std::move(*fresh))) return;
  log_.Info("replacing the account WebSocket key");
  // The events of the old key are gone: move to the new address.
  std::lock_guard lock(stream.client_mu);
  // The client is null until InitWsClient has stored it and again after Close has moved it out.
  if (stream.client) stream.client->Reconnect();
}

// Runs when the client has failed to reopen. It only stores the new key and does not call
// Reconnect, since the client's next dial picks the key up through URLFunc. If no key can be
// created, the old one stays in place.
void Exchange::RenewWsKey(const Context& ctx, Stream& stream) {
  Result<std::string> fresh = CreateWsKey(ctx);
  if (!fresh) {
    logutil::NoContextLogger(fresh.error(), log_)
        .Warn(fresh.error(), "cannot create an account WebSocket key");
    return;
  }
  if (stream.SetKey(std::move(*fresh))) log_.Info("replacing the account WebSocket key");
}

// ws_ is set only as the last step, so a failure on the way leaves the connector without a stream
// and a later call can start over.
Error Exchange::InitWsClient(const Context& ctx) {
  {
    std::lock_guard lock(ws_mu_);
    if (ws_) return Error();  // set up by an earlier Init
  }
  log_.Debug("initializing a WebSocket client");
  Result<std::string> key = CreateWsKey(ctx);
  if (!key) return key.error();

  auto stream = std::make_shared<Stream>();
  stream->key = std::move(*key);
  // The stream owns the cron and the client, and their callbacks need the stream. Shared pointers
  // in those callbacks would form a cycle and the stream would never be freed.
  std::weak_ptr<Stream> weak = stream;
  stream->cron = timeutil::NewCron(log_);
  Result<timeutil::Cron::EntryID> job = stream->cron->AddFunc(
      "@every " + FormatDuration(key_refresh_), [this, weak](const Context& job_ctx) {
        if (auto s = weak.lock()) KeepWsKey(job_ctx, *s);
      });
  if (!job) return job.error();
  stream->keeper = std::make_shared<SoloSubKeeper>(std::make_shared<WsFormatter>(log_),
                                                   live::wsutil::kPayloadPause, false);

  live::wsutil::SubClientOptions opts;
  // Made at every dial: the key may have been replaced since the last one.
  opts.URLFunc = [weak, base = stream_url_] {
    auto s = weak.lock();
    // A base ending in "/ws" and the key "abc" give an address ending in "/ws/abc". Once the
    // stream is gone there is no key to dial with, so the address is empty.
    return s ? base + "/" + s->Key() : std::string();
  };
  opts.ReadLimit = live::wsutil::kStreamReadLimit;
  opts.BaseContext = live::wsutil::RetryingBaseContext;
  // The cron is handed to the client and not started here, as the refresh job belongs to the time
  // the connection is up.
  opts.Cron = stream->cron;
  // A dead key can be the reason why reopening fails, so a key is requested before the next
  // attempt.
  opts.OnReopenFailed = [this, weak](const Context& run_ctx, const Error&) {
    if (auto s = weak.lock()) RenewWsKey(run_ctx, *s);
  };
  Result<std::unique_ptr<live::wsutil::SubClient>> client =
      live::wsutil::NewSubClient(ctx, stream->keeper, log_, std::move(opts));
  if (!client) {
    // This stream has not reached ws_, so Close would not find it and the keeper has to be closed
    // here.
    stream->keeper->Close();
    return client.error();
  }
  {
    // KeepWsKey reads the same pointer from the cron job, hence the lock. The callbacks hold this
    // as a plain pointer, so the Exchange must outlive the client and the cron.
    std::lock_guard lock(stream->client_mu);
    stream->client = std::move(*client);
    stream->client->OnRead([this](const Context&, std::string_view msg) { Read(msg); });
  }
  // Done before ws_ makes the stream visible to Close, which walks the hooks without a lock.
  SetupWs(stream);
  std::lock_guard lock(ws_mu_);
  ws_ = std::move(stream);
  return Error();
}

void Exchange::SetupWs(const std::shared_ptr<Stream>& stream) {
  // Without a broker there are no market subscriptions to drive. Account events still arrive, and
  // the handlers then only count them if mc_ is set.
  if (!events_) return;
  live::wsutil::SoloTopics topics;
  topics.candle = &CandleTopic;
  topics.ticker = &TickerTopic;
  topics.all_tickers = std::string(kAllTickersTopic);
  stream->hooks = live::wsutil::HookSoloTopics(*events_, stream->keeper, std::move(topics));
}

Error Exchange::Close() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(ws_mu_);
    // Moving the pointer out under the lock lets one caller do the teardown; a second Close finds
    // nothing and returns. The slow steps below then run without ws_mu_.
    stream = std::move(ws_);
  }
  if (!stream) return Error();
  // The hooks go first, so that the broker no longer drives subscriptions on a keeper that is
  // being closed.
  for (exchutil::Unsubscribe& remove : stream->hooks) remove();
  stream->hooks.clear();
  // Owed only to a run that starts before the client closes; the closed
  // connection ends the rest anyway.
  stream->keeper->UnsubscribeAll();
  stream->keeper->Close();
  std::unique_ptr<live::wsutil::SubClient> client;
  {
    std::lock_guard lock(stream->client_mu);
    // Taken out under the lock but closed outside it. A refresh job can then still take client_mu,
    // find no client and return, which the wait on the cron below depends on.
    client = std::move(stream->client);
  }
  if (client) client->Close();
  // A refresh in flight sees its context end; wait until it has returned.
  stream->cron->Stop().WaitDone();
  return Error();
}

void Exchange::Read(std::string_view msg) {
  Result<Json> j = ParseReply(msg);
  if (!j) {
    logutil::Critical(j.error(), log_).Msg("invalid WebSocket data");
    return;
  }
  // Several events can come in one array. Each is dispatched by itself, so an unreadable element
  // is reported and the others still get through.
  if (j->is_array()) {
    for (const Json& event : *j) Dispatch(event);
  } else {
    Dispatch(*j);
  }
}

void Exchange::Dispatch(const Json& event) {
  std::string type;
  Error err = event.is_object() ? ReadEnvelope(event, &type) : jf::Invalid("event");
  if (err) {
    logutil::Critical(err, log_).Msg("invalid WebSocket data");
    return;
  }
  // A type without a branch here ends without a log line.
  if (type == "kline") {
    HandleCandle(event);
  } else if (type == "24hrTicker") {
    HandleTicker(event);
  } else if (type == "executionReport") {
    HandleOrder(event);
  } else if (type == "outboundAccountPosition") {
    HandlePositions(event);
  }
}

void Exchange::HandleCandle(const Json& event) {
  std::string raw, code;
  int64_t open_ms = 0, close_ms = 0;
  chartutil::Candle candle;
  // The lambda gives the many early returns a single exit, so a failure is logged in one place,
  // with the failing field in the error.
  auto read = [&]() -> Error {
    if (Error err = jf::ReadString(event, "s", &raw)) return err;
    const Json* k = jf::Member(event, "k");
    if (k == nullptr || !k->is_object()) return jf::Invalid("k");
    if (Error err = jf::ReadInt(*k, "t", &open_ms)) return err;
    if (Error err = jf::ReadInt(*k, "T", &close_ms)) return err;
    for (auto [key, field] : {std::pair{"o", &candle.Open},
                              {"h", &candle.High},
                              {"l", &candle.Low},
                              {"c", &candle.Close},
                              {"v", &candle.Volume}}) {
      if (Error err = jf::ReadDecimal(*k, key, field)) return err;
    }
    return jf::ReadString(*k, "i", &code);
  };
  Error err = read();
  // Checked before the candle is used, because OpenedAt is taken from this number. "T" is read
  // above but goes no further than having to be readable.
  if (!err && !chartutil::IsRecordTime(Time::FromUnixMilli(open_ms))) err = jf::Invalid("t");
  if (err) {
    logutil::Critical(err, log_).Msg("invalid WebSocket candle payload");
    return;
  }
  Result<chartutil::Interval> interval = ParseInterval(code);
  // Leaves without a log line, unlike the unreadable fields above: the payload is well formed,
  // only its code is not known.
  if (!interval) return;
  Result<asset::Symbol> symbol = FindSymbol(raw);
  if (!symbol) return;
  candle.OpenedAt = Time::FromUnixMilli(open_ms);
  // Counting does not depend on a broker, so the metric also moves when nothing is published.
  if (mc_) mc_->IncMessagesCount("candles", symbol->String() + "-" + interval->String());
  if (events_) events_->PublishCandle(*symbol, *interval, candle);
}

void Exchange::HandleTicker(const Json& event) {
  std::string raw;
  chartutil::Ticker t;
  auto read = [&]() -> Error {
    Decimal unused;
    int64_t count = 0;
    if (Error err = jf::ReadString(event, "s", &raw)) return err;
    // "A" and "B" must be readable but are not kept, so both write to the same scratch value. The
    // keys differ from "a" and "b" only by case.
    for (auto [key, field] : {std::pair{"p", &t.Change},
                              {"P", &t.PercentChange},
                              {"c", &t.Last},
                              {"a", &t.Ask},
                              {"A", &unused},
                              {"b", &t.Bid},
                              {"B", &unused},
                              {"v", &t.Volume}}) {
      if (Error err = jf::ReadDecimal(event, key, field)) return err;
    }
    return jf::ReadInt(event, "C", &count);
  };
  if (Error err = read()) {
    logutil::Critical(err, log_).Msg("invalid WebSocket ticker payload");
    return;
  }
  Result<asset::Symbol> symbol = FindSymbol(raw);
  if (!symbol) return;
  t.Status = chartutil::TickerStatusFull;
  if (mc_) mc_->IncMessagesCount("tickers", symbol->String());
  if (events_) events_->PublishTicker(*symbol, t);
}

void Exchange::HandlePositions(const Json& event) {
  exchutil::Positions positions;
  auto read = [&]() -> Error {
    const Json* list = jf::Member(event, "B");
    // An event without "B" is no error: it is still counted and published, with no positions in
    // it.
    if (list == nullptr) return Error();
    if (!list->is_array()) return jf::Invalid("B");
    for (const Json& b : *list) {
      if (!b.is_object()) return jf::Invalid("B");
      std::string asset;
      exchutil::Position p;
      if (Error err = jf::ReadString(b, "a", &asset)) return err;
      if (Error err = jf::ReadDecimal(b, "f", &p.Quantity)) return err;
      // When an asset is listed twice the later entry wins: "f" of 1 and then 2 leaves 2. An
      // unreadable entry further on discards the whole set, as publishing waits until read has
      // succeeded.
      positions.insert_or_assign(std::move(asset), std::move(p));
    }
    return Error();
  };
  if (Error err = read()) {
    logutil::Critical(err, log_).Msg("invalid WebSocket positions payload");
    return;
  }
  if (mc_) mc_->IncMessagesCount("positions", "all");
  if (events_) events_->PublishPositions(std::move(positions));
}

void Exchange::HandleOrder(const Json& event) {
  Execution e;
  if (Error err = ReadExecution(event, &e)) {
    logutil::Critical(err, log_).Msg("invalid WebSocket order payload");
    return;
  }
  Result<asset::Symbol> symbol = FindSymbol(e.symbol);
  if (!symbol) return;
  std::optional<exchutil::OrderStatus> status = ExecutionStatus(e.x, e.X, e.z, e.q);
  // Reports that change nothing worth publishing stop here, before they are counted.
  if (!status) return;
  // The open remainder is left unset and not computed: q 2 and z 0.5 give a total of 2, a filled
  // quantity of 0.5 and no unfilled 1.5.
  exchutil::Order order{.ID = std::to_string(e.i),
                        .Side = e.side,
                        .TotalQuantity = e.q,
                        .FilledQuantity = e.z,
                        .UnfilledQuantity = std::nullopt,
                        .TradeQuantity = std::nullopt,
                        .Price = e.p,
                        .AveragePrice = Decimal()};
  if (mc_) mc_->IncMessagesCount("orders", symbol->String());
  if (events_) events_->PublishOrder(*status, *symbol, order);
}

}  // namespace qv::binance
