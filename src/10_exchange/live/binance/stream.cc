/*
 * Turns the messages of Binance's market and account streams into typed records and publishes them
 * to the event broker. InitWsClient builds both streams, and the market one must start or Init
 * fails, while a failed account dial is left to RetryAccount. Incoming text goes through Read or
 * ReadAccount into Dispatch, which picks a handler by event type; the handler parses the event,
 * looks up its symbol where it has one, counts it and publishes it. The two formatters write the
 * subscription requests and judge the replies. The shared state is ws_, guarded by ws_mu_ and set
 * once all is in place; Close takes it out and dismantles it in a fixed order.
 */
#include "10_exchange/live/binance/stream.h"

#include <map>
#include <utility>

#include "01_vocab/stringutil/ascii.h"
#include "03_log/logutil/logutil.h"
#include "03_log/logutil/recover.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/binance/decode.h"
#include "10_exchange/live/binance/interval_codes.h"
#include "10_exchange/live/binance/json_reply.h"
#include "10_exchange/live/binance/signature.h"
#include "10_exchange/live/internal/wsutil/solo_hooks.h"
#include "10_exchange/live/internal/wsutil/teardown.h"

namespace qv::binance {

namespace {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;
using live::wsutil::SoloSubKeeper;

std::string LowerCode(const asset::Symbol& s) { return stringutil::ToASCIILower(s.Code("")); }

}  // namespace

// An absent "e" is no error and leaves type empty, so a stray reply such as
// {"result":null,"id":99} matches no handler and is dropped silently; a non-text "e" is an error.
// "E" is read just to check that it is a number.
Error ReadEnvelope(const Json& event, std::string* type) {
  int64_t time = 0;
  if (Error err = jf::ReadString(event, "e", type)) return err;
  return jf::ReadInt(event, "E", &time);
}

// Fills out key by key and stops at the first bad one, so after an error out may be half filled
// and must be discarded. The keys differ by case: "x" and "X", or "q" and "Q", go to separate
// fields.
Error ReadExecution(const Json& j, Execution* out) {
  std::string side;
  for (auto [key, field] : {std::pair{"s", &out->symbol}, {"x", &out->x}, {"X", &out->X}}) {
    if (Error err = jf::ReadString(j, key, field)) return err;
  }
  if (Error err = jf::ReadString(j, "S", &side)) return err;
  Result<exchutil::Side> parsed = exchutil::ParseSide(side);
  if (!parsed) return parsed.error();
  // An order without a side could never be matched to one of ours.
  if (*parsed == exchutil::Side::kNone) return exchutil::ErrInvalidSide;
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

// Gives a candle with its symbol and interval code still as Binance's text; HandleCandle
// translates both.
Result<KlineEvent> ReadKline(const Json& event) {
  KlineEvent out;
  // close_ms is not kept: "T" is read so that a malformed value refuses the event.
  int64_t open_ms = 0, close_ms = 0;
  // Collects the reading errors in one place, so that the range check and the single Fail below
  // serve all of them.
  auto read = [&]() -> Error {
    if (Error err = jf::ReadString(event, "s", &out.symbol)) return err;
    const Json* k = jf::Member(event, "k");
    if (k == nullptr || !k->is_object()) return jf::Invalid("k");
    if (Error err = jf::ReadInt(*k, "t", &open_ms)) return err;
    if (Error err = jf::ReadInt(*k, "T", &close_ms)) return err;
    for (auto [key, field] : {std::pair{"o", &out.candle.Open},
                              {"h", &out.candle.High},
                              {"l", &out.candle.Low},
                              {"c", &out.candle.Close},
                              {"v", &out.candle.Volume}}) {
      if (Error err = jf::ReadDecimal(*k, key, field)) return err;
    }
    return jf::ReadString(*k, "i", &out.interval);
  };
  Error err = read();
  // Refuses open times outside the range of records, such as 9223372036854775807, before they
  // reach a candle; the event is then reported as having an invalid "t".
  if (!err && !chartutil::IsRecordTime(Time::FromUnixMilli(open_ms))) err = jf::Invalid("t");
  if (err) return Fail(err);
  out.candle.OpenedAt = Time::FromUnixMilli(open_ms);
  return out;
}

// "A", "B" and "C" are parsed and thrown away, so a malformed value there still refuses the whole
// ticker. The percentage is taken as sent: "P":"250.00" gives 250.
Result<TickerEvent> ReadStreamTicker(const Json& event) {
  TickerEvent out;
  chartutil::Ticker& t = out.ticker;
  Decimal unused;
  int64_t count = 0;
  if (Error err = jf::ReadString(event, "s", &out.symbol)) return Fail(err);
  for (auto [key, field] : {std::pair{"p", &t.Change},
                            {"P", &t.PercentChange},
                            {"c", &t.Last},
                            {"a", &t.Ask},
                            {"A", &unused},
                            {"b", &t.Bid},
                            {"B", &unused},
                            {"v", &t.Volume}}) {
    if (Error err = jf::ReadDecimal(event, key, field)) return Fail(err);
  }
  if (Error err = jf::ReadInt(event, "C", &count)) return Fail(err);
  t.Status = chartutil::TickerStatusFull;
  return out;
}

// Without "B" the result is an empty set, which HandlePositions still publishes; one bad entry
// refuses the whole event. The quantity is "f" alone: {"a":"BTC","f":"0.5","l":"1"} gives BTC 0.5.
Result<exchutil::Positions> ReadAccountPosition(const Json& event) {
  exchutil::Positions positions;
  const Json* list = jf::Member(event, "B");
  if (list == nullptr) return positions;
  if (!list->is_array()) return Fail(jf::Invalid("B"));
  for (const Json& b : *list) {
    if (!b.is_object()) return Fail(jf::Invalid("B"));
    std::string asset;
    exchutil::Position p;
    if (Error err = jf::ReadString(b, "a", &asset)) return Fail(err);
    if (Error err = jf::ReadDecimal(b, "f", &p.Quantity)) return Fail(err);
    // If an asset is listed twice, the later entry wins.
    positions.insert_or_assign(std::move(asset), std::move(p));
  }
  return positions;
}

std::optional<std::string> CandleTopic(const asset::Symbol& symbol,
                                       const chartutil::Interval& interval) {
  Result<std::string_view> code = FormatInterval(interval);
  // With nullopt there is no topic to ask for: a subscriber to "1year" candles causes no request,
  // as that interval has no code.
  if (!code || symbol.Base().empty()) return std::nullopt;
  return LowerCode(symbol) + "@kline_" + std::string(*code);
}

std::optional<std::string> TickerTopic(const asset::Symbol& symbol) {
  if (symbol.Base().empty()) return std::nullopt;
  return LowerCode(symbol) + "@ticker";
}

// The execution type x is looked at first, and the order's state X matters just for types not
// handled by then. With nullopt HandleOrder publishes nothing, as for "REPLACED" with "NEW".
std::optional<exchutil::OrderStatus> ExecutionStatus(std::string_view x, std::string_view X,
                                                     const Decimal& z, const Decimal& q) {
  if (x == "NEW") return exchutil::OrderStatus::kOpen;
  if (x == "TRADE") {
    // Compares numbers, not text: z "1" equals q "1.00000000" and gives filled, while z "0.5"
    // gives partially filled.
    return z == q ? exchutil::OrderStatus::kFilled : exchutil::OrderStatus::kPartiallyFilled;
  }
  if (x == "CANCELED" || x == "EXPIRED" || x == "REJECTED") {
    return exchutil::OrderStatus::kCancelled;
  }
  // Catches orders that end under another execution type: "TRADE_PREVENTION" with
  // "EXPIRED_IN_MATCH" is cancelled, but with "PARTIALLY_FILLED" it falls through to nullopt.
  if (X == "FILLED") return exchutil::OrderStatus::kFilled;
  if (X == "CANCELED" || X == "REJECTED" || X == "EXPIRED" || X == "EXPIRED_IN_MATCH") {
    return exchutil::OrderStatus::kCancelled;
  }
  return std::nullopt;
}

namespace {

// A plain text search, so the place of the member does not matter, but the spelling does:
// "result": null with a space does not confirm.
bool Confirms(std::string_view reply) {
  return reply.find(R"("result":null)") != std::string_view::npos;
}

// The array is built explicitly, so a single topic still goes out as a list. ordered_json keeps
// "method" before "params"; the message id is not set here.
nlohmann::ordered_json TopicsMessage(std::string_view method, std::span<const std::string> topics) {
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const std::string& t : topics) params.push_back(t);
  return nlohmann::ordered_json{{"method", method}, {"params", std::move(params)}};
}

std::string Joined(std::span<const std::string> topics) {
  std::string out;
  for (const std::string& t : topics) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace

// The single-topic methods wrap their topic in a span of one and share the code of the plural
// ones. The local string is needed because the span refers to a std::string, which has to live
// until the call returns.
bool WsFormatter::ConfirmSub(std::string_view topic, std::string_view reply) {
  const std::string t(topic);
  return ConfirmSubs(std::span<const std::string>(&t, 1), reply);
}

bool WsFormatter::ConfirmUnsub(std::string_view topic, std::string_view reply) {
  const std::string t(topic);
  return ConfirmUnsubs(std::span<const std::string>(&t, 1), reply);
}

std::optional<nlohmann::ordered_json> WsFormatter::SubMessage(std::string_view topic) {
  const std::string t(topic);
  return SubMessages(std::span<const std::string>(&t, 1));
}

std::optional<nlohmann::ordered_json> WsFormatter::UnsubMessage(std::string_view topic) {
  const std::string t(topic);
  return UnsubMessages(std::span<const std::string>(&t, 1));
}

// The reply does not say which topic was refused, so the warning names all topics of the message.
bool WsFormatter::ConfirmSubs(std::span<const std::string> topics, std::string_view reply) {
  if (Confirms(reply)) return true;
  log_.Warn("cannot confirm a subscription event", {{"topic", Joined(topics)}});
  return false;
}

bool WsFormatter::ConfirmUnsubs(std::span<const std::string> topics, std::string_view reply) {
  if (Confirms(reply)) return true;
  log_.Warn("cannot confirm an unsubscription event", {{"topic", Joined(topics)}});
  return false;
}

std::optional<nlohmann::ordered_json> WsFormatter::SubMessages(
    std::span<const std::string> topics) {
  // No topics means no message, rather than a request with an empty list.
  if (topics.empty()) return std::nullopt;
  return TopicsMessage("SUBSCRIBE", topics);
}

std::optional<nlohmann::ordered_json> WsFormatter::UnsubMessages(
    std::span<const std::string> topics) {
  if (topics.empty()) return std::nullopt;
  return TopicsMessage("UNSUBSCRIBE", topics);
}

// The same three values are written twice, as text for signing and as JSON for sending, and have
// to agree digit by digit or the signature does not match what is sent.
std::optional<nlohmann::ordered_json> AccountFormatter::SubMessage(std::string_view) {
  // The map sorts by name, which gives the order the signature needs: with key K and time 1000 the
  // signed text is "apiKey=K&recvWindow=5000&timestamp=1000".
  std::map<std::string, std::string, std::less<>> params{
      {"apiKey", key_}, {"recvWindow", "5000"}, {"timestamp", std::to_string(stamp_())}};
  const std::string signature = Signature(secret_, SignedPayload(params));
  nlohmann::ordered_json p;
  p["apiKey"] = key_;
  p["recvWindow"] = 5000;
  // Taken back from the signed text instead of calling stamp_ again, which could return a later
  // millisecond than the one signed.
  p["timestamp"] = std::stoll(params["timestamp"]);
  p["signature"] = signature;
  return nlohmann::ordered_json{{"method", "userDataStream.subscribe.signature"},
                                {"params", std::move(p)}};
}

// Returns true just for status 200 with a subscription id. Everything else ends in one logged
// error: unreadable replies with their parse error, refusals with Binance's reason.
bool AccountFormatter::ConfirmSub(std::string_view, std::string_view reply) {
  Result<Json> j = ParseReply(reply);
  int64_t status = 0, id = 0;
  Error err = j ? Error() : j.error();
  if (!err && !j->is_object()) err = jf::Invalid("reply");
  if (!err) err = jf::ReadInt(*j, "status", &status);
  if (!err && status == 200) {
    const Json* result = jf::Member(*j, "result");
    err = result != nullptr && result->is_object() ? jf::ReadInt(*result, "subscriptionId", &id)
                                                   : jf::Invalid("result");
    // The id's presence is checked apart from its value, so that a reply without one is not taken
    // for subscription 0.
    if (!err && jf::Member(*result, "subscriptionId") == nullptr) err = jf::Invalid("result");
    if (!err) {
      log_.Info("subscribed to the account stream", {{"subscription", id}});
      return true;
    }
  }
  if (!err) {
    // Binance's refusal: {"status": 4xx, "error": {"code", "msg"}}.
    int64_t code = 0;
    std::string msg;
    const Json* e = jf::Member(*j, "error");
    if (e != nullptr && e->is_object()) {
      (void)jf::ReadInt(*e, "code", &code);
      (void)jf::ReadString(*e, "msg", &msg);
    }
    // A refused key, for example, reads "binance: Invalid API-key, IP, or permissions. (status
    // 401, code -2015)".
    err = Errorf("binance: {} (status {}, code {})", msg.empty() ? "no reason given" : msg, status,
                 code);
    // Runs before the refusal is returned, so the next SubMessage can already stamp its request
    // with the corrected clock.
    if (code == -1021 && stale_clock_) stale_clock_();
  }
  log_.Error(err, "cannot subscribe to the account stream");
  return false;
}

// The order matters: market client, its reader, the broker hooks, then the account stream. An
// account stream that cannot be dialled does not fail Init, so market data and orders work without
// it.
Error Exchange::InitWsClient(const Context& ctx) {
  {
    std::lock_guard lock(ws_mu_);
    if (ws_) return Error();  // set up by an earlier Init
  }
  log_.Debug("initializing a WebSocket client");
  auto stream = std::make_shared<Stream>();
  stream->keeper = std::make_shared<SoloSubKeeper>(
      std::make_shared<WsFormatter>(log_), live::wsutil::kPayloadPause, false, kTopicsPerMessage);

  live::wsutil::SubClientOptions opts;
  opts.URL = stream_url_;
  opts.ReadLimit = live::wsutil::kStreamReadLimit;
  opts.BaseContext = live::wsutil::RetryingBaseContext;
  opts.min_send_gap = kSendGap;
  opts.watchdog.silence = stream_silence_;
  Result<std::unique_ptr<live::wsutil::SubClient>> client =
      live::wsutil::NewSubClient(ctx, stream->keeper, log_, std::move(opts));
  if (!client) {
    // No hooks are registered yet and ws_ is still empty, so a failed Init leaves nothing in the
    // broker and a later Close has nothing to do.
    stream->keeper->Close();
    return client.error();
  }
  stream->client = std::move(*client);
  // The handler lives in the client, which the stream closes first.
  stream->client->OnRead(
      [this, c = stream->client.get()](const Context&, std::string_view msg) { Read(*c, msg); });
  // Comes after OnRead, so that the events of the first subscribed topic find their reader.
  SetupWs(stream);

  stream->account_keeper = std::make_shared<SoloSubKeeper>(
      std::make_shared<AccountFormatter>(
          log_, key_, secret_, [this] { return StampMilli(); },
          [this] {
            // The reply's reader has no context: bound the reading, so
            // that it never holds up Close for long.
            auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond);
            // A failed reading is just a warning: the next subscription attempt goes out with the
            // clock as it stands.
            Error err = SyncClock(ctx);
            if (err) logutil::NoContextLogger(err, log_).Warn(err, "cannot read Binance's clock");
          }),
      live::wsutil::kPayloadPause, false);
  // Every granted subscription (the first, and one on each new connection):
  // order tracking brings its open orders up to date from the order list.
  if (events_) {
    stream->account_keeper->OnSubscribed(
        [events = events_](std::string_view) { events->PublishOrderStreamSubscribed(); });
  }
  if (!DialAccount(ctx, *stream)) {
    // The task holds the stream weakly because its supervisor is a member of that stream; a strong
    // reference would let the stream keep itself alive.
    stream->account_retry.Go([this, weak = std::weak_ptr<Stream>(stream)](
                                 const Context& retry_ctx) { RetryAccount(retry_ctx, weak); });
  }
  // Stored last, so that whoever finds ws_ set finds a stream whose parts are in place, except
  // perhaps the account client.
  std::lock_guard lock(ws_mu_);
  ws_ = std::move(stream);
  return Error();
}

// True means the client is up, not that Binance has granted the subscription. Without a client
// RetryAccount dials again; with one, a refused subscription is asked for again by the client
// itself on the same connection.
bool Exchange::DialAccount(const Context& ctx, Stream& stream) {
  live::wsutil::SubClientOptions opts;
  opts.URL = api_stream_url_;
  opts.ReadLimit = live::wsutil::kStreamReadLimit;
  opts.BaseContext = live::wsutil::RetryingBaseContext;
  // A refused subscription is asked for again after this long.
  opts.CheckAfter = account_retry_;
  opts.watchdog.silence = stream_silence_;
  Result<std::unique_ptr<live::wsutil::SubClient>> client =
      live::wsutil::NewSubClient(ctx, stream.account_keeper, log_, std::move(opts));
  if (!client) {
    // A dial cut short because the context ended, as when Close stops the retries, is not logged
    // as an error.
    if (!ctx.Done()) {
      logutil::NoContextLogger(client.error(), log_)
          .Error(client.error(), "cannot set up the account stream");
    }
    return false;
  }
  (*client)->OnRead(
      [this, c = client->get()](const Context&, std::string_view msg) { ReadAccount(*c, msg); });
  {
    // The retry task may store the client here while another thread closes the exchange;
    // account_mu guards the hand-over to Close.
    MutexLock lock(stream.account_mu);
    stream.account = std::move(*client);
  }
  // Only now, so that no event comes before its reader.
  stream.account_keeper->Subscribe(kAccountTopic);
  return true;
}

// Waits before dialling, since the attempt in InitWsClient has just failed. It ends with the first
// success, when the context ends or when the stream is gone.
void Exchange::RetryAccount(const Context& ctx, const std::weak_ptr<Stream>& weak) {
  while (ctx.SleepFor(account_retry_)) {
    // Locked anew in each round, after the wait, so the task does not hold the stream while it
    // sleeps.
    std::shared_ptr<Stream> stream = weak.lock();
    if (!stream || DialAccount(ctx, *stream)) return;
  }
}

void Exchange::SetupWs(const std::shared_ptr<Stream>& stream) {
  // Without a broker nobody can subscribe, so the market connection stays up without topics.
  if (!events_) return;
  live::wsutil::SoloTopics topics;
  topics.candle = &CandleTopic;
  topics.ticker = &TickerTopic;
  topics.all_tickers = std::string(kAllTickersTopic);
  stream->hooks = live::wsutil::HookSoloTopics(*events_, stream->keeper, std::move(topics));
}

// Taking the stream out under the lock makes a second Close, or one after a failed Init, return at
// once. The market side goes first, then the retries, and the account client last.
Error Exchange::Close() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(ws_mu_);
    stream = std::move(ws_);
  }
  if (!stream) return Error();
  live::wsutil::TearDownStream(stream->hooks, *stream->keeper, *stream->client);
  // A dial in flight sees its context end; then nothing sets the client.
  stream->account_retry.CloseAndWait();
  // Follows the end of the retries, because a dial that succeeds subscribes through this keeper.
  stream->account_keeper->Close();
  std::unique_ptr<live::wsutil::SubClient> account;
  {
    MutexLock lock(stream->account_mu);
    // The lock covers the move alone and is not held while the client closes. The pointer is null
    // if the account stream never came up.
    account = std::move(stream->account);
  }
  if (account) account->Close();
  return Error();
}

namespace {

// Binance's notice that it closes the connection soon (server maintenance).
bool IsShutdownNotice(const Json& event) {
  if (!event.is_object()) return false;
  const Json* e = jf::Member(event, "e");
  // The type is checked before get_ref, which requires a string; {"e":5} is thus no notice and
  // goes on to Dispatch, which reports it.
  return e != nullptr && e->is_string() && e->get_ref<const std::string&>() == "serverShutdown";
}

}  // namespace

// Moves the client whose reader received the notice, so the other stream keeps its connection.
void Exchange::ShutdownNotice(live::wsutil::SubClient& client, std::string_view stream) {
  log_.Info("the server announced it will close the stream", {{"stream", stream}});
  // The new connection holds every subscription before the old one goes.
  client.Handover();
}

void Exchange::ReadAccount(live::wsutil::SubClient& client, std::string_view msg) {
  Result<Json> j = ParseReply(msg);
  if (!j) {
    logutil::Critical(j.error(), log_).Msg("invalid WebSocket data");
    return;
  }
  // Events come wrapped: {"subscriptionId": N, "event": {...}}; the notice
  // of a shutdown may come on its own.
  const Json* event = j->is_object() ? jf::Member(*j, "event") : nullptr;
  // Has to come before the test for a missing event, or a notice that arrives unwrapped would be
  // dropped.
  if (IsShutdownNotice(event != nullptr ? *event : *j)) {
    ShutdownNotice(client, "account");
    return;
  }
  // Messages without an event, such as {"subscriptionId":1}, are ignored without a log entry.
  if (event == nullptr) return;
  Dispatch(*event);
}

void Exchange::Read(live::wsutil::SubClient& client, std::string_view msg) {
  Result<Json> j = ParseReply(msg);
  if (!j) {
    logutil::Critical(j.error(), log_).Msg("invalid WebSocket data");
    return;
  }
  if (IsShutdownNotice(*j)) {
    ShutdownNotice(client, "market");
    return;
  }
  if (j->is_array()) {
    // The all-tickers topic sends arrays. Each element is handled on its own, so a bad one is
    // reported and the rest still go through.
    for (const Json& event : *j) Dispatch(event);
  } else {
    Dispatch(*j);
  }
}

// Serves both streams. Types without a handler, such as "listStatus", fall through silently, while
// elements that are not objects, as in [1], are reported.
void Exchange::Dispatch(const Json& event) {
  std::string type;
  Error err = event.is_object() ? ReadEnvelope(event, &type) : jf::Invalid("event");
  if (err) {
    logutil::Critical(err, log_).Msg("invalid WebSocket data");
    return;
  }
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
  Result<KlineEvent> kline = ReadKline(event);
  if (!kline) {
    logutil::Critical(kline.error(), log_).Msg("invalid WebSocket candle payload");
    return;
  }
  Result<chartutil::Interval> interval = ParseInterval(kline->interval);
  // An unknown code such as "1y" is not an error. This and the symbol check come before the
  // counter, so dropped candles are not counted.
  if (!interval) return;
  Result<asset::Symbol> symbol = FindSymbol(kline->symbol);
  if (!symbol) return;
  // The label uses our names, not Binance's: "BTCUSDT" with "1M" is counted as "BTC_USDT-1month".
  if (mc_) mc_->IncMessagesCount("candles", symbol->String() + "-" + interval->String());
  if (events_) events_->PublishCandle(*symbol, *interval, kline->candle);
}

void Exchange::HandleTicker(const Json& event) {
  Result<TickerEvent> ticker = ReadStreamTicker(event);
  if (!ticker) {
    logutil::Critical(ticker.error(), log_).Msg("invalid WebSocket ticker payload");
    return;
  }
  Result<asset::Symbol> symbol = FindSymbol(ticker->symbol);
  // The all-tickers topic also carries symbols the connector does not know; they end here,
  // uncounted.
  if (!symbol) return;
  if (mc_) mc_->IncMessagesCount("tickers", symbol->String());
  if (events_) events_->PublishTicker(*symbol, ticker->ticker);
}

void Exchange::HandlePositions(const Json& event) {
  Result<exchutil::Positions> positions = ReadAccountPosition(event);
  if (!positions) {
    logutil::Critical(positions.error(), log_).Msg("invalid WebSocket positions payload");
    return;
  }
  // One event can list several assets, so it is counted once under "all".
  if (mc_) mc_->IncMessagesCount("positions", "all");
  if (events_) events_->PublishPositions(std::move(*positions));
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
  // Reports that change nothing worth telling are dropped before they are counted or published.
  if (!status) return;
  // The filled quantity is z, the same value ExecutionStatus compared with q: an order for 2 that
  // expires with z 0.5 is published as cancelled with 0.5 filled. The unfilled and trade
  // quantities are left unset and the average price is a default Decimal, so subscribers get no
  // such figures from here.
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
