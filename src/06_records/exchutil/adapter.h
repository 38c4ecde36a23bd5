// The exchange contracts: Adapter (the twelve operations every exchange
// offers), Producer (an exchange configuration that builds its Adapter) and
// MetricsCollector (what connectors count and time), plus the error
// constructor connectors share for failed REST replies.
//
// Connectors, the paper exchange and every wrapper of the exchange layer
// implement Adapter; errors are status errors and are passed on unchanged.
// Traits, Symbols and Intervals may be called at any time, also before Init.
//
// Thread safety: implementations must take calls from many tasks at once.
#ifndef QV_06_RECORDS_EXCHUTIL_ADAPTER_H_
#define QV_06_RECORDS_EXCHUTIL_ADAPTER_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "03_log/logutil/logger.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/events.h"
#include "06_records/exchutil/options.h"
#include "06_records/exchutil/records.h"

namespace qv::httpclient {
class Client;
}  // namespace qv::httpclient

namespace qv::exchutil {

// Immutable snapshots that are handed out without copying; never null.
using SymbolList = std::shared_ptr<const std::vector<asset::Symbol>>;
using IntervalList = std::shared_ptr<const std::vector<chartutil::Interval>>;
// Shared empty snapshots.
const SymbolList& EmptySymbolList();
const IntervalList& EmptyIntervalList();

// An order found by its client order id.
struct OrderLookup {
  Order order;
  OrderStatus status;  // one of the four order statuses
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) = 0;
  virtual Error CancelOrder(const Context& ctx, const CancelOptions& opts) = 0;
  // Oldest first.
  virtual Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                         const CandleOptions& opts) = 0;
  virtual Error Close() = 0;
  virtual Error Init(const Context& ctx) = 0;
  // The intervals the exchange offers, in a fixed order.
  virtual IntervalList Intervals() = 0;
  virtual Result<std::vector<Order>> Orders(const Context& ctx, const OrderOptions& opts) = 0;
  virtual Result<Order> PlaceOrder(const Context& ctx, const PlaceOrderOptions& opts) = 0;
  virtual Result<exchutil::Positions> Positions(const Context& ctx) = 0;
  virtual SymbolList Symbols() = 0;
  // May hold symbols not asked for.
  virtual Result<TickerMap> Tickers(const Context& ctx, std::span<const asset::Symbol> symbols) = 0;
  virtual exchutil::Traits Traits() = 0;

  // The order placed with our client order id (PlaceOrderOptions::
  // client_order_id) for symbol, as the exchange has it now, with its status:
  // how the outcome of a placement whose reply never came is learnt.
  // placed_at is when the placement was about to be sent, by our clock (an
  // exchange that can only search a time range searches from a little
  // before it). ErrNoSuchOrder when the exchange has no such order (it was
  // never placed); ErrNoClientOrderLookup (the default) where the exchange
  // cannot be asked.
  virtual Result<OrderLookup> OrderByClientID(const Context& ctx, const asset::Symbol& symbol,
                                              std::string_view client_order_id, Time placed_at);
  // The order of the exchange's own id for symbol, as the exchange has it
  // now, with its status and executed quantity: how a record whose order
  // left the open list learns whether it was filled or cancelled.
  // ErrNoSuchOrderID when the exchange has no such order;
  // ErrNoOrderLookup (the default) where the exchange cannot be asked.
  virtual Result<OrderLookup> OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                        std::string_view id);
};

// 404 "no order with this client order id".
extern const Error ErrNoSuchOrder;
// 501 "the exchange cannot look orders up by client order id".
extern const Error ErrNoClientOrderLookup;
// 404 "the exchange has no order of this id".
extern const Error ErrNoSuchOrderID;
// 501 "the exchange cannot look orders up by id".
extern const Error ErrNoOrderLookup;

class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;

  // One stream message of a topic about a subject (such as a symbol code).
  virtual void IncMessagesCount(std::string_view topic, std::string_view identifier) = 0;
  virtual void IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                               bool success) = 0;
  virtual void ObserveRequestDuration(std::string_view endpoint, std::string_view method,
                                      Duration duration, bool cooldown, bool success) = 0;
};

// What Produce is given. The shared HTTP client joins these members once
// its package exists, so producers need not change their signature then.
struct ProduceDeps {
  logutil::Logger log;
  std::shared_ptr<EventPublisher> events;
  std::shared_ptr<MetricsCollector> metrics;
  // The process's shared HTTP client, through which connectors reach their
  // exchange (null only where nothing is fetched, as in tests of wrappers).
  std::shared_ptr<const httpclient::Client> http;
  // The clock of the connector's cool-downs and back-offs (a seam for
  // tests; it outlives the connector). Null: the real one.
  Clock* clock = nullptr;
};

class Producer {
 public:
  virtual ~Producer() = default;

  // The configuration's JSON object, its "type" included.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual Result<std::shared_ptr<Adapter>> Produce(const ProduceDeps& deps) = 0;
  // The "type" keyword.
  virtual std::string Type() const = 0;
  virtual Error Validate() const = 0;
};

// A status error of the HTTP code whose message is "<type>: <message>",
// the code's reason phrase standing in for an empty message.
Error NewHTTPError(std::string_view exchange_type, std::string_view message, int code);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_ADAPTER_H_
