// Order tracking: a record in the system database for every order the
// system places, kept up to date from the exchange's order events.
//
// Manager changes one record per event through Transact (changes waiting
// at once share a commit; each is told its own answer), and tells the
// update listeners (one task per listener and
// change, each with its own copy, in no fixed order). Exchange is the link
// of the exchange chain that records placed orders, answers order queries
// from the records (the exchange is never asked) and passes everything else
// through.
//
// A placement first stores its intent (what is to be placed, with our own
// client order id), then sends the request, then stores the record and
// closes the intent in one transaction. Both go through Transact, so the
// intents and records of placements in flight at once share commits. Once
// the request may go out, none of this listens to the caller's context: the
// three steps share one deadline of their own (kPlacementTimeout), so a hard
// stop or shutdown never drops an order the exchange may have taken, and
// Close waits for placements in flight. A request refused by the exchange (a
// 4xx status) or one that provably never left (httpclient::ErrNotSent)
// closes the intent as never placed; any other failure leaves it open, is
// logged "placement outcome unknown" at error level with everything known of
// the order, and, where the exchange can look an order up by our client
// order id, is looked up on a back-off from just after the deadline on.
//
// A placement that succeeds on the exchange is reported as a success even
// when its record cannot be stored: failing it would invite the caller to
// place the same order again. A record or intent that cannot be stored is
// logged at error level with the store's own error (and sent to crash
// reporting) and reported to the OnStoreFailure function, the engine's
// hard stop; from then on placements are refused, before anything is sent,
// until CheckStore finds the store writable again.
//
// At every activation (after the inner Init) the intents left open are
// resolved where that can be known: closed when a record of theirs is
// stored already, looked up by our client order id where the exchange can
// do that (recorded, or closed as never placed), or matched with an open
// order the exchange lists that has no record. What is left is logged once,
// at error level, with the count and the ids. Then, and whenever the
// connector reports its order stream (re)subscribed, every open record is
// refreshed from the exchange's own open orders, through the same state
// changes as the stream's events; a record no longer among them is looked
// up by its exchange id where the exchange can be asked (filled, or
// cancelled with what was executed). A refresh after a subscription that
// fails is tried again on a back-off until it succeeds, the link closes or
// a newer subscription's refresh takes over. Order events that find no
// record while a placement is in flight (the paper exchange publishes its
// fill from inside the placing call; a live stream may report acceptance
// before the placement reply) are held back, by exchange id, and applied as
// soon as the placement of that id has stored its record; events for orders
// already recorded are applied at once. An event that finds no record when
// no placement is in flight is matched with an open intent (symbol, side,
// quantity and price, created within kMatchWindow before it; the oldest
// first): the order is recorded from the event and the intent closed.
//
// Thread safety: all operations may be called from any thread.
#ifndef QV_06_RECORDS_ORDER_TRACKING_H_
#define QV_06_RECORDS_ORDER_TRACKING_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/function_ref.h"
#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/exchutil/adapter.h"
#include "06_records/exchutil/passthrough.h"
#include "06_records/order/order.h"

namespace qv::order {

// The plain errors of refused changes.
extern const Error ErrAlreadyClosed;          // "order is already closed"
extern const Error ErrAlreadyAccepted;        // "order is already accepted"
extern const Error ErrInvalidFilledQuantity;  // "invalid filled quantity"

// The code of CannotRecordError.
inline constexpr int kCannotRecordCode = 503;
// 503 "orders cannot be recorded" with the store's error as its cause: a
// placement refused, or a start that cannot begin, because the store does
// not take writes.
Error CannotRecordError(Error cause);
// Whether err is one of CannotRecordError.
bool CannotRecord(const Error& err);

// A change of an order's state, as the exchange reported it (an event, or
// what a lookup found).
struct Change {
  enum class Kind : uint8_t {
    kAccepted,
    kFilled,  // a part filled
    kClosed,
  };
  Kind kind = Kind::kAccepted;
  // kClosed: cancelled rather than filled.
  bool cancelled = false;
  // kFilled and kClosed: the quantity the exchange executed, when it says.
  std::optional<Decimal> filled;
  // kFilled without filled: the quantity still open; without that either,
  // the one trade's.
  std::optional<Decimal> unfilled;
  std::optional<Decimal> trade;
};

// The change an order event of status stands for; ErrInvalidOrderStatus
// for a value outside the statuses.
Result<Change> ChangeOf(exchutil::OrderStatus status, const exchutil::Order& order);

// The record o after change c at now, or the refusal its state gives:
//   kAccepted  ErrAlreadyClosed, ErrAlreadyAccepted; else accepted at now.
//   kFilled    the new filled quantity is filled, else the total less
//              unfilled, else the stored one plus trade; it must grow and
//              stay within the total (ErrInvalidFilledQuantity). Accepted
//              at now unless it was.
//   kClosed    ErrAlreadyClosed; a filled quantity outside zero..total
//              ErrInvalidFilledQuantity. Closed at now, cancelled as said;
//              the filled quantity the executed one where that is more (a
//              stored quantity never shrinks), the total for a fill that
//              does not say. Accepted at now unless it was.
Result<Order> Changed(Order o, const Change& c, Time now);

// Told of every stored or changed record, with a context that ends when
// the manager closes.
using UpdateListener = std::function<void(const Context&, const Order&)>;

// What the remote access server is given.
class Analyst {
 public:
  virtual ~Analyst() = default;
  virtual void OnUpdate(UpdateListener fn) = 0;
};

// The one deadline of a placement: its intent, its request and its record.
inline constexpr Duration kPlacementTimeout = 10 * kSecond;
// How old an open intent may be for an unrecorded order to be matched with
// it.
inline constexpr Duration kMatchWindow = 24 * kHour;

// Whether the placement of an open intent may still be waiting for its
// reply at now: its outcome is not known to be unknown yet.
inline bool InFlight(const Intent& i, Time now) { return now < i.CreatedAt.Add(kPlacementTimeout); }

class Manager final : public Analyst {
 public:
  // log gets the field "proxy" with "orders".
  Manager(logutil::Logger log, std::shared_ptr<DB> db);
  ~Manager() override;

  // Listeners cannot be removed.
  void OnUpdate(UpdateListener fn) override;
  // Ends the listeners' context and waits for their tasks.
  void Close();

  // Changes the record of the identity and the exchange's order id as
  // Changed does, in a transaction of its own, and tells the listeners.
  Error Apply(const Context& ctx, const exchutil::Identity& identity, std::string_view external_id,
              const Change& change);

  // Told when a placed order's record or a placement intent cannot be
  // stored, with the store's error; set once, before trading.
  using StoreFailureFunc = std::function<void(const Error& cause)>;
  void OnStoreFailure(StoreFailureFunc fn);
  // Notes the failure (placements are refused from now on) and tells the
  // OnStoreFailure function.
  void ReportStoreFailure(const Error& cause);
  // 503 "orders cannot be recorded" with the cause while a store failure
  // stands; none otherwise.
  Error StoreFailure() const;
  // A probing write: clears a standing failure when it succeeds, else gives
  // the store's error.
  Error CheckStore(const Context& ctx);

  // Runs fn in a transaction of the store and commits it. Calls waiting at
  // the same time share one transaction and its commit; when anything in a
  // shared one fails, it is rolled back and each fn runs again in one of
  // its own, so every caller gets its own outcome, after the commit of its
  // changes. fn may run more than once and on another caller's thread: it
  // starts afresh each time, uses the store only through tx and never
  // waits for other tasks. A call whose ctx ends before its turn is not
  // run.
  Error Transact(const Context& ctx, FunctionRef<Error(DBTx&)> fn);
  // The Transact calls waiting for their turn now (tests wait on it).
  std::size_t TransactionsWaiting();

  const logutil::Logger& log() const { return log_; }
  const std::shared_ptr<DB>& db() const { return db_; }
  // Starts one task per listener with its own copy of o.
  void ExecFns(const Order& o);
  // Runs fn on the manager's own supervisor.
  void Go(std::function<void(const Context&)> fn) { supv_.Go(std::move(fn)); }

  // The back-offs of the lookups after a lost reply and of the refresh
  // after a subscription; set before trading (tests shorten them).
  struct Retries {
    // The first lookup this long after the intent was stored, the next
    // ones twice as far apart each time, at most lookup_max, lookup_tries
    // in all.
    Duration lookup_after = kPlacementTimeout + kSecond;
    Duration lookup_max = kMinute;
    int lookup_tries = 8;
    // A failed refresh is tried again this long after, doubling to at most
    // refresh_max.
    Duration refresh_first = kSecond;
    Duration refresh_max = kMinute;
  };
  void SetRetries(const Retries& r) { retries_ = r; }
  const Retries& retries() const { return retries_; }

 private:
  struct PendingTx {
    FunctionRef<Error(DBTx&)> fn;
    const Context& ctx;
    Error err;
    bool taken = false;  // a shared transaction runs it: its caller waits for done
    bool done = false;
  };
  void RunShared(DBTx& tx, std::span<PendingTx* const> batch, const PendingTx* leader);

  const logutil::Logger log_;
  const std::shared_ptr<DB> db_;
  SharedMutex fns_mu_;
  std::vector<UpdateListener> fns_ GUARDED_BY(fns_mu_);
  mutable Mutex store_mu_;
  Error store_failure_ GUARDED_BY(store_mu_);
  StoreFailureFunc on_store_failure_ GUARDED_BY(store_mu_);
  Retries retries_;
  // Guards tx_queue_ and tx_running_: the Transact calls no shared
  // transaction has taken yet, and whether a caller leads one.
  std::mutex tx_mu_;
  std::condition_variable_any tx_cv_;
  std::vector<PendingTx*> tx_queue_;
  bool tx_running_ = false;
  supervisor::Supervisor supv_;
};

class Exchange final : public exchutil::Passthrough {
 public:
  // Use NewExchange.
  Exchange(std::shared_ptr<Manager> manager, std::shared_ptr<exchutil::Adapter> inner,
           exchutil::Identity identity);
  ~Exchange() override;

  // Records the placed order.
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  // From the records: the newest Limit (4096 when 0) matching orders,
  // oldest first.
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  // Waits for the placements in flight, closes the inner exchange and ends
  // the order subscriptions, also when the close failed; gives the close's
  // error.
  Error Close() override;
  // The inner Init, then the intents and open records are brought in line
  // with the exchange (failures there are logged, not returned).
  Error Init(const Context& ctx) override;

  // The other operations, the order lookups included, pass through.

  // The query Orders sends to the store.
  httpserver::Query OrdersQuery(const exchutil::OrderOptions& opts) const;

  struct Tracker;

 private:
  friend std::shared_ptr<Exchange> NewExchange(std::shared_ptr<Manager>,
                                               std::shared_ptr<exchutil::Adapter>,
                                               exchutil::EventSubscriber&, exchutil::Identity);

  const std::shared_ptr<Tracker> tracker_;
  Mutex unsub_mu_;
  exchutil::Unsubscribe unsub_ GUARDED_BY(unsub_mu_);
  exchutil::Unsubscribe unsub_stream_;
};

// The order-tracking link around inner, subscribed to all orders of
// events for as long as it is open.
std::shared_ptr<Exchange> NewExchange(std::shared_ptr<Manager> manager,
                                      std::shared_ptr<exchutil::Adapter> inner,
                                      exchutil::EventSubscriber& events,
                                      exchutil::Identity identity);

// {"id","identity","external_id","symbol","side","price","total_quantity",
// "filled_quantity","cancelled","manual","placed_at","accepted_at",
// "closed_at"}: an unset flag as false, an unset time as the zero time.
void to_json(nlohmann::ordered_json& j, const Order& o);
// Appends the text to_json(o).dump() writes (no indentation, invalid UTF-8
// as U+FFFD, as the HTTP replies dump), without building the tree: a list
// page writes fifty orders per answer, and the tree's allocations cost more
// than the text.
void AppendJSON(std::string& out, const Order& o);

}  // namespace qv::order

#endif  // QV_06_RECORDS_ORDER_TRACKING_H_
