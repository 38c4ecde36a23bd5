/*
 * Carries the exchange's WebSocket stream in both directions. InitWsClient dials the server and
 * SetupWs ties the broker's subscription hooks to a keeper, which uses WsFormatter to word its
 * requests and judge the replies. Incoming messages go from the client to Dispatch, which picks a
 * handler by the first part of the topic path; the handler checks the rest of the path, parses the
 * payload, counts the message and publishes it. The live stream hangs on ws_, guarded by ws_mu_:
 * it is stored once set up, and Close takes it out before tearing it down.
 */
#include "10_exchange/live/custom/stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/is/is.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpclient/sign.h"
#include "05_http/wsutil/topic.h"
#include "10_exchange/live/internal/wsutil/solo_hooks.h"
#include "10_exchange/live/internal/wsutil/teardown.h"

namespace qv::custom {

namespace {

using Json = nlohmann::json;
using live::wsutil::SoloSubKeeper;

// Used both to build topics and to accept them: Dispatch drops a message whose operation differs.
constexpr std::string_view kOperation = "update";

// A topic of a message that does not fit, as far as a log record shows it:
// a message may be megabytes long.
std::string_view Shown(std::string_view topic) {
  constexpr std::size_t kShown = 200;
  // The result views the caller's text, so that text must outlive it.
  return topic.size() <= kShown ? topic : topic.substr(0, kShown);
}

// Null, arrays and objects read as false. A number counts when it is not zero, so -2.5 reads true,
// while the text "yes" reads false.
bool ReadsTrue(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (!v.is_string()) return false;
  const std::string text = stringutil::ToASCIILower(v.get_ref<const std::string&>());
  return text == "true" || text == "t" || text == "1";
}

std::string CandleTopic(const asset::Symbol& s, const chartutil::Interval& i) {
  return NewWsTopic({"candles", s.String(), i.String()});
}
std::string TradeTopic(const asset::Symbol& s) { return NewWsTopic({"trades", s.String()}); }
std::string TickerTopic(const asset::Symbol& s) {
  // A symbol with an empty base selects the topic of all tickers.
  if (s.Base().empty()) return NewWsTopic({"tickers"});
  return NewWsTopic({"tickers", s.String()});
}
std::string OrderTopic(const exchutil::OrderStatus& status, const asset::Symbol& s) {
  if (s.Base().empty()) return NewWsTopic({"orders"});
  return NewWsTopic({"orders", std::string(exchutil::OrderStatusWord(status)), s.String()});
}

}  // namespace

std::string NewWsTopic(std::vector<std::string> path) {
  return qv::wsutil::Topic{
      .Descriptor = "", .Operation = std::string(kOperation), .Path = std::move(path)}
      .String();
}

bool WsFormatter::Confirm(std::string_view topic, std::string_view reply) const {
  // A reply that is not JSON, or not an object, falls through to the warning and counts as
  // unconfirmed.
  Json j = jsonutil::Parse<Json>(reply);
  if (j.is_object()) {
    auto it = j.find("success");
    if (it != j.end() && ReadsTrue(*it)) return true;
  }
  log_.Warn("cannot confirm a subscription event", {{"topic", topic}});
  return false;
}

bool WsFormatter::ConfirmSub(std::string_view topic, std::string_view reply) {
  return Confirm(topic, reply);
}

bool WsFormatter::ConfirmUnsub(std::string_view topic, std::string_view reply) {
  return Confirm(topic, reply);
}

std::optional<nlohmann::ordered_json> WsFormatter::SubMessage(std::string_view topic) {
  // No id is set here, although requests reach the server with one: it is added on the way out.
  return nlohmann::ordered_json{{"topic", "sub~" + std::string(topic)}};
}

std::optional<nlohmann::ordered_json> WsFormatter::UnsubMessage(std::string_view topic) {
  return nlohmann::ordered_json{{"topic", "unsub~" + std::string(topic)}};
}

// Stores ws_ as the last step, so a failed set-up leaves it null: Close then has nothing to tear
// down and Init may be tried again.
Error Exchange::InitWsClient(const Context& ctx) {
  {
    std::lock_guard lock(ws_mu_);
    if (ws_) return Error();  // set up by an earlier Init
  }
  log_.Debug("initializing a WebSocket client");
  if (!validation::is::IsRequestURI(ws_url_)) return NewError("invalid WebSocket address");

  auto keeper = std::make_shared<SoloSubKeeper>(std::make_shared<WsFormatter>(log_),
                                                live::wsutil::kPayloadPause, false);
  live::wsutil::SubClientOptions opts;
  opts.URL = ws_url_;
  opts.ReadLimit = live::wsutil::kStreamReadLimit;
  opts.BaseContext = live::wsutil::RetryingBaseContext;
  // The protocol has no heartbeat: the pings tell a quiet server from a
  // lost path.
  opts.watchdog.ping_every = ping_every_;
  opts.watchdog.pong_within = pong_within_;
  // Signed at every dial: a reconnection never replays an old timestamp.
  opts.dial.header_func = [path = httpclient::URLPath(ws_url_), key = key_, secret = secret_] {
    // Works on captured copies of the path, key and secret, so a later dial does not reach back
    // into the Exchange.
    httpclient::Header signed_headers =
        httpclient::SignHeaders(kSignPrefix, "GET", path, key, secret, "");
    return wsclient::HeaderList(signed_headers.fields().begin(), signed_headers.fields().end());
  };
  Result<std::unique_ptr<live::wsutil::SubClient>> client =
      live::wsutil::NewSubClient(ctx, keeper, log_, std::move(opts));
  if (!client) {
    // No Stream holds the keeper yet, so Close could not reach it: it has to be closed here.
    keeper->Close();
    return client.error();
  }
  auto stream = std::make_shared<Stream>();
  stream->keeper = std::move(keeper);
  stream->client = std::move(*client);
  SetupWs(stream);
  std::lock_guard lock(ws_mu_);
  ws_ = std::move(stream);
  return Error();
}

void Exchange::SetupWs(const std::shared_ptr<Stream>& stream) {
  // Captures this bare: the Exchange must outlive the client's reads. Reading is wired up even
  // without a publisher, so messages are still counted.
  stream->client->OnRead([this](const Context&, std::string_view msg) { Dispatch(msg); });
  if (!events_) return;
  live::wsutil::SoloTopics topics;
  topics.candle = &CandleTopic;
  topics.trade = &TradeTopic;
  topics.ticker = &TickerTopic;
  topics.account = NewWsTopic({"account"});
  topics.positions = NewWsTopic({"positions"});
  topics.order = &OrderTopic;
  topics.all_tickers = NewWsTopic({"tickers"});
  topics.all_orders = NewWsTopic({"orders"});
  // Order events sent while the topic was not subscribed are lost: order
  // tracking catches up each time the server confirms it.
  stream->keeper->OnSubscribed([events = events_, all = *topics.all_orders](std::string_view t) {
    if (t == all) events->PublishOrderStreamSubscribed();
  });
  // Comes last: from here on the broker's wishes can lead to subscriptions, and the callback above
  // must be in place before the first confirmation. It also moves topics away, after all_orders
  // was copied from it.
  stream->hooks = live::wsutil::HookSoloTopics(*events_, stream->keeper, std::move(topics));
}

Error Exchange::Close() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(ws_mu_);
    // Leaves ws_ null, so a second Close returns early and the teardown runs without ws_mu_ held.
    stream = std::move(ws_);
  }
  if (!stream) return Error();
  live::wsutil::TearDownStream(stream->hooks, *stream->keeper, *stream->client);
  return Error();
}

void Exchange::Dispatch(std::string_view msg) {
  const Json j = jsonutil::Parse<Json>(msg);
  // Stays empty when the message is no object or has no text topic; that fails to parse below and
  // ends in the first warning.
  std::string text;
  if (j.is_object()) {
    auto it = j.find("topic");
    if (it != j.end() && it->is_string()) text = it->get<std::string>();
  }
  Result<qv::wsutil::Topic> topic = qv::wsutil::ParseTopic(text);
  if (!topic) {
    log_.Warn(topic.error(), "invalid WebSocket topic", {{"topic", Shown(text)}});
    return;
  }
  if (topic->Operation != kOperation) {
    log_.Warn("invalid WebSocket topic operation", {{"topic", Shown(text)}});
    return;
  }
  // Static, so payload can refer to it. A missing payload reaches the handler's parser as null.
  static const Json kNull;
  auto it = j.find("payload");
  const Json& payload = it == j.end() ? kNull : *it;
  const std::string_view first = topic->Path.empty() ? std::string_view() : topic->Path.front();
  std::span<const std::string> rest(topic->Path);
  if (!rest.empty()) rest = rest.subspan(1);
  if (first == "candles") {
    HandleCandle(rest, payload);
  } else if (first == "trades") {
    HandleTrade(rest, payload);
  } else if (first == "tickers") {
    HandleTicker(rest, payload);
  } else if (first == "account") {
    HandleAccountInfo(payload);
  } else if (first == "positions") {
    HandlePositions(payload);
  } else if (first == "orders") {
    HandleOrder(rest, payload);
  } else {
    log_.Warn("invalid WebSocket topic path", {{"topic", Shown(text)}});
  }
}

// Gives nothing, without a log record, for a text that does not parse or a symbol missing from
// Symbols(); the handlers then drop the message silently.
std::optional<asset::Symbol> Exchange::KnownSymbol(std::string_view text) {
  Result<asset::Symbol> symbol = asset::ParseSymbol(text);
  if (!symbol) return std::nullopt;
  exchutil::SymbolList known = Symbols();
  if (std::none_of(known->begin(), known->end(),
                   [&](const asset::Symbol& s) { return s.Equal(*symbol); })) {
    return std::nullopt;
  }
  return *symbol;
}

// The counterpart for intervals: "1day" is dropped if Intervals() does not list it, even though it
// may parse.
std::optional<chartutil::Interval> Exchange::KnownInterval(std::string_view text) {
  Result<chartutil::Interval> interval = chartutil::ParseInterval(text);
  if (!interval) return std::nullopt;
  exchutil::IntervalList known = Intervals();
  if (std::find(known->begin(), known->end(), *interval) == known->end()) return std::nullopt;
  return *interval;
}

// Checks the topic before the payload, so an unlisted symbol or interval costs no payload parse
// and no warning.
void Exchange::HandleCandle(std::span<const std::string> path, const Json& payload) {
  if (path.size() != 2) {
    log_.Warn("invalid WebSocket candle topic path");
    return;
  }
  std::optional<asset::Symbol> symbol = KnownSymbol(path[0]);
  if (!symbol) return;
  std::optional<chartutil::Interval> interval = KnownInterval(path[1]);
  if (!interval) return;
  Result<chartutil::Candle> candle = chartutil::CandleFromJSON(payload);
  if (!candle) {
    log_.Warn(candle.error(), "invalid WebSocket candle payload");
    return;
  }
  // Counted after the last check, so dropped messages do not show in the metrics, and before
  // publishing.
  if (mc_) mc_->IncMessagesCount("candles", symbol->String() + "-" + interval->String());
  if (events_) events_->PublishCandle(*symbol, *interval, *candle);
}

void Exchange::HandleTrade(std::span<const std::string> path, const Json& payload) {
  if (path.size() != 1) {
    log_.Warn("invalid WebSocket trade topic path");
    return;
  }
  std::optional<asset::Symbol> symbol = KnownSymbol(path[0]);
  if (!symbol) return;
  Result<exchutil::Trade> trade = exchutil::TradeFromJSON(payload);
  if (!trade) {
    log_.Warn(trade.error(), "invalid WebSocket trade payload");
    return;
  }
  if (mc_) mc_->IncMessagesCount("trades", symbol->String());
  if (events_) events_->PublishTrade(*symbol, *trade);
}

void Exchange::HandleTicker(std::span<const std::string> path, const Json& payload) {
  // A bare "update@tickers" is refused here although it can be subscribed to: a ticker update has
  // to name its symbol.
  if (path.size() != 1) {
    log_.Warn("invalid WebSocket ticker topic path");
    return;
  }
  std::optional<asset::Symbol> symbol = KnownSymbol(path[0]);
  if (!symbol) return;
  Result<chartutil::Ticker> ticker = chartutil::TickerFromJSON(payload);
  if (!ticker) {
    log_.Warn(ticker.error(), "invalid WebSocket ticker payload");
    return;
  }
  // Overrides whatever status the parse left, so subscribers see a full ticker.
  ticker->Status = chartutil::TickerStatusFull;
  if (mc_) mc_->IncMessagesCount("tickers", symbol->String());
  if (events_) events_->PublishTicker(*symbol, *ticker);
}

// Gets no path: parts after "account" in the topic are ignored. HandlePositions works the same
// way.
void Exchange::HandleAccountInfo(const Json& payload) {
  Result<exchutil::AccountInfo> info = exchutil::AccountInfoFromJSON(payload);
  if (!info) {
    log_.Warn(info.error(), "invalid WebSocket account information payload");
    return;
  }
  if (mc_) mc_->IncMessagesCount("account-info", "all");
  if (events_) events_->PublishAccountInfo(*info);
}

void Exchange::HandlePositions(const Json& payload) {
  Result<exchutil::Positions> positions = exchutil::PositionsFromJSON(payload);
  if (!positions) {
    log_.Warn(positions.error(), "invalid WebSocket positions payload");
    return;
  }
  if (mc_) mc_->IncMessagesCount("positions", "all");
  if (events_) events_->PublishPositions(std::move(*positions));
}

void Exchange::HandleOrder(std::span<const std::string> path, const Json& payload) {
  // Status first, then symbol: "orders.filled.BTC_USDT" fits, "orders.BTC_USDT" is one part short.
  if (path.size() != 2) {
    log_.Warn("invalid WebSocket order topic path");
    return;
  }
  Result<exchutil::OrderStatus> status = exchutil::ParseOrderStatus(path[0]);
  // An unknown status is logged, unlike an unknown symbol below, which is dropped silently.
  if (!status) {
    log_.Warn(status.error(), "invalid WebSocket order topic status", {{"status", path[0]}});
    return;
  }
  std::optional<asset::Symbol> symbol = KnownSymbol(path[1]);
  if (!symbol) return;
  Result<exchutil::Order> order = exchutil::OrderFromJSON(payload);
  if (!order) {
    log_.Warn(order.error(), "invalid WebSocket order payload");
    return;
  }
  if (mc_) mc_->IncMessagesCount("orders", symbol->String());
  if (events_) events_->PublishOrder(*status, *symbol, *order);
}

}  // namespace qv::custom
