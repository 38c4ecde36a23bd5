/*
 * Runs the two WebSocket connections of a Coinbase connector, from opening to teardown.
 * InitWsClient opens both streams with OpenStream before SetupWs installs a reader, subscribes the
 * fixed channels and ties market channels to broker hooks. The reader decodes a message and checks
 * its sequence number in arrival order, then passes it to a task that ends in HandleMessage and
 * one of four handlers. Those decode the payload in full before they act on it. The keeper of a
 * stream is shared state: hooks change it, confirmations settle it, and product lookups consult
 * it.
 */
#include "10_exchange/live/coinbase/stream.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/jsonutil/parse.h"
#include "02_util/mathutil/mathutil.h"
#include "03_log/logutil/recover.h"
#include "03_log/timeutil/periodic_exec.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/coinbase/decode.h"
#include "10_exchange/live/internal/wsutil/teardown.h"

namespace qv::coinbase {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;
using live::wsutil::GroupedSubKeeper;

namespace {

// The list member key of obj (missing or null: empty).
Result<const Json*> ListOf(const Json& obj, std::string_view key) {
  // Static, because callers get a pointer that must outlive this call. In the other successful
  // case the pointer leads into obj, so it is valid only as long as obj is.
  static const Json kEmpty = Json::array();
  if (!obj.is_object()) return Fail(jf::Invalid("event"));
  const Json* m = jf::Member(obj, key);
  if (m == nullptr) return &kEmpty;
  if (!m->is_array()) return Fail(jf::Invalid(key));
  return m;
}

// One element that is not a string fails the whole list, so a caller never works on part of it.
// Order and duplicates are kept as received.
Result<std::vector<std::string>> Texts(const Json& obj, std::string_view key) {
  Result<const Json*> list = ListOf(obj, key);
  if (!list) return Fail(list.error());
  std::vector<std::string> out;
  for (const Json& e : **list) {
    if (!e.is_string()) return Fail(jf::Invalid(key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The match is exact, capitals included. Trade and order handlers skip an entry whose side fails
// here and go on with the next.
Result<exchutil::Side> StreamSide(std::string_view side) {
  if (side == "BUY") return exchutil::Side::kBuy;
  if (side == "SELL") return exchutil::Side::kSell;
  return Fail(exchutil::ErrInvalidSide);
}

}  // namespace

// The keeper files the "user" channel under this value, so subscribing, confirming and asking for
// its state must all pass it. WsFormatter::Message recognises it and sends no product ids.
const asset::Symbol& AllSymbols() {
  static const asset::Symbol kAll("~~ALL SYMBOLS~~", "~~ALL SYMBOLS~~");
  return kAll;
}

std::optional<asset::Symbol> MarketProductSymbol(
    const Products& products, std::string_view id,
    const std::function<bool(const asset::Symbol&)>& subscribed) {
  // The exact id goes first, so a product listed in its own right is not redirected to its USDC
  // neighbour.
  if (Result<asset::Symbol> s = products.FindSymbol(id)) return *s;
  constexpr std::string_view kUSD = "-USD";
  // The suffix has four characters, and an id must be longer than that: a bare "-USD" names no
  // base currency and is refused before the suffix is compared.
  if (id.size() <= kUSD.size() || id.substr(id.size() - kUSD.size()) != kUSD) return std::nullopt;
  // Appending one letter turns the suffix into the USDC one: "BTC-USD" becomes "BTC-USDC". The
  // result must be a known product and also pass subscribed, or the id stays unresolved.
  Result<asset::Symbol> s = products.FindSymbol(std::string(id) + "C");
  if (!s || !subscribed(*s)) return std::nullopt;
  return *s;
}

bool SeqMemory::TryUpdate(uint64_t n, const Context& conn) {
  MutexLock lock(mu_);
  // Tested under the lock, before last_ is touched. If a late message numbered 5000 from an ended
  // connection got in after Reset, the next connection's messages up to 5000 would all be refused
  // as old.
  if (conn.Done()) return false;
  // With 7 remembered, 6 and 7 are refused and 9 is accepted; an 8 that comes afterwards is
  // refused too. A gap in the numbers is accepted without notice.
  if (last_ && n <= *last_) return false;
  last_ = n;
  return true;
}

// An empty memory, unlike a zero, lets the next connection start at any number, 0 included.
// ResettingKeeper::ResetAll and CloseStream both come here.
void SeqMemory::Reset() {
  MutexLock lock(mu_);
  last_.reset();
}

// Before any refusal not_before_ holds its zero value. The comparison includes the end point, so a
// task that wakes exactly when the wait is over finds the gate open.
bool UserChannelGate::Open() const {
  MutexLock lock(mu_);
  return clock_->SteadyNow() >= not_before_;
}

// The wait returned is the current one; the doubling applies to the refusal after it. From a first
// wait of 30 s the waits are 30, 60, 120, 240 and 480 s, then 600 s from there on, as 960 is cut
// to the cap.
Duration UserChannelGate::Refused() {
  MutexLock lock(mu_);
  const Duration wait = next_;
  not_before_ = clock_->SteadyNow() + wait;
  // A first wait above kUserRetryMax becomes the cap itself, so the wait can never shrink below
  // where it began.
  next_ = std::min(2 * next_, std::max(kUserRetryMax, first_));
  return wait;
}

// Also opens the gate at once, whatever was left of a wait. Calling it again for a channel already
// confirmed changes nothing.
void UserChannelGate::Confirmed() {
  MutexLock lock(mu_);
  next_ = first_;
  not_before_ = SteadyTime{};
}

std::optional<nlohmann::ordered_json> WsFormatter::Message(
    std::string_view type, std::string_view channel, std::span<const asset::Symbol> symbols) const {
  // An unsubscribe passes even while the gate is closed. The test comes before the token is asked
  // for, so a message held back needs no JWT.
  if (type == "subscribe" && channel == kUserChannel && user_gate_ && !user_gate_->Open()) {
    return std::nullopt;  // still owed: a run after the back-off sends it
  }
  Result<std::string> token = credentials_->Token();
  if (!token) {
    logutil::CriticalSkipFrames(token.error(), 2, log_)
        .Msg("cannot generate a WebSocket request JWT");
    return std::nullopt;  // still owed: the next run tries again
  }
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  // The placeholder is no product and must not reach FindProductID; ids then stays empty and the
  // message goes out without "product_ids".
  if (!(symbols.size() == 1 && symbols[0] == AllSymbols())) {
    for (const asset::Symbol& s : symbols) {
      if (Result<std::string> id = products_->FindProductID(s)) ids.push_back(std::move(*id));
    }
  }
  nlohmann::ordered_json m = {{"type", type},
                              {"jwt", std::move(*token)},
                              {"timestamp", std::to_string(Now().Unix())},
                              {"channel", channel}};
  if (!ids.empty()) m["product_ids"] = std::move(ids);
  return m;
}

// A repeated call returns success without touching the streams in place. The members ws_ and
// user_ws_ are set together at the end under ws_mu_, so a failure on the way leaves both unset.
Error Exchange::InitWsClient(const Context& ctx) {
  {
    MutexLock lock(ws_mu_);
    if (ws_) return Error();  // set up by an earlier Init
  }
  log_.Debug("initializing a WebSocket client");
  // Both or neither: a connector without its orders' stream would place
  // orders it cannot follow.
  Result<std::shared_ptr<Stream>> market = OpenStream(ctx, Connection::kMarket);
  if (!market) return market.error();
  Result<std::shared_ptr<Stream>> user = OpenStream(ctx, Connection::kUser);
  if (!user) {
    // The market stream has no reader, hooks or subscriptions yet, but its keeper and client exist
    // and must be shut down.
    CloseStream(**market);
    return user.error();
  }
  const std::vector<asset::Symbol> all = products_->All();
  // Set on both streams before SetupWs, which subscribes it. HandleConfirmations later confirms
  // the heartbeat channel under the same symbol, so the two must agree.
  const asset::Symbol heartbeat = all.empty() ? asset::Symbol() : all.front();
  (*market)->heartbeat = heartbeat;
  (*user)->heartbeat = heartbeat;
  // Set up only after both streams are open: otherwise a failed user connection would leave broker
  // hooks to be undone on the market one.
  SetupWs(*market);
  SetupWs(*user);
  MutexLock lock(ws_mu_);
  ws_ = std::move(*market);
  user_ws_ = std::move(*user);
  return Error();
}

Result<std::shared_ptr<Exchange::Stream>> Exchange::OpenStream(const Context& ctx,
                                                               Connection conn) {
  auto stream = std::make_shared<Stream>();
  stream->user = conn == Connection::kUser;
  // Created before the formatter, which shares it: a refusal noted by the reader holds back the
  // formatter's next subscribe message. The market stream's gate stays null.
  if (stream->user) stream->user_gate = std::make_shared<UserChannelGate>(user_retry_, clock_);
  stream->keeper = std::make_shared<GroupedSubKeeper>(
      std::make_shared<WsFormatter>(log_, credentials_, products_, stream->user_gate),
      live::wsutil::kPayloadPause, true);
  stream->seq = std::make_shared<SeqMemory>();
  // The client gets this wrapper, so that its resets clear the sequence memory as well. The rest
  // of the connector works on the inner keeper directly.
  stream->client_keeper = std::make_shared<ResettingKeeper>(stream->keeper, stream->seq);

  live::wsutil::SubClientOptions opts;
  opts.URL = stream->user ? user_stream_url_ : stream_url_;
  opts.ReadLimit = live::wsutil::kStreamReadLimit;
  opts.BaseContext = live::wsutil::RetryingBaseContext;
  // "heartbeats" is subscribed for the connection's life: a second without
  // a message is already odd, half a minute is a lost path.
  opts.watchdog.silence = stream_silence_;
  Result<std::unique_ptr<live::wsutil::SubClient>> client = live::wsutil::NewSubClient(
      ctx, stream->client_keeper, log_.With({{"connection", stream->user ? "user" : "market"}}),
      std::move(opts));
  if (!client) {
    // CloseStream cannot be used here, since it dereferences the client that was not created. The
    // keeper is closed on its own.
    stream->keeper->Close();
    return Fail(client.error());
  }
  stream->client = std::move(*client);
  return stream;
}

// Needs a stream whose client is open and whose heartbeat symbol is set. The reader goes in before
// the subscriptions, so that their answers find it in place.
void Exchange::SetupWs(const std::shared_ptr<Stream>& stream) {
  // The reader's closure lives in the client, which the stream owns and
  // closes before it goes: a plain pointer back is safe.
  Stream* st = stream.get();
  stream->client->OnReadInOrder([this, st](const Context& conn, std::string_view text) {
    // Shared, because the handler task reads the message after this callback has returned.
    auto msg = std::make_shared<const Json>(jsonutil::Parse<Json>(text));
    Result<StreamMessage> read = ReadStreamMessage(*msg);
    if (!read) {
      logutil::Critical(read.error(), log_).Msg("invalid WebSocket data");
      return;
    }
    auto& [type, message, channel, seq] = *read;
    // Errors are dealt with before the sequence check, so they neither need an acceptable number
    // nor advance the memory.
    if (type == "error") {
      // Coinbase names no channel in its errors. Only "user" needs the
      // key's rights, so an error on its connection while it is
      // unconfirmed is taken as its refusal: market data goes on, the
      // account stream waits for its back-off.
      if (st->user &&
          st->keeper->State(kUserChannel, AllSymbols()) == live::wsutil::SubState::kPendingSub) {
        // Starts the back-off before the retry task begins its sleep. Both use the same clock, so
        // the gate has opened by the time the sleep has run its length and the poke finds the
        // message allowed.
        const Duration wait = st->user_gate->Refused();
        log_.Error(Errorf("coinbase: {}", message), "cannot subscribe to the user channel",
                   {{"error_message", message}, {"retry_in", FormatDuration(wait)}});
        // Nothing else changes on this connection to start a run sooner.
        st->handlers.Go([st, wait, clock = clock_](const Context& ctx) {
          // No poke is sent when the sleep reports failure. The plain pointer holds because
          // CloseStream waits for the handler tasks before it clears the stream.
          if (SleepFor(ctx, clock, wait)) st->client_keeper->Poke(ctx);
        });
        return;
      }
      log_.Warn("error received from the server", {{"error_message", message}});
      return;
    }
    // Here, in arrival order: a handler that runs late can never make an
    // earlier message look out of order.
    if (!st->seq->TryUpdate(seq, conn)) {
      log_.Debug("received an event that is out of order", {{"sequence_num", seq}});
      return;
    }
    // Each connection carries its own channels; heartbeats count only by
    // their number.
    const bool wanted = channel == kSubscriptionsChannel ||
                        (st->user ? channel == kUserChannel
                                  : channel == kMarketTradesChannel || channel == kTickerChannel);
    // The number of an unwanted message has already been remembered above, which is all that
    // heartbeats are read for.
    if (!wanted) return;
    // Arrival order ends here: the tasks of two messages may overlap, so a handler cannot count on
    // an earlier message being finished.
    st->handlers.Go([this, st, msg, channel = std::move(channel)](const Context&) {
      HandleMessage(*st, *msg, channel);
    });
  });

  // The hooks below capture k by value, which copies the shared pointer and not this reference.
  // The keeper thus lives as long as a hook holds it.
  const std::shared_ptr<GroupedSubKeeper>& k = stream->keeper;
  k->Subscribe(kHeartbeatsChannel, {stream->heartbeat});
  if (stream->user) {
    k->Subscribe(kUserChannel, {AllSymbols()});
    return;
  }
  // Without an event broker nobody can ask for market data, and the market connection carries
  // heartbeats alone.
  if (!events_) return;

  // The hooks hold the keeper and the products, never the connector: a
  // hook task may outlive Close.
  exchutil::EventPublisher& ev = *events_;
  auto& hooks = stream->hooks;
  auto products = products_;
  hooks.push_back(ev.OnFirstTradeSub(
      [k](const Context&, const asset::Symbol& s) { k->Subscribe(kMarketTradesChannel, {s}); }));
  hooks.push_back(ev.OnLastTradeUnsub(
      [k](const Context&, const asset::Symbol& s) { k->Unsubscribe(kMarketTradesChannel, {s}); }));
  hooks.push_back(ev.OnFirstTickerSub(
      [k](const Context&, const asset::Symbol& s) { k->Subscribe(kTickerChannel, {s}); }));
  hooks.push_back(ev.OnLastTickerUnsub(
      [k](const Context&, const asset::Symbol& s) { k->Unsubscribe(kTickerChannel, {s}); }));
  // The product list is asked for when the hook runs, not at setup.
  hooks.push_back(ev.OnFirstAllTickersSub(
      [k, products](const Context&) { k->Subscribe(kTickerChannel, products->All()); }));
  hooks.push_back(ev.OnLastAllTickersUnsub(
      [k, products](const Context&) { k->Unsubscribe(kTickerChannel, products->All()); }));
}

// The order matters: with the client down first, no reader adds tasks while the handlers are being
// waited for. Those tasks read the heartbeat symbol and the keeper through a plain pointer, so the
// fields are cleared last.
void Exchange::CloseStream(Stream& st) {
  live::wsutil::TearDownStream(st.hooks, *st.keeper, *st.client);
  st.handlers.CloseAndWait();
  st.heartbeat = asset::Symbol();
  st.seq->Reset();
}

live::wsutil::SubState Exchange::StreamSubscription(Connection conn, std::string_view channel,
                                                    const asset::Symbol& symbol) const {
  std::shared_ptr<Stream> st = CurrentStream(conn);
  return st ? st->keeper->State(channel, symbol) : live::wsutil::SubState::kAbsent;
}

// Any channel other than "user" is looked up on the market connection, so "heartbeats" here means
// the market one.
live::wsutil::SubState Exchange::StreamSubscription(std::string_view channel,
                                                    const asset::Symbol& symbol) const {
  return StreamSubscription(channel == kUserChannel ? Connection::kUser : Connection::kMarket,
                            channel, symbol);
}

asset::Symbol Exchange::HeartbeatSymbol() const {
  std::shared_ptr<Stream> st = CurrentStream();
  return st ? st->heartbeat : asset::Symbol();
}

// A subscription still awaiting its answer counts as subscribed. It has to: the confirmation
// itself is resolved through here, and with "BTC-USDC" pending, a listed "BTC-USD" that is no
// known product must lead back to it.
std::optional<asset::Symbol> Exchange::StreamSymbol(const Stream& stream, std::string_view channel,
                                                    std::string_view product_id) const {
  return MarketProductSymbol(*products_, product_id, [&](const asset::Symbol& s) {
    return stream.keeper->State(channel, s) != live::wsutil::SubState::kAbsent;
  });
}

void Exchange::HandleMessage(const Stream& stream, const Json& msg, std::string_view channel) {
  if (channel == kSubscriptionsChannel) {
    HandleConfirmations(stream, msg);
  } else if (channel == kMarketTradesChannel) {
    HandleMarketTrades(stream, msg);
  } else if (channel == kTickerChannel) {
    HandleTicker(stream, msg);
  } else if (channel == kUserChannel) {
    HandleOrder(msg);
  }
}

// The pointer returned leads into msg, so msg must outlive its use. Failures are logged here, and
// callers simply return.
Result<const Json*> OneEvent(const Json& msg, std::string_view kind, const logutil::Logger& log) {
  Result<const Json*> events = ListOf(msg, "events");
  if (!events) {
    logutil::CriticalSkipFrames(events.error(), 3, log)
        .Msg(fmt::format("invalid WebSocket {} payload", kind));
    return Fail(events.error());
  }
  // Exactly one is required: an empty or absent list is refused as well, so the element read below
  // exists.
  if ((*events)->size() != 1) {
    Error err = Errorf("{} events array contains more than 1 element", kind);
    logutil::CriticalSkipFrames(err, 3, log)
        .Msg(fmt::format("invalid WebSocket {} events array", kind));
    return Fail(err);
  }
  return &(**events)[0];
}

Result<StreamMessage> ReadStreamMessage(const Json& msg) {
  StreamMessage out;
  if (!msg.is_object()) return Fail(jf::Invalid("message"));
  // All four reads run before the loop looks at the first result; when several fail, the error
  // reported is the first in this order.
  for (Error err :
       {jf::ReadString(msg, "type", &out.type), jf::ReadString(msg, "message", &out.message),
        jf::ReadString(msg, "channel", &out.channel), jf::ReadInt(msg, "sequence_num", &out.seq)}) {
    if (err) return Fail(err);
  }
  return out;
}

// The position is the channel: 0 heartbeats, 1 user, 2 market trades, 3 ticker.
// HandleConfirmations indexes by the same order, so the two tables must change together. A missing
// "subscriptions" member gives four empty lists, which mean that nothing is held.
Result<std::array<std::vector<std::string>, 4>> ReadSubscriptions(const Json& event) {
  static const Json kNone = Json::object();
  const Json* subs = event.is_object() ? jf::Member(event, "subscriptions") : nullptr;
  if (subs != nullptr && !subs->is_object()) return Fail(jf::Invalid("subscriptions"));
  const std::string_view channels[4] = {kHeartbeatsChannel, kUserChannel, kMarketTradesChannel,
                                        kTickerChannel};
  std::array<std::vector<std::string>, 4> out;
  for (int i = 0; i < 4; ++i) {
    Result<std::vector<std::string>> list = Texts(subs ? *subs : kNone, channels[i]);
    if (!list) return Fail(list.error());
    out[i] = std::move(*list);
  }
  return out;
}

Result<TradesEvent> ReadTradesEvent(const Json& event) {
  TradesEvent out;
  std::string type;
  if (!event.is_object()) return Fail(jf::Invalid("event"));
  if (Error err = jf::ReadString(event, "type", &type)) return Fail(err);
  out.update = type == "update";
  // Returns before the trades are looked at, so the contents of a snapshot cannot cause an error.
  if (!out.update) return out;
  Result<const Json*> list = ListOf(event, "trades");
  if (!list) return Fail(list.error());
  for (const Json& t : **list) {
    StreamTrade p;
    // Holds the first failure and skips the reads after it, which also keeps them off an element
    // that is no object. One bad trade fails the event, and none of its trades is published.
    Error err = t.is_object() ? Error() : jf::Invalid("trades");
    if (!err) err = jf::ReadString(t, "product_id", &p.product);
    if (!err) err = jf::ReadString(t, "side", &p.side);
    if (!err) err = jf::ReadDecimal(t, "price", &p.trade.Price);
    if (!err) err = jf::ReadDecimal(t, "size", &p.trade.Quantity);
    if (!err) err = jf::ReadTime(t, "time", &p.trade.Timestamp);
    if (err) return Fail(err);
    out.trades.push_back(std::move(p));
  }
  return out;
}

// The event's type is not read, so tickers are taken from snapshots and updates alike.
Result<std::vector<StreamTicker>> ReadTickerEvent(const Json& event) {
  Result<const Json*> list = ListOf(event, "tickers");
  if (!list) return Fail(list.error());
  std::vector<StreamTicker> out;
  for (const Json& t : **list) {
    StreamTicker p;
    Error err = t.is_object() ? Error() : jf::Invalid("tickers");
    if (!err) err = jf::ReadString(t, "product_id", &p.product);
    if (!err) err = jf::ReadDecimal(t, "price", &p.ticker.Last);
    if (!err) err = jf::ReadDecimal(t, "volume_24_h", &p.ticker.Volume);
    if (!err) err = jf::ReadDecimal(t, "price_percent_chg_24_h", &p.ticker.PercentChange);
    if (err) return Fail(err);
    out.push_back(std::move(p));
  }
  return out;
}

// Side, type and status stay text here. An unfamiliar value therefore does not fail the event;
// HandleOrder decides about each order on its own.
Result<std::vector<StreamOrder>> ReadOrderEvent(const Json& event) {
  Result<const Json*> list = ListOf(event, "orders");
  if (!list) return Fail(list.error());
  std::vector<StreamOrder> out;
  for (const Json& o : **list) {
    StreamOrder p;
    Error err = o.is_object() ? Error() : jf::Invalid("orders");
    if (!err) err = jf::ReadString(o, "order_id", &p.id);
    // An order without its id could never be matched to one of ours.
    if (!err && p.id.empty()) err = jf::Invalid("order_id");
    if (!err) err = jf::ReadDecimal(o, "cumulative_quantity", &p.filled);
    if (!err) err = jf::ReadDecimal(o, "avg_price", &p.average);
    if (!err) err = jf::ReadString(o, "status", &p.status);
    if (!err) err = jf::ReadString(o, "product_id", &p.product);
    if (!err) err = jf::ReadString(o, "order_side", &p.side);
    if (!err) err = jf::ReadString(o, "order_type", &p.type);
    if (err) return Fail(err);
    out.push_back(std::move(p));
  }
  return out;
}

void Exchange::HandleConfirmations(const Stream& stream, const Json& msg) {
  Result<const Json*> event = OneEvent(msg, "subscription confirmation", log_);
  if (!event) return;
  Result<std::array<std::vector<std::string>, 4>> read = ReadSubscriptions(**event);
  if (!read) {
    logutil::Critical(read.error(), log_)
        .Msg("invalid WebSocket subscription confirmation payload");
    return;
  }
  const std::array<std::vector<std::string>, 4>& lists = *read;
  const std::string_view channels[4] = {kHeartbeatsChannel, kUserChannel, kMarketTradesChannel,
                                        kTickerChannel};
  if (mc_) mc_->IncMessagesCount("confirmations", "all");

  GroupedSubKeeper& k = *stream.keeper;
  // A channel without product ids is confirmed by its one entry. Each
  // connection's list speaks of its own channels only.
  const std::pair<std::string_view, asset::Symbol> fixed[2] = {
      {kHeartbeatsChannel, stream.heartbeat}, {kUserChannel, AllSymbols()}};
  // The user channel held again (at first, or after a reconnection): order
  // tracking brings its open orders up to date from the order list.
  const bool user_held_again =
      stream.user && lists[1].size() == 1 &&
      k.State(kUserChannel, AllSymbols()) == live::wsutil::SubState::kPendingSub;
  // Follows the state query above, which must see the channel still pending: the ConfirmSub in the
  // loop below would settle it and hide that it was just regained.
  if (stream.user && lists[1].size() == 1) stream.user_gate->Confirmed();
  const int fixed_end = stream.user ? 2 : 1;     // the market connection holds no "user"
  const int channels_end = stream.user ? 2 : 4;  // the user one no market channel
  for (int i = 0; i < fixed_end; ++i) {
    if (lists[i].size() == 1) {
      k.ConfirmSub(fixed[i].first, {fixed[i].second});
    } else {
      // Reached for an empty list, and for one with several entries too, since one entry is what
      // confirms these channels.
      k.ConfirmUnsub(fixed[i].first, false, {fixed[i].second});
    }
  }
  // Runs for the market connection alone; on the user one channels_end is 2 and the market
  // channels are left untouched.
  for (int i = 2; i < channels_end; ++i) {
    std::vector<asset::Symbol> listed;
    for (const std::string& id : lists[i]) {
      // An id that resolves to no symbol is left out, and so confirms nothing.
      if (std::optional<asset::Symbol> s = StreamSymbol(stream, channels[i], id)) {
        listed.push_back(std::move(*s));
      }
    }
    // The server lists all it holds: the rest is unsubscribed.
    k.ConfirmSub(channels[i], listed);
    k.ConfirmUnsub(channels[i], true, listed);
  }
  // Published after the keeper has been updated, so whoever reacts to it finds the channel
  // confirmed.
  if (user_held_again && events_) events_->PublishOrderStreamSubscribed();
}

void Exchange::HandleMarketTrades(const Stream& stream, const Json& msg) {
  Result<const Json*> event = OneEvent(msg, "trade", log_);
  if (!event) return;
  Result<TradesEvent> read = ReadTradesEvent(**event);
  if (!read) {
    logutil::Critical(read.error(), log_).Msg("invalid WebSocket trade payload");
    return;
  }
  // An event that is not an update arrives here with an empty list and publishes nothing. A trade
  // with an unresolved product or side is skipped without holding up the others.
  for (StreamTrade& p : read->trades) {
    std::optional<asset::Symbol> symbol = StreamSymbol(stream, kMarketTradesChannel, p.product);
    if (!symbol) continue;
    Result<exchutil::Side> side = StreamSide(p.side);
    if (!side) continue;
    p.trade.Side = std::move(*side);
    if (mc_) mc_->IncMessagesCount("trades", symbol->String());
    if (events_) events_->PublishTrade(*symbol, p.trade);
  }
}

void Exchange::HandleTicker(const Stream& stream, const Json& msg) {
  Result<const Json*> event = OneEvent(msg, "ticker", log_);
  if (!event) return;
  Result<std::vector<StreamTicker>> tickers = ReadTickerEvent(**event);
  if (!tickers) {
    logutil::Critical(tickers.error(), log_).Msg("invalid WebSocket ticker payload");
    return;
  }
  for (StreamTicker& p : *tickers) {
    std::optional<asset::Symbol> symbol = StreamSymbol(stream, kTickerChannel, p.product);
    if (!symbol) continue;
    chartutil::Ticker& t = p.ticker;
    // The message gives the change as a percentage; the change in price is worked out from it and
    // the last price.
    t.Change = mathutil::PercentToUnitChange(t.Last, t.PercentChange);
    // Ask and bid come from the best bid/ask poll.
    t.Status = chartutil::TickerStatusStats;
    if (mc_) mc_->IncMessagesCount("tickers", symbol->String());
    if (events_) events_->PublishTicker(*symbol, t);
  }
}

// Orders that are skipped do not stop the position poll from being triggered at the end; a payload
// that cannot be decoded does, as it returns first.
void Exchange::HandleOrder(const Json& msg) {
  Result<const Json*> event = OneEvent(msg, "order", log_);
  if (!event) return;
  Result<std::vector<StreamOrder>> orders = ReadOrderEvent(**event);
  if (!orders) {
    logutil::Critical(orders.error(), log_).Msg("invalid WebSocket order payload");
    return;
  }
  for (const StreamOrder& p : *orders) {
    // Compared exactly: an order of any other type is neither counted nor published.
    if (p.type != "Limit") continue;
    // The order's own product id, never the shared book's.
    Result<asset::Symbol> symbol = products_->FindSymbol(p.product);
    if (!symbol) continue;
    Result<exchutil::Side> side = StreamSide(p.side);
    if (!side) continue;
    if (mc_) mc_->IncMessagesCount("orders", symbol->String());
    // The fields set below are all that the event carries; the others keep their defaults, so a
    // receiver must not read them as the order's terms.
    exchutil::Order order;
    order.ID = p.id;
    order.Side = std::move(*side);
    // The total filled so far, not the part added by this message; a receiver must replace its
    // figure and not add to it.
    order.FilledQuantity = p.filled;
    order.AveragePrice = p.average;
    // Coinbase's other statuses (pending, queued) change nothing tracked.
    std::optional<exchutil::OrderStatus> status;
    // An "OPEN" order with 0 filled is published as kOpen, and with 0.4 filled as
    // kPartiallyFilled.
    if (p.status == "OPEN") {
      // Nothing filled yet is an accepted order, which order tracking
      // must see as open to track it at all.
      status = p.filled.IsZero() ? exchutil::OrderStatus::kOpen
                                 : exchutil::OrderStatus::kPartiallyFilled;
    } else if (p.status == "FILLED") {
      status = exchutil::OrderStatus::kFilled;
    } else if (p.status == "CANCELLED" || p.status == "EXPIRED" || p.status == "FAILED") {
      // Final without a fill to come: closed, or tracking would wait on it
      // for good.
      status = exchutil::OrderStatus::kCancelled;
    }
    // An unmatched status leaves this empty: the message has been counted but no order event goes
    // out.
    if (status && events_) events_->PublishOrder(*status, *symbol, order);
  }
  // The balances changed with the order: soon, not in two minutes.
  positions_poll_->Trigger();
}

}  // namespace qv::coinbase
