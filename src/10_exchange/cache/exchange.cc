#include "10_exchange/cache/exchange.h"

#include <algorithm>
#include <utility>

#include "01_vocab/base/ids.h"
#include "10_exchange/cache/state.h"

namespace qv::cache {

namespace {

// A window answers for at most this long after its read (less when stored
// rows live shorter): one read per period of the longer intervals.
constexpr Duration kWindowLife = kHour;

Duration WindowLife(Duration max_cache_age) {
  if (max_cache_age <= Duration::zero()) return kWindowLife;
  return std::min(kWindowLife, max_cache_age / 2);
}

}  // namespace

const std::string& DuplicationPreventionKey() {
  static const std::string key = "cache-ticker-" + NewSortableID();
  return key;
}

Exchange::State::State(std::shared_ptr<DB> db_in, std::shared_ptr<exchutil::Adapter> inner_in,
                       std::shared_ptr<exchutil::EventHandler> events_in,
                       const metricutil::Factory& factory, exchutil::Identity identity_in,
                       logutil::Logger log_in, Options opts)
    : inner(std::move(inner_in)),
      log(log_in.With({{"proxy", "cache"}})),
      db(std::move(db_in)),
      events(std::move(events_in)),
      identity(std::move(identity_in)),
      market_exchange(identity.MarketExchange()),
      metrics(NewMetrics(factory)),
      clock(ClockOr(opts.clock)),
      // Lifetimes are given with every write, so that they can follow the
      // traits an exchange reports only once initialised.
      candles({expirycache::WithDisableTouchOnHit(), expirycache::WithClock(clock)}),
      tickers({expirycache::WithDisableTouchOnHit(), expirycache::WithClock(clock)}),
      positions({expirycache::WithDisableTouchOnHit(), expirycache::WithClock(clock)}),
      account_info({expirycache::WithDisableTouchOnHit(), expirycache::WithClock(clock)}),
      window_life(WindowLife(db->MaxCacheAge())) {}

Exchange::State::~State() { Stop(); }

void Exchange::State::ApplyTraits(const exchutil::Traits& traits, bool known) {
  std::lock_guard lock(lifetimes_mu);
  lifetimes = {.candle = traits.CandleTTL,
               .ticker = traits.TickerTTL,
               .position = traits.PositionTTL,
               .account_info = traits.AccountInfoTTL,
               .known = known || lifetimes.known};
}

std::optional<Duration> Exchange::State::TTL(LifetimeField field) const {
  std::lock_guard lock(lifetimes_mu);
  const Duration d = lifetimes.*field;
  if (d.count() > 0) return d;
  // Zero means "until replaced", which only the initialised exchange may
  // say: the traits of an exchange that is not initialised may be unknown.
  if (!lifetimes.known) return std::nullopt;
  return Duration(-1);
}

void Exchange::State::Count(
    const metricutil::CounterVec& vec, double n,
    std::initializer_list<std::pair<const char*, std::string>> extra) const {
  if (!vec.IsRegistered() || n <= 0) return;
  metricutil::Labels labels = {{"identity_codename", identity.Codename},
                               {"identity_type", identity.Type}};
  for (const auto& [k, v] : extra) labels.emplace(k, v);
  vec.With(labels).Add(n);
}

void Exchange::State::PrepareEventConsumer() {
  std::weak_ptr<State> weak = weak_from_this();
  std::vector<exchutil::Unsubscribe> made;
  // Keeps the all-tickers stream wanted for the cache's whole life. The
  // relay below sees every ticker already, so this delivery does nothing:
  // each ticker event is handled once.
  made.push_back(events->SubscribeAllTickers(
      [](const Context&, const asset::Symbol&, const chartutil::Ticker&) {}));
  made.push_back(
      events->RelayCandle([weak](const Context& ctx, const asset::Symbol& s,
                                 const chartutil::Interval& i, const chartutil::Candle& c) {
        if (auto self = weak.lock()) self->HandleCandle(ctx, s, i, c);
      }));
  made.push_back(events->RelayTicker(
      [weak](const Context&, const asset::Symbol& s, const chartutil::Ticker& t) {
        if (auto self = weak.lock()) self->HandleTicker(s, t);
      }));
  made.push_back(events->RelayPositions([weak](const Context&, exchutil::Positions p) {
    if (auto self = weak.lock()) self->HandlePositions(p);
  }));
  made.push_back(events->RelayAccountInfo([weak](const Context&, const exchutil::AccountInfo& a) {
    if (auto self = weak.lock()) self->HandleAccountInfo(a);
  }));
  {
    std::lock_guard lock(unsub_mu);
    unsubs = std::move(made);
  }
}

void Exchange::State::RegisterTradeHooks() {
  std::lock_guard lock(unsub_mu);
  if (trade_hooks || stopped) return;
  trade_hooks = true;
  std::weak_ptr<State> weak = weak_from_this();
  // The last-unsubscriber hook first: a stream that loses its subscribers
  // between the two registrations then finds no trade subscription to end,
  // instead of keeping one for ever.
  unsubs.push_back(events->OnLastCandleUnsub(
      [weak](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
        if (auto self = weak.lock()) self->OnLastCandleUnsub(s, i);
      }));
  unsubs.push_back(events->OnFirstCandleSub(
      [weak](const Context&, const asset::Symbol& s, const chartutil::Interval& i) {
        if (auto self = weak.lock()) self->OnFirstCandleSub(s, i);
      }));
}

void Exchange::State::Stop() {
  std::vector<exchutil::Unsubscribe> handles;
  {
    std::lock_guard lock(unsub_mu);
    if (stopped) return;
    stopped = true;
    handles.swap(unsubs);
  }
  for (const auto& unsub : handles) unsub();
  std::unordered_map<asset::Symbol, TradeSub> subs;
  {
    std::lock_guard lock(trade_mu);
    trades_closed = true;
    subs.swap(trade_subs);
  }
  for (auto& [symbol, sub] : subs) sub.unsub();
  candles.Stop();
  tickers.Stop();
  positions.Stop();
  account_info.Stop();
  loops.Wait();
  loops.Close();
}

Exchange::Exchange(std::shared_ptr<State> state)
    : Passthrough(state->inner), state_(std::move(state)) {}

Exchange::~Exchange() { state_->Stop(); }

std::shared_ptr<Exchange> NewExchange(std::shared_ptr<DB> db,
                                      std::shared_ptr<exchutil::Adapter> inner,
                                      std::shared_ptr<exchutil::EventHandler> events,
                                      const metricutil::Factory& factory,
                                      exchutil::Identity identity, logutil::Logger log,
                                      Options opts) {
  auto state =
      std::make_shared<Exchange::State>(std::move(db), std::move(inner), std::move(events), factory,
                                        std::move(identity), std::move(log), opts);
  const exchutil::Traits traits = state->inner->Traits();
  state->ApplyTraits(traits, /*known=*/false);
  // The loops only touch the caches, which Stop outlives.
  Exchange::State* s = state.get();
  s->loops.Go([s](const Context&) { s->candles.Start(); });
  s->loops.Go([s](const Context&) { s->tickers.Start(); });
  s->loops.Go([s](const Context&) { s->positions.Start(); });
  s->loops.Go([s](const Context&) { s->account_info.Start(); });
  state->PrepareEventConsumer();
  if (traits.TradesInsteadOfCandles) state->RegisterTradeHooks();
  return std::make_shared<Exchange>(std::move(state));
}

Error Exchange::Init(const Context& ctx) {
  if (Error err = state_->inner->Init(ctx)) return err;
  const exchutil::Traits traits = state_->inner->Traits();
  state_->ApplyTraits(traits, /*known=*/true);
  if (traits.TradesInsteadOfCandles) state_->RegisterTradeHooks();
  return Error();
}

Error Exchange::Close() {
  // Past a failure too: the subscriptions and loops are the cache's own.
  Error err = state_->inner->Close();
  state_->Stop();
  return err;
}

}  // namespace qv::cache
