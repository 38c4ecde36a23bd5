// The shared state of a caching exchange (internal to the package): what
// the requests and the event handlers work on. Event handlers hold it
// weakly, so a broker task that outlives the exchange finds it gone.
#ifndef QV_10_EXCHANGE_CACHE_STATE_H_
#define QV_10_EXCHANGE_CACHE_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "02_util/expirycache/cache.h"
#include "02_util/supervisor/supervisor.h"
#include "10_exchange/cache/exchange.h"
#include "10_exchange/cache/metrics.h"

namespace qv::cache {

// A cached ticker and which halves of it an event or the exchange gave.
struct CachedTicker {
  chartutil::Ticker ticker;
  bool stats = false;  // last, change, percent change, volume
  bool book = false;   // ask, bid

  bool Complete() const { return stats && book; }
};

// One lock per key, made on first use and kept (keys are symbols: a few
// thousand at most).
template <class K>
class KeyedMutex {
 public:
  std::unique_lock<std::mutex> Lock(const K& key) {
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard lock(mu_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu = slot;
    }
    // The map never drops an entry, so the mutex outlives the lock.
    return std::unique_lock(*mu);
  }

 private:
  // Guards locks_.
  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<std::mutex>> locks_;
};

// A window of stored candles kept in memory: what the market database
// answered for one symbol and interval. Rows holds every valid stored row
// that opened from rows.front() up to end (the read's end time), oldest
// first, in consecutive periods; the database gave them their access time
// read_at.
struct StoredWindow {
  std::vector<chartutil::Candle> rows;
  Time end;
  Time read_at;
};

// The window of one symbol and interval and the count of writes of that
// market: a read that saw another count when it began may have read rows
// older than a write's, so it is not kept.
struct WindowSlot {
  std::shared_ptr<const StoredWindow> window;  // null: none
  uint64_t writes = 0;
};

struct Exchange::State : std::enable_shared_from_this<Exchange::State> {
  // What the traits say about lifetimes.
  struct Lifetimes {
    Duration candle{0};
    Duration ticker{0};
    Duration position{0};
    Duration account_info{0};
    bool known = false;  // read after a successful Init
  };
  using LifetimeField = Duration Lifetimes::*;

  State(std::shared_ptr<DB> db, std::shared_ptr<exchutil::Adapter> inner,
        std::shared_ptr<exchutil::EventHandler> events, const metricutil::Factory& factory,
        exchutil::Identity identity, logutil::Logger log, Options opts);
  ~State();

  // ---- lifetimes ----
  void ApplyTraits(const exchutil::Traits& traits, bool known);
  // The lifetime to store with: a negative one never expires; none means
  // the entry must not be stored (a zero lifetime before Init succeeded).
  std::optional<Duration> TTL(LifetimeField field) const;

  // ---- counting ----
  void Count(const metricutil::CounterVec& vec, double n,
             std::initializer_list<std::pair<const char*, std::string>> extra) const;
  static const char* EventLabel(bool event) { return event ? "true" : "false"; }

  // ---- candles ----
  static std::string CandleKey(const asset::Symbol& symbol, const chartutil::Interval& interval);
  Result<std::optional<std::vector<chartutil::Candle>>> FetchDBCandles(
      const Context& ctx, const exchutil::CandleOptions& work);
  // The window's answer to the database query FetchDBCandles makes for
  // work, when the window holds it whole; none when the database must be
  // asked. writes is set to the market's write count seen.
  std::optional<std::vector<chartutil::Candle>> WindowCandles(const std::string& key,
                                                              const exchutil::CandleOptions& work,
                                                              const Time& now, uint64_t* writes);
  // Keeps a database answer (oldest first) as the window of key unless a
  // write came after writes was seen, or the held window is newer.
  void KeepWindow(const std::string& key, const exchutil::CandleOptions& work,
                  std::vector<chartutil::Candle> rows, const Time& now, uint64_t writes);
  // Drops the window of key: its market is being written; once written,
  // the market's write count grows too.
  void DropWindow(const std::string& key, bool written);
  // One request to the inner exchange, as given.
  Result<std::vector<chartutil::Candle>> FetchCandlePage(const Context& ctx,
                                                         const exchutil::CandleOptions& req);
  // want candles ending at req's end, in requests of max (below want)
  // joined oldest first; fewer when the market's history is shorter. 500
  // "invalid candle open times" when two pages do not meet.
  Result<std::vector<chartutil::Candle>> FetchCandlePages(const Context& ctx,
                                                          exchutil::CandleOptions req, int64_t want,
                                                          int64_t max);
  Result<std::vector<chartutil::Candle>> FetchLiveCandles(const Context& ctx,
                                                          const exchutil::CandleOptions& opts,
                                                          const Time& now);
  Error InsertCandles(const Context& ctx, const asset::Symbol& symbol,
                      const chartutil::Interval& interval, bool event,
                      std::span<const chartutil::Candle> candles);
  // Puts the candle into memory unless a newer one is there; the caller
  // holds the symbol's candle lock.
  void StoreCandleLocked(const asset::Symbol& symbol, const chartutil::Interval& interval,
                         const chartutil::Candle& candle, bool event);
  void HandleCandle(const Context& ctx, const asset::Symbol& symbol,
                    const chartutil::Interval& interval, const chartutil::Candle& candle);
  void HandleTrade(const Context& ctx, const asset::Symbol& symbol, const exchutil::Trade& trade);
  void OnFirstCandleSub(const asset::Symbol& symbol, const chartutil::Interval& interval);
  void OnLastCandleUnsub(const asset::Symbol& symbol, const chartutil::Interval& interval);
  bool TradeBuilt(const asset::Symbol& symbol);

  // ---- tickers, positions, account data ----
  Result<exchutil::TickerMap> FetchLiveTickers(const Context& ctx,
                                               std::span<const asset::Symbol> symbols);
  void HandleTicker(const asset::Symbol& symbol, const chartutil::Ticker& ticker);
  void HandlePositions(const exchutil::Positions& positions);
  void HandleAccountInfo(const exchutil::AccountInfo& info);

  // ---- registration ----
  void PrepareEventConsumer();
  void RegisterTradeHooks();
  // Ends every subscription and stops the expiry loops; later calls do
  // nothing.
  void Stop();

  const std::shared_ptr<exchutil::Adapter> inner;
  const logutil::Logger log;
  const std::shared_ptr<DB> db;
  const std::shared_ptr<exchutil::EventHandler> events;
  const exchutil::Identity identity;
  const std::string market_exchange;
  const Metrics metrics;
  Clock* const clock;

  expirycache::Cache<std::string, chartutil::Candle> candles;
  expirycache::Cache<asset::Symbol, CachedTicker> tickers;
  expirycache::Cache<uint64_t, exchutil::Positions> positions;
  expirycache::Cache<uint64_t, exchutil::AccountInfo> account_info;

  // Guards lifetimes.
  mutable std::mutex lifetimes_mu;
  Lifetimes lifetimes;

  // How long a window answers after its read: well within the database's
  // row lifetime, so that rows in use are read (and refreshed) in time.
  const Duration window_life;
  // Guards windows and windows_swept.
  std::mutex windows_mu;
  // Slots are kept (one per symbol and interval asked); their windows are
  // released once they expire.
  std::unordered_map<std::string, WindowSlot> windows;
  Time windows_swept;

  KeyedMutex<asset::Symbol> candle_locks;
  KeyedMutex<asset::Symbol> ticker_locks;
  // Serialises the writes of the cached positions, so that a fetch and the
  // merge of an event never overwrite each other.
  std::mutex positions_mu;

  // Trade subscriptions: per symbol, the intervals with candle subscribers
  // and the one trade subscription they share.
  struct TradeSub {
    std::set<chartutil::Interval> intervals;
    exchutil::Unsubscribe unsub;
  };
  // Guards trade_subs and trades_closed.
  std::mutex trade_mu;
  std::unordered_map<asset::Symbol, TradeSub> trade_subs;
  bool trades_closed = false;  // under trade_mu

  // Guards unsubs, trade_hooks and stopped.
  std::mutex unsub_mu;
  std::vector<exchutil::Unsubscribe> unsubs;  // in registration order
  bool trade_hooks = false;
  bool stopped = false;

  supervisor::Supervisor loops;  // the four expiry loops
};

}  // namespace qv::cache

#endif  // QV_10_EXCHANGE_CACHE_STATE_H_
