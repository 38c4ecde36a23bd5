/*
 * Answers HTTP requests for market data from the active exchange's adapter and relays broker
 * events to WebSocket topics. A request handler first gets the adapter through ActiveOrRespond,
 * then checks its query, calls the adapter and writes JSON or the adapter's error. The Bind
 * methods install hooks on a topic: subscribing opens or counts a broker subscription in the
 * shared State, and leaving takes it out again once nobody is left. State is guarded by its mutex,
 * and releases are called after the lock is given up. The hooks hold State and the broker
 * themselves, so they do not depend on the Handler still existing.
 */
#include "11_remote/remote/internal/exchange/live/handler.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "02_util/configutil/core.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/form.h"
#include "05_http/httpserver/respond.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/records.h"

namespace qv::remote::livedata {

const Error ErrNoSymbols = errutil::NewStatus(400, "no symbols provided");

namespace {

using httpserver::RespondError;

// A context without topic parameters and a name that is not among them both give "", which the
// callers hand on to the parsers like any other text.
std::string Param(const Context& ctx, std::string_view name) {
  const auto* params = wsserver::TopicParamFromContext(ctx);
  if (!params) return "";
  auto it = params->find(name);
  return it == params->end() ? std::string() : it->second;
}

// Whether a subscription's placeholders name the symbol (and interval):
// any spelling the parsers accept, so an alias gets what it counts toward.
bool Names(const Context& ctx, const asset::Symbol& symbol) {
  auto s = asset::ParseSymbol(Param(ctx, "symbol"));
  // Parsed values are compared, not texts, so BTC/USDT and BTC_USDT are the same symbol. Text that
  // does not parse names nothing.
  return s && *s == symbol;
}

bool Names(const Context& ctx, const asset::Symbol& symbol, const chartutil::Interval& interval) {
  if (!Names(ctx, symbol)) return false;
  auto i = chartutil::ParseInterval(Param(ctx, "interval"));
  return i && *i == interval;
}

// A publish filter that runs names once per topic text rather than once per
// subscription: the placeholders are what the text spells, so the many
// subscriptions that share a text share the answer. For one publish only.
template <class F>
wsserver::Filter OncePerTopic(F names) {
  // The lambda is mutable because it remembers the previous text and its answer. For the topic
  // texts A, A, B, A it runs names three times: just the text before is remembered, so neighbours
  // with equal text gain.
  return [names = std::move(names), last = std::string(), last_ok = false](
             const Context& sub, std::string_view topic) mutable {
    // An empty last means that nothing has been asked yet, so the initial false is not taken for
    // an answer.
    if (last.empty() || topic != last) {
      last_ok = names(sub);
      last.assign(topic);
    }
    return last_ok;
  };
}

// One query parameter's last value; nullopt when absent or empty.
std::optional<std::string> FormValue(const httpserver::Values& form, std::string_view key) {
  auto it = form.find(key);
  // The last of repeated values decides: limit=1&limit=5 gives 5, while limit=5&limit= gives
  // nullopt and does not fall back to 5.
  if (it == form.end() || it->second.empty() || it->second.back().empty()) return std::nullopt;
  return it->second.back();
}

// One subscriber of key leaves: once it was the last, the subscription
// comes out of subs and its release is handed back, to be called outside
// the lock.
template <class Map, class Key>
exchutil::Unsubscribe TakeIfLast(Map& subs, const Key& key) {
  // The caller must hold the State mutex. With two subscribers the first to leave takes the count
  // from 2 to 1 and gets nullptr; the second takes it to 0 and gets the release. An unknown key
  // changes nothing.
  auto it = subs.find(key);
  if (it == subs.end() || --it->second.count > 0) return nullptr;
  // Moved out before the erase, which destroys the counter that holds it.
  exchutil::Unsubscribe release = std::move(it->second.unsub);
  subs.erase(it);
  return release;
}

}  // namespace

// State sits behind a shared_ptr because the topic hooks keep copies of it and may run after the
// Handler is gone.
Handler::Handler(logutil::Logger log, std::shared_ptr<exchange::Activer> exchanges,
                 std::shared_ptr<exchutil::EventSubscriber> events)
    : log_(std::move(log)),
      exchanges_(std::move(exchanges)),
      events_(std::move(events)),
      state_(std::make_shared<State>()) {}

// The releases are collected under the lock and called after it, so no broker code runs while the
// mutex is held. Clearing the maps matters because hooks can still reach State: a later
// unsubscribe then finds no counter and cannot release a second time.
Handler::~Handler() {
  std::vector<exchutil::Unsubscribe> unsubs;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [k, c] : state_->tickers) unsubs.push_back(std::move(c.unsub));
    for (auto& [k, c] : state_->candles) unsubs.push_back(std::move(c.unsub));
    if (state_->positions) unsubs.push_back(std::move(state_->positions));
    if (state_->account) unsubs.push_back(std::move(state_->account));
    state_->tickers.clear();
    state_->candles.clear();
  }
  for (auto& u : unsubs) {
    if (u) u();
  }
}

Handler::Held Handler::HeldSubscriptions() {
  std::lock_guard lock(state_->mu);
  return {state_->tickers.size(), state_->candles.size(), static_cast<bool>(state_->positions),
          static_cast<bool>(state_->account)};
}

// Null means that the error answer has already been written, so the caller must return without
// writing another. Otherwise the returned pointer keeps the adapter alive until the request is
// done.
std::shared_ptr<exchutil::Adapter> Handler::ActiveOrRespond(httpserver::ResponseWriter& w) {
  auto ex = exchanges_->Active();
  if (!ex) RespondError(w, configutil::ErrNoActiveConfig, log_);
  return ex;
}

void Handler::FetchIntervals(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  exchutil::IntervalList intervals = ex->Intervals();  // keeps the list alive
  for (const auto& i : *intervals) list.push_back(i.String());
  httpserver::Respond(w, list, 200, log_);
}

void Handler::FetchSymbols(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Held in a variable for the same reason as the intervals above: the loop needs the list's owner
  // to last until its end.
  exchutil::SymbolList symbols = ex->Symbols();
  for (const auto& s : *symbols) list.push_back(s.String());
  httpserver::Respond(w, list, 200, log_);
}

void Handler::FetchTickers(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  if (r.QueryError()) return RespondError(w, httpserver::ErrInvalidFormData, log_);
  const auto& query = r.Query();
  auto it = query.find("symbols");
  if (it == query.end() || it->second.empty()) return RespondError(w, ErrNoSymbols, log_);
  std::vector<asset::Symbol> symbols;
  std::set<asset::Symbol> seen;
  for (const std::string& text : it->second) {
    auto s = asset::ParseSymbol(text);
    // One symbol that does not parse refuses the whole request, before the exchange is asked for
    // anything.
    if (!s) return RespondError(w, asset::ErrInvalidSymbol, log_);
    // Duplicates are found after parsing, so BTC_USDT and BTC/USDT count as one. The set takes its
    // copy first, which leaves the original free to be moved into the list.
    if (seen.insert(*s).second) symbols.push_back(std::move(*s));
  }
  auto tickers = ex->Tickers(r.ctx, symbols);
  if (!tickers) return RespondError(w, tickers.error(), log_);
  // The symbols asked for, in the order asked.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const asset::Symbol& s : symbols) {
    auto t = tickers->find(s);
    // A symbol for which the exchange returned no ticker is left out of the answer instead of
    // appearing as null.
    if (t == tickers->end()) continue;
    nlohmann::ordered_json j;
    chartutil::to_json(j, t->second);
    out[s.String()] = std::move(j);
  }
  httpserver::Respond(w, out, 200, log_);
}

void Handler::FetchCandles(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  if (r.QueryError()) return RespondError(w, httpserver::ErrInvalidFormData, log_);
  const auto& form = r.Query();
  exchutil::CandleOptions opts;
  auto symbol = FormValue(form, "symbol");
  auto interval = FormValue(form, "interval");
  auto limit = FormValue(form, "limit");
  // All three are required, and an empty value counts as absent. A bare "limit=" is refused here
  // just like no limit at all.
  if (!symbol || !interval || !limit) return RespondError(w, httpserver::ErrInvalidFormData, log_);
  auto s = asset::ParseSymbol(*symbol);
  auto i = chartutil::ParseInterval(*interval);
  int64_t n = 0;
  if (!s || !i || !httpserver::ParseSigned(*limit, n)) {
    return RespondError(w, httpserver::ErrInvalidFormData, log_);
  }
  opts.Symbol = std::move(*s);
  opts.Interval = std::move(*i);
  opts.Limit = n;
  // Optional: without it, or with an empty value, opts.EndTime keeps its default. A value that is
  // there but does not parse is refused.
  if (auto end = FormValue(form, "end-time")) {
    auto t = Time::ParseRFC3339(*end);
    if (!t) return RespondError(w, httpserver::ErrInvalidFormData, log_);
    opts.EndTime = *t;
  }
  auto candles = ex->Candles(r.ctx, opts);
  // What the exchange itself refuses, such as a symbol it does not know, comes back with the
  // adapter's own error.
  if (!candles) return RespondError(w, candles.error(), log_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : *candles) {
    nlohmann::ordered_json j;
    chartutil::to_json(j, c);
    list.push_back(std::move(j));
  }
  httpserver::Respond(w, list, 200, log_);
}

void Handler::FetchAccountInfo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  auto info = ex->AccountInfo(r.ctx);
  if (!info) return RespondError(w, info.error(), log_);
  nlohmann::ordered_json j;
  exchutil::to_json(j, *info);
  httpserver::Respond(w, j, 200, log_);
}

void Handler::FetchPositions(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ex = ActiveOrRespond(w);
  if (!ex) return;
  auto positions = ex->Positions(r.ctx);
  if (!positions) return RespondError(w, positions.error(), log_);
  // Started as an object because a default JSON value is null: should to_json add nothing for an
  // empty set, the answer is still {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  exchutil::to_json(j, *positions);
  httpserver::Respond(w, j, 200, log_);
}

void Handler::BindLiveTickerUpdate(std::shared_ptr<wsserver::Topic> topic) {
  // The topic owns the hooks set on it, so a strong pointer inside them would be a cycle that
  // keeps the topic alive for good.
  std::weak_ptr<wsserver::Topic> weak = topic;
  auto state = state_;
  auto events = events_;
  topic->OnSub([weak, state, events](const Context& ctx) {
    auto t = weak.lock();
    if (!t) return;
    std::string raw = Param(ctx, "symbol");
    // Held from the lookup to the emplace. Otherwise two first subscribers of a symbol could both
    // find no entry and both subscribe at the broker.
    std::lock_guard lock(state->mu);
    auto symbol = asset::ParseSymbol(raw);
    if (!symbol) {
      // The text has no symbol to compare, so the drop goes by the raw spelling and takes the
      // subscriptions with exactly that text. Nothing was counted for them, and the unsubscribe
      // hook fails to parse the same text and leaves the counters alone.
      t->Drop(ctx, errutil::Message(symbol.error()),
              [raw](const Context& c, std::string_view) { return Param(c, "symbol") == raw; });
      return;
    }
    if (auto it = state->tickers.find(*symbol); it != state->tickers.end()) {
      ++it->second.count;
      return;
    }
    // A copy for the callback, since the original is moved into the map as its key below.
    asset::Symbol s = *symbol;
    auto unsub =
        events->SubscribeTicker(s, [weak, s](const Context& c, const chartutil::Ticker& tk) {
          // A partial update is no ticker to show.
          if (tk.Status != chartutil::TickerStatusFull) return;
          auto t = weak.lock();
          if (!t) return;
          nlohmann::ordered_json j;
          chartutil::to_json(j, tk);
          // The filter refers to the callback's own symbol and carries its cached answer, so a
          // fresh one is made for each publish and must not be kept beyond it.
          t->Publish(c, j, OncePerTopic([&s](const Context& sub) { return Names(sub, s); }));
        });
    // The count starts at 1 for the subscriber that opened the stream.
    state->tickers.emplace(std::move(*symbol), Counter{1, std::move(unsub)});
  });
  topic->OnUnsub([state](const Context& ctx) {
    exchutil::Unsubscribe release;
    {
      std::lock_guard lock(state->mu);
      auto symbol = asset::ParseSymbol(Param(ctx, "symbol"));
      // A subscriber may leave under another spelling than the one that opened the stream; both
      // parse to the same key. Someone who subscribes between this and the release finds no entry
      // and opens a new broker subscription.
      if (symbol) release = TakeIfLast(state->tickers, *symbol);
    }
    if (release) release();
  });
}

void Handler::BindLiveCandleUpdate(std::shared_ptr<wsserver::Topic> topic) {
  std::weak_ptr<wsserver::Topic> weak = topic;
  auto state = state_;
  auto events = events_;
  topic->OnSub([weak, state, events](const Context& ctx) {
    auto t = weak.lock();
    if (!t) return;
    std::string raw_symbol = Param(ctx, "symbol");
    std::string raw_interval = Param(ctx, "interval");
    std::lock_guard lock(state->mu);
    auto symbol = asset::ParseSymbol(raw_symbol);
    // The interval is parsed only after a good symbol. The empty Result standing in otherwise is
    // not read, since the symbol's error is reported first: BTC-USDT with 2min gives the symbol's
    // message.
    Result<chartutil::Interval> interval =
        symbol ? chartutil::ParseInterval(raw_interval) : Result<chartutil::Interval>();
    if (!symbol || !interval) {
      Error err = !symbol ? symbol.error() : interval.error();
      t->Drop(ctx, errutil::Message(err),
              [raw_symbol, raw_interval](const Context& c, std::string_view) {
                // Both texts must match, so dropping BTC_USDT with 2min leaves a subscription to
                // BTC_USDT with 1min in place.
                return Param(c, "symbol") == raw_symbol && Param(c, "interval") == raw_interval;
              });
      return;
    }
    auto key = std::make_pair(*symbol, *interval);
    if (auto it = state->candles.find(key); it != state->candles.end()) {
      ++it->second.count;
      return;
    }
    asset::Symbol s = *symbol;
    chartutil::Interval i = *interval;
    auto unsub = events->SubscribeCandle(
        s, i, [weak, s, i](const Context& c, const chartutil::Candle& candle) {
          auto t = weak.lock();
          if (!t) return;
          nlohmann::ordered_json j;
          chartutil::to_json(j, candle);
          t->Publish(c, j, OncePerTopic([&](const Context& sub) { return Names(sub, s, i); }));
        });
    state->candles.emplace(std::move(key), Counter{1, std::move(unsub)});
  });
  topic->OnUnsub([state](const Context& ctx) {
    exchutil::Unsubscribe release;
    {
      std::lock_guard lock(state->mu);
      auto symbol = asset::ParseSymbol(Param(ctx, "symbol"));
      auto interval = chartutil::ParseInterval(Param(ctx, "interval"));
      // If either part does not parse, the subscription was dropped without being counted, so
      // there is nothing to take back.
      if (symbol && interval) {
        release = TakeIfLast(state->candles, std::make_pair(*symbol, *interval));
      }
    }
    if (release) release();
  });
}

void Handler::BindLivePositionsUpdate(std::shared_ptr<wsserver::Topic> topic) {
  std::weak_ptr<wsserver::Topic> weak = topic;
  auto state = state_;
  auto events = events_;
  // Without placeholders there is one stream, so the topic's first and last subscriber replace the
  // counting, and the stored release doubles as the mark that the stream is open.
  topic->OnFirstSub([weak, state, events](const Context&) {
    std::lock_guard lock(state->mu);
    // Subscribing again would overwrite the release of the running subscription, and nothing could
    // end it any more.
    if (state->positions) return;
    state->positions = events->SubscribePositions([weak](const Context& c, exchutil::Positions p) {
      auto t = weak.lock();
      if (!t) return;
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      exchutil::to_json(j, p);
      t->Publish(c, j);
    });
  });
  topic->OnLastUnsub([state](const Context&) {
    exchutil::Unsubscribe release;
    {
      std::lock_guard lock(state->mu);
      // The slot is emptied under the lock, so the next first subscriber opens the stream anew.
      release = std::exchange(state->positions, nullptr);
    }
    if (release) release();
  });
}

void Handler::BindLiveAccountInfoUpdate(std::shared_ptr<wsserver::Topic> topic) {
  std::weak_ptr<wsserver::Topic> weak = topic;
  auto state = state_;
  auto events = events_;
  // Follows the same scheme as positions, with a slot of its own, so either stream can start and
  // end without the other.
  topic->OnFirstSub([weak, state, events](const Context&) {
    std::lock_guard lock(state->mu);
    if (state->account) return;
    state->account =
        events->SubscribeAccountInfo([weak](const Context& c, const exchutil::AccountInfo& info) {
          auto t = weak.lock();
          if (!t) return;
          nlohmann::ordered_json j;
          exchutil::to_json(j, info);
          t->Publish(c, j);
        });
  });
  topic->OnLastUnsub([state](const Context&) {
    exchutil::Unsubscribe release;
    {
      std::lock_guard lock(state->mu);
      release = std::exchange(state->account, nullptr);
    }
    if (release) release();
  });
}

}  // namespace qv::remote::livedata
