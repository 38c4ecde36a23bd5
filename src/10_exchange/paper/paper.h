// The paper exchange: trading without money.
//
// A paper Config names a real exchange, its source, and the balances to
// start from. The Exchange it produces takes all market data from the
// source and fills every placed order at once against positions and cash
// held in memory; balances start afresh from the configuration on every
// Produce and are never stored. No fee is charged and the price is not
// compared with the market.
//
// Paper orders live in paper state, never on the real exchange: Orders
// lists the filled paper orders (the newest kMaxKeptOrders are kept) and
// CancelOrder always answers 404 "not found", a paper order being filled
// the moment it is placed. So a paper strategy never reaches the real
// orders of the source's account.
//
// A fill publishes, in this order, the account information (account-wide
// symbols only), the changed positions (only those) and the order as
// "filled". Buying for more than the quote balance or selling more than the
// base position fails with 400 "quantity is too big" and changes nothing.
//
// Thread safety: Exchange takes calls from any thread. One reader/writer
// lock guards the balances and the filled orders; a fill holds it for
// writing from its first read to its last publish, so fills apply one at a
// time and balances never go below zero through a race. Publishing only
// starts the broker's tasks. Source operations run without the lock.
#ifndef QV_10_EXCHANGE_PAPER_PAPER_H_
#define QV_10_EXCHANGE_PAPER_PAPER_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "03_log/logutil/logger.h"
#include "06_records/exchutil/adapter.h"

namespace qv::paper {

inline constexpr std::string_view kType = "paper";

// The plain error "invalid source exchange": the source is missing or is
// itself a paper exchange.
extern const Error ErrInvalidSource;
// 400 "quantity is too big".
extern const Error ErrQuantityTooBig;

// How many filled orders an exchange keeps for Orders.
inline constexpr std::size_t kMaxKeptOrders = 4096;

class Exchange final : public exchutil::Adapter {
 public:
  Exchange(std::shared_ptr<exchutil::Adapter> source, std::string underlying_type,
           logutil::Logger log, std::shared_ptr<exchutil::EventPublisher> events,
           exchutil::Positions positions, exchutil::CashAccount cash);

  // The source's "type" keyword (for example "binance").
  const std::string& UnderlyingType() const { return underlying_type_; }

  // The simulated balances; never fail.
  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  // Fills at once at the given price.
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  // errutil::ErrNotFound: there is never an open paper order.
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  // The filled paper orders of the symbol (and side, when given) filled
  // between the start and the end time (zero: unbounded), the newest Limit
  // (0: all kept) of them, oldest first; no order has another status.
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;

  // The source's.
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Error Close() override;
  Error Init(const Context& ctx) override;
  exchutil::IntervalList Intervals() override;
  exchutil::SymbolList Symbols() override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
  exchutil::Traits Traits() override;

 private:
  const std::shared_ptr<exchutil::Adapter> source_;
  const std::string underlying_type_;
  const logutil::Logger log_;
  const std::shared_ptr<exchutil::EventPublisher> events_;  // may be null: nothing published

  struct Filled {
    asset::Symbol symbol;
    Time at;
    exchutil::Order order;
  };

  // Guards positions_, cash_ and filled_.
  std::shared_mutex mu_;
  exchutil::Positions positions_;
  exchutil::CashAccount cash_;
  std::deque<Filled> filled_;  // oldest first
};

class Config final : public exchutil::Producer {
 public:
  // Absent when the configuration names none.
  std::optional<exchutil::Positions> positions;
  exchutil::CashAccount cash;
  std::shared_ptr<exchutil::Producer> source;

  // {"positions","cash","source","type":"paper"}; "positions" is left out
  // when absent.
  Result<std::string> MarshalJSON() const override;
  // Produces the source with the same dependencies and wraps it.
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps& deps) override;
  std::string Type() const override { return std::string(kType); }
  // The source's result; balances are not checked.
  Error Validate() const override;
};

// Reads "positions" and "cash" (asset codes trimmed and upper-cased; one
// asset named twice fails with 400 "invalid positions"); "source"
// is left for the scheme reader to fill. Fails with 400 "invalid <key>".
Result<Config> ConfigFromJSON(const nlohmann::json& j);

}  // namespace qv::paper

#endif  // QV_10_EXCHANGE_PAPER_PAPER_H_
