// Candles: the read path (memory, market database, live exchange), the
// candle relay and the candles built from trades.
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "03_log/timeutil/clock.h"
#include "07_strategy/exchproxy/validators.h"
#include "10_exchange/cache/state.h"

namespace qv::cache {

namespace {

using chartutil::Interval;
using Bar = chartutil::Candle;  // cache::Candle is the stored form

}  // namespace

std::string Exchange::State::CandleKey(const asset::Symbol& symbol, const Interval& interval) {
  std::string key = symbol.String();
  key += ':';
  key += interval.String();
  return key;
}

Result<std::vector<Bar>> Exchange::Candles(const Context& ctx,
                                           const exchutil::CandleOptions& opts) {
  State& s = *state_;
  s.log.Debug("fetching candles");
  const Time now = s.clock->Now();
  if (opts.Limit < 1) return s.FetchLiveCandles(ctx, opts, now);

  const Time period = opts.Interval.CurrentStart(now);
  exchutil::CandleOptions work = opts;
  std::optional<Bar> cached;
  if (opts.EndTime.IsZero() || !opts.EndTime.Before(period)) {
    work.EndTime = Time();
    if (auto item = s.candles.Get(State::CandleKey(opts.Symbol, opts.Interval))) {
      Bar m = item->Value();
      // Only the candle of the period in progress answers for "now": one
      // left from an earlier period (no event since) is not the newest.
      if (m.OpenedAt == period) {
        if (opts.Limit == 1) {
          s.Count(s.metrics.candle_memory_cache_uses, 1,
                  {{"symbol", opts.Symbol.String()}, {"interval", opts.Interval.String()}});
          return std::vector<Bar>{std::move(m)};
        }
        work.Limit = opts.Limit - 1;
        work.EndTime = m.OpenedAt.Add(-kSecond);
        cached = std::move(m);
      }
    }
  }

  Result<std::optional<std::vector<Bar>>> stored = s.FetchDBCandles(ctx, work);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    std::vector<Bar>& rows = **stored;
    if (!cached) return std::move(rows);
    if (cached->OpenedAt == opts.Interval.NextTime(rows.back().OpenedAt, 1)) {
      s.Count(s.metrics.candle_memory_cache_uses, 1,
              {{"symbol", opts.Symbol.String()}, {"interval", opts.Interval.String()}});
      rows.push_back(std::move(*cached));
      return std::move(rows);
    }
  }
  return s.FetchLiveCandles(ctx, opts, now);
}

Result<std::optional<std::vector<Bar>>> Exchange::State::FetchDBCandles(
    const Context& ctx, const exchutil::CandleOptions& work) {
  using Found = std::optional<std::vector<Bar>>;
  if (work.EndTime.IsZero() || work.Limit < 1) return Found();
  const std::string key = CandleKey(work.Symbol, work.Interval);
  const Time now = clock->Now();
  uint64_t writes = 0;
  if (std::optional<std::vector<Bar>> held = WindowCandles(key, work, now, &writes)) {
    Count(metrics.candle_database_cache_uses, static_cast<double>(held->size()),
          {{"symbol", work.Symbol.String()}, {"interval", work.Interval.String()}});
    return Found(std::move(held));
  }
  httpserver::Query q;
  q.Limit = static_cast<uint64_t>(work.Limit);
  q.Page = 1;
  q.Filters["exchange_eq"] = market_exchange;
  q.Filters["symbol_eq"] = work.Symbol.String();
  q.Filters["interval_eq"] = work.Interval.String();
  q.Filters["opened_at_le"] = timeutil::Format(work.EndTime);
  q.SortKeys.push_back({.Key = "opened_at", .Asc = false});
  if (log.Enabled(logutil::Level::kDebug)) {
    nlohmann::ordered_json options;
    exchutil::to_json(options, work);
    log.Debug("fetching candles from the database", {{"options", options}});
  }
  Result<CandlePage> page = db->FetchManyCandles(ctx, q);
  if (!page) return Fail(page.error());
  const std::vector<cache::Candle>& rows = page->candles;
  if (rows.size() != q.Limit) return Found();
  // The rows must end at the end time: contiguous rows that stop short of
  // it are an older window, not the one asked for.
  if (rows.front().OpenedAt != work.Interval.CurrentStart(work.EndTime)) return Found();
  // Newest first: each row must open one step after the next (older) one;
  // a gap, a double or a misplaced row sends the request to the exchange.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].OpenedAt != work.Interval.NextTime(rows[i + 1].OpenedAt, 1)) return Found();
  }
  std::vector<Bar> out;
  out.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    out.push_back(static_cast<const Bar&>(*it));
  }
  Count(metrics.candle_database_cache_uses, static_cast<double>(out.size()),
        {{"symbol", work.Symbol.String()}, {"interval", work.Interval.String()}});
  KeepWindow(key, work, out, now, writes);
  return Found(std::move(out));
}

namespace {

// The end time the database compares opening times with: the query carries
// it as RFC 3339 text of whole seconds.
std::optional<Time> QueriedEnd(const Time& end) {
  Result<Time> t = Time::ParseRFC3339(timeutil::Format(end));
  if (!t) return std::nullopt;
  return *t;
}

// Longer windows are not kept: a window costs memory for as long as it
// lives, and the engine's tools ask for far fewer candles.
constexpr std::size_t kMaxWindowRows = 1000;

}  // namespace

std::optional<std::vector<Bar>> Exchange::State::WindowCandles(const std::string& key,
                                                               const exchutil::CandleOptions& work,
                                                               const Time& now, uint64_t* writes) {
  std::shared_ptr<const StoredWindow> w;
  {
    std::lock_guard lock(windows_mu);
    // The slot is made before the database is read, so that a write in the
    // meantime is counted against this read.
    WindowSlot& slot = windows[key];
    *writes = slot.writes;
    w = slot.window;
  }
  if (!w || now.Before(w->read_at) || !now.Before(w->read_at.Add(window_life))) {
    return std::nullopt;
  }
  std::optional<Time> end = QueriedEnd(work.EndTime);
  // The database answers with the newest rows opened at or before the end:
  // the window holds them all when the end lies within it and at least the
  // asked number of its rows opened by then.
  if (!end || w->end.Before(*end)) return std::nullopt;
  const std::vector<Bar>& rows = w->rows;
  auto last = std::upper_bound(rows.begin(), rows.end(), *end,
                               [](const Time& t, const Bar& c) { return t.Before(c.OpenedAt); });
  const auto n = static_cast<std::size_t>(work.Limit);
  if (static_cast<std::size_t>(last - rows.begin()) < n) return std::nullopt;
  // As with rows read: the newest must be the period that holds the end
  // time (the rows are consecutive already).
  if (std::prev(last)->OpenedAt != work.Interval.CurrentStart(work.EndTime)) return std::nullopt;
  return std::vector<Bar>(last - static_cast<std::ptrdiff_t>(n), last);
}

void Exchange::State::KeepWindow(const std::string& key, const exchutil::CandleOptions& work,
                                 std::vector<Bar> rows, const Time& now, uint64_t writes) {
  std::optional<Time> end = QueriedEnd(work.EndTime);
  if (!end || rows.empty() || rows.size() > kMaxWindowRows) return;
  auto made = std::make_shared<StoredWindow>(
      StoredWindow{.rows = std::move(rows), .end = *end, .read_at = now});
  // Released outside the lock.
  std::vector<std::shared_ptr<const StoredWindow>> released;
  std::lock_guard lock(windows_mu);
  WindowSlot& slot = windows[key];
  if (slot.writes != writes) return;
  auto live = [&](const StoredWindow& w) {
    return !now.Before(w.read_at) && now.Before(w.read_at.Add(window_life));
  };
  // A live window of a later end (the period in progress moves on) or of
  // as many rows to the same end answers more than this one would.
  if (const auto& held = slot.window; held && live(*held)) {
    if (made->end.Before(held->end)) return;
    if (made->end == held->end && made->rows.size() <= held->rows.size()) return;
  }
  released.push_back(std::move(slot.window));
  slot.window = std::move(made);
  // Windows nobody read again are released once they cannot answer.
  if (!now.Before(windows_swept.Add(window_life))) {
    windows_swept = now;
    for (auto& [k, s] : windows) {
      if (s.window && !live(*s.window)) released.push_back(std::move(s.window));
    }
  }
}

void Exchange::State::DropWindow(const std::string& key, bool written) {
  std::shared_ptr<const StoredWindow> released;
  std::lock_guard lock(windows_mu);
  auto it = windows.find(key);
  // No slot: no read has begun, so there is nothing to hold back.
  if (it == windows.end()) return;
  if (written) ++it->second.writes;
  released = std::move(it->second.window);
}

Result<std::vector<Bar>> Exchange::State::FetchCandlePage(const Context& ctx,
                                                          const exchutil::CandleOptions& req) {
  if (log.Enabled(logutil::Level::kDebug)) {
    nlohmann::ordered_json options;
    exchutil::to_json(options, req);
    log.Debug("fetching candles from the live exchange", {{"options", options}});
  }
  return inner->Candles(ctx, req);
}

Result<std::vector<Bar>> Exchange::State::FetchCandlePages(const Context& ctx,
                                                           exchutil::CandleOptions req,
                                                           int64_t want, int64_t max) {
  // Newest page first, each ending just before the oldest candle so far,
  // until want candles are in hand or the market's history ends (a short or
  // empty page). Every page adds at least one older candle or ends the
  // loop, so it runs at most want times.
  req.Limit = max;
  std::vector<std::vector<Bar>> pages;
  int64_t total = 0;
  while (total < want) {
    Result<std::vector<Bar>> page = FetchCandlePage(ctx, req);
    if (!page) return page;
    const auto answered = static_cast<int64_t>(page->size());
    if (!pages.empty()) {
      // An exchange may count its end differently and repeat the boundary:
      // only what is older than the pages in hand is new.
      const Time& oldest = pages.back().front().OpenedAt;
      while (!page->empty() && !page->back().OpenedAt.Before(oldest)) page->pop_back();
      if (!page->empty() && req.Interval.NextTime(page->back().OpenedAt, 1) != oldest) {
        return Fail(exchproxy::ErrInvalidCandleOpenTimes);
      }
    }
    if (page->empty()) break;
    total += static_cast<int64_t>(page->size());
    req.EndTime = page->front().OpenedAt.Add(-kSecond);
    pages.push_back(*std::move(page));
    if (answered < max) break;
  }
  std::vector<Bar> out;
  out.reserve(static_cast<std::size_t>(total));
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    out.insert(out.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
  }
  return out;
}

Result<std::vector<Bar>> Exchange::State::FetchLiveCandles(const Context& ctx,
                                                           const exchutil::CandleOptions& opts,
                                                           const Time& now) {
  const int64_t want = opts.Limit;
  exchutil::CandleOptions req = opts;
  const auto max = static_cast<int64_t>(std::min<uint64_t>(inner->Traits().MaxCandles, INT64_MAX));
  req.Limit = std::max(want, max);
  // The exact count is the caller's, checked below: asked of the raised
  // limit, it would fail for every market with a shorter history.
  req.EnsureLimit = false;
  Result<std::vector<Bar>> fetched =
      max > 0 && want > max ? FetchCandlePages(ctx, req, want, max) : FetchCandlePage(ctx, req);
  if (!fetched) return fetched;
  std::vector<Bar>& candles = *fetched;
  if (candles.empty()) {
    if (opts.EnsureLimit && want > 0) return Fail(exchproxy::ErrNotEnoughCandles);
    return candles;
  }

  const bool in_progress = candles.back().OpenedAt == opts.Interval.CurrentStart(now);
  std::span<const Bar> history(candles.data(), candles.size() - (in_progress ? 1 : 0));
  if (!history.empty()) {
    // The exchange answered: a failed write costs only the long-term copy.
    if (Error err = InsertCandles(ctx, opts.Symbol, opts.Interval, false, history)) {
      log.Warn(err, "cannot insert candles into the database");
    }
  }
  if (in_progress) {
    auto lock = candle_locks.Lock(opts.Symbol);
    StoreCandleLocked(opts.Symbol, opts.Interval, candles.back(), false);
  }
  if (opts.EnsureLimit && static_cast<int64_t>(candles.size()) < want) {
    return Fail(exchproxy::ErrNotEnoughCandles);
  }
  if (want > 0 && static_cast<int64_t>(candles.size()) > want) {
    candles.erase(candles.begin(), candles.end() - want);
  }
  Count(metrics.candle_exchange_uses, static_cast<double>(candles.size()),
        {{"symbol", opts.Symbol.String()}, {"interval", opts.Interval.String()}});
  return std::move(candles);
}

Error Exchange::State::InsertCandles(const Context& ctx, const asset::Symbol& symbol,
                                     const Interval& interval, bool event,
                                     std::span<const Bar> list) {
  const Time accessed = clock->Now();
  std::vector<cache::Candle> rows;
  rows.reserve(list.size());
  for (const Bar& c : list) {
    cache::Candle row;
    static_cast<Bar&>(row) = c;
    row.AccessedAt = accessed;
    row.Exchange = market_exchange;
    row.Symbol = symbol;
    row.Interval = interval;
    rows.push_back(std::move(row));
  }
  // The market's window stops answering while the rows change, and a read
  // that began before the write is not kept (failed writes count too: all
  // that is known then is that the rows may have changed).
  const std::string key = CandleKey(symbol, interval);
  DropWindow(key, false);
  Error err = db->CreateCandles(ctx, rows);
  DropWindow(key, true);
  if (err) return err;
  Count(
      metrics.candle_database_cache_insertions, static_cast<double>(rows.size()),
      {{"symbol", symbol.String()}, {"interval", interval.String()}, {"event", EventLabel(event)}});
  return Error();
}

void Exchange::State::StoreCandleLocked(const asset::Symbol& symbol, const Interval& interval,
                                        const Bar& candle, bool event) {
  std::optional<Duration> ttl = TTL(&Lifetimes::candle);
  if (!ttl) return;
  const std::string key = CandleKey(symbol, interval);
  // Deliveries are not ordered: an older candle never replaces a newer one.
  if (auto item = candles.Get(key); item && candle.OpenedAt < item->Value().OpenedAt) return;
  candles.Set(key, candle, *ttl);
  Count(
      metrics.candle_memory_cache_insertions, 1,
      {{"symbol", symbol.String()}, {"interval", interval.String()}, {"event", EventLabel(event)}});
}

void Exchange::State::HandleCandle(const Context& ctx, const asset::Symbol& symbol,
                                   const Interval& interval, const Bar& candle) {
  // Candles of a symbol whose candles are built from trades are the trade
  // handler's own: it has stored them already.
  if (TradeBuilt(symbol)) return;
  auto lock = candle_locks.Lock(symbol);
  if (auto item = candles.Get(CandleKey(symbol, interval))) {
    const Bar held = item->Value();
    if (candle.OpenedAt < held.OpenedAt) return;
    if (held.OpenedAt != candle.OpenedAt) {
      // The held candle is complete.
      if (Error err = InsertCandles(ctx, symbol, interval, true, std::span(&held, 1))) {
        log.Warn(err, "cannot insert a candle into the database");
      }
    }
  }
  StoreCandleLocked(symbol, interval, candle, true);
}

bool Exchange::State::TradeBuilt(const asset::Symbol& symbol) {
  std::lock_guard lock(trade_mu);
  return trade_subs.contains(symbol);
}

void Exchange::State::OnFirstCandleSub(const asset::Symbol& symbol, const Interval& interval) {
  std::lock_guard lock(trade_mu);
  if (trades_closed) return;
  TradeSub& sub = trade_subs[symbol];
  sub.intervals.insert(interval);
  if (sub.unsub) return;
  // One subscription per symbol, whatever the number of intervals: every
  // trade is folded into the candles of all of them.
  std::weak_ptr<State> weak = weak_from_this();
  sub.unsub = events->SubscribeTrade(
      symbol, [weak, symbol](const Context& ctx, const exchutil::Trade& trade) {
        if (auto self = weak.lock()) self->HandleTrade(ctx, symbol, trade);
      });
}

void Exchange::State::OnLastCandleUnsub(const asset::Symbol& symbol, const Interval& interval) {
  exchutil::Unsubscribe unsub;
  {
    std::lock_guard lock(trade_mu);
    auto it = trade_subs.find(symbol);
    if (it == trade_subs.end()) return;
    it->second.intervals.erase(interval);
    if (!it->second.intervals.empty()) return;
    unsub = std::move(it->second.unsub);
    trade_subs.erase(it);
  }
  if (unsub) unsub();
}

void Exchange::State::HandleTrade(const Context& ctx, const asset::Symbol& symbol,
                                  const exchutil::Trade& trade) {
  Count(metrics.trade_handles, 1, {{"symbol", symbol.String()}});
  exchutil::IntervalList intervals = inner->Intervals();
  std::vector<std::pair<Interval, Bar>> built;
  {
    // Trades of one symbol are folded one at a time: the read, the fold
    // and the write of each candle cannot interleave with another trade's.
    auto lock = candle_locks.Lock(symbol);
    const std::optional<Duration> ttl = TTL(&Lifetimes::candle);
    for (const Interval& interval : *intervals) {
      const std::string key = CandleKey(symbol, interval);
      auto item = candles.Get(key);
      if (!item) continue;
      Bar candle = item->Value();
      const Time& t = trade.Timestamp;
      if (t.Before(candle.OpenedAt)) continue;
      if (!t.Before(interval.NextTime(candle.OpenedAt, 1))) {
        if (Error err = InsertCandles(ctx, symbol, interval, true, std::span(&candle, 1))) {
          log.Warn(err, "cannot insert a candle into the database");
        }
        // The period that holds the trade, on the held candle's grid.
        candle = Bar{.OpenedAt = interval.CurrentStart(t.In(candle.OpenedAt.Loc()))};
      }
      candle.Update(trade.Price, trade.Quantity);
      if (ttl) {
        candles.Set(key, candle, *ttl);
        Count(metrics.candle_memory_cache_insertions, 1,
              {{"symbol", symbol.String()}, {"interval", interval.String()}, {"event", "true"}});
      }
      built.emplace_back(interval, std::move(candle));
    }
  }
  for (const auto& [interval, candle] : built) events->PublishCandle(symbol, interval, candle);
}

}  // namespace qv::cache
