// The caching link of the exchange chain: market data and account reads
// answered from memory where possible, candles also from the market
// database.
//
// Four expiring caches hold the newest candle of each symbol and interval
// (normally the one in progress), one whole ticker per symbol, the account's
// position map and its account data. The exchange's events keep them fresh:
// candle, ticker, position and account relays of the event broker, plus, for
// an exchange that streams trades instead of candles, one trade subscription
// per symbol that has candle subscribers, whose trades are folded into the
// candles in progress of every cached interval. Completed candles go to the
// market database, keyed by the identity's market-exchange key (for a paper
// exchange, that of its market-data source).
//
// A candle request is served, in this order, from memory (the candle in
// progress), from the market database (exactly the requested number of
// contiguous candles before it, or of a past window whose newest row is the
// period that holds the end time) or from the exchange;
// what the database answered for a symbol and interval is kept in memory
// (one window of at most 1,000 rows each) and answers the same query again
// while it holds every row the database would give, counted as a database
// answer: each write of that market ends it (a read begun before the write
// is not kept), and it is read again an hour after its read, or after half
// the stored rows' lifetime when that is shorter, so rows in use never
// expire in the database;
// a live fetch always asks for the exchange's maximum and stores every
// completed candle it gets. A request for more candles than that maximum
// goes to the exchange in consecutive requests of the maximum, newest
// first, joined without gaps or doubles. A market-database write that fails costs a
// warning: the candles still reach memory and the caller.
//
// Lifetimes and the trades-instead-of-candles flag come from the inner
// exchange's traits, read at construction and again after every successful
// Init (an exchange may learn its traits only then). A lifetime of zero
// keeps entries until they are replaced, but only once Init has succeeded:
// before that a zero lifetime caches nothing. Reads never extend a life.
//
// A ticker update that carries only the book (ask, bid) or only the stats
// (last, change, volume) is merged into the cached ticker; the merged
// ticker is served and republished (marked with the caches' duplication
// prevention key, so that it is not merged again) only once both halves are
// known: zero ask and bid are never prices.
//
// Thread safety: every operation may be called from any thread. Event
// handlers run as tasks of the broker; candle writes of one symbol, ticker
// merges of one symbol and position merges each run under a lock of their
// own, so concurrent events never lose each other's changes. Close closes
// the inner exchange, then ends every subscription and stops the expiry
// loops also when the inner close failed (whose error it gives); requests
// are still answered afterwards, from what the caches hold or the inner
// exchange.
#ifndef QV_10_EXCHANGE_CACHE_EXCHANGE_H_
#define QV_10_EXCHANGE_CACHE_EXCHANGE_H_

#include <memory>
#include <string>

#include "01_vocab/base/clock.h"
#include "02_util/expirycache/item.h"
#include "02_util/metricutil/factory.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/adapter.h"
#include "06_records/exchutil/identity.h"
#include "06_records/exchutil/passthrough.h"
#include "10_exchange/cache/db.h"

namespace qv::cache {

// "cache-ticker-" and a sortable id, made once per process: the mark of
// the tickers every cache republishes.
const std::string& DuplicationPreventionKey();

struct Options {
  // The wall clock of lifetimes, of the period in progress and of access
  // times (a seam for tests; it outlives the cache). Null: RealClock().
  qv::Clock* clock = nullptr;
};

class Exchange final : public exchutil::Passthrough {
 public:
  struct State;

  // Use NewExchange.
  explicit Exchange(std::shared_ptr<State> state);
  // Ends the subscriptions and the expiry loops when Close has not.
  ~Exchange() override;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Oldest first.
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  // May hold symbols not asked for, when the exchange gave them.
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
  // A copy of its own.
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  // The inner Init; on success the lifetimes are taken from the traits.
  Error Init(const Context& ctx) override;
  Error Close() override;
  // The other operations, the order lookups included, pass through.

 private:
  const std::shared_ptr<State> state_;
};

// The caching link around inner: its counters made with factory, its
// caches' expiry loops started and its event handlers registered with
// events. log gets the field "proxy" with "cache". Cannot fail.
std::shared_ptr<Exchange> NewExchange(std::shared_ptr<DB> db,
                                      std::shared_ptr<exchutil::Adapter> inner,
                                      std::shared_ptr<exchutil::EventHandler> events,
                                      const metricutil::Factory& factory,
                                      exchutil::Identity identity, logutil::Logger log,
                                      Options opts = {});

}  // namespace qv::cache

#endif  // QV_10_EXCHANGE_CACHE_EXCHANGE_H_
