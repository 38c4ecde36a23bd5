// Orders placed through order tracking, as the system database keeps them,
// and the stores order tracking and the server reach them through.
//
// An Order links the exchange's order to the identity it was placed with.
// Cancelled stays unset until the order closes. ArchivedAt is set only by
// the store's archiving and is never part of the record's JSON; archived
// orders are invisible to every fetch and list (the count still counts
// them).
//
// Thread safety: values.
#ifndef QV_06_RECORDS_ORDER_ORDER_H_
#define QV_06_RECORDS_ORDER_ORDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpserver/query.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/identity.h"
#include "06_records/exchutil/records.h"

namespace qv::order {

struct Order {
  std::string ID;  // 20-character sortable id
  exchutil::Identity Identity;
  std::string ExternalID;  // the exchange's order id
  asset::Symbol Symbol;
  exchutil::Side Side;
  Decimal Price;
  Decimal TotalQuantity;
  Decimal FilledQuantity;
  std::optional<bool> Cancelled;
  bool Manual = false;
  Time PlacedAt;
  std::optional<Time> AcceptedAt;
  std::optional<Time> ClosedAt;
  std::optional<Time> ArchivedAt;
};

struct OrderPage {
  std::vector<Order> orders;
  uint64_t page_count = 0;
};

// What a placement was to be, stored before its request goes out, so an
// order whose reply never came (a crash, a lost connection) leaves a trace.
// ClosedAt is set once the outcome is known: Outcome is then
// kIntentPlaced (ExternalID names the order) or kIntentNotPlaced.
struct Intent {
  std::string ID;  // 20-character sortable id
  exchutil::Identity Identity;
  std::string client_order_id;  // ours, sent where the exchange takes one
  asset::Symbol Symbol;
  exchutil::Side Side;
  Decimal Quantity;
  Decimal Price;
  bool Manual = false;
  Time CreatedAt;
  std::optional<Time> ClosedAt;
  std::string Outcome;     // empty while open
  std::string ExternalID;  // the exchange's order id, once placed
};

inline constexpr std::string_view kIntentPlaced = "placed";
inline constexpr std::string_view kIntentNotPlaced = "not_placed";

// CreateOrder's answer when the identity's order of that external id has a
// record already, an archived one included (the fetches no longer see it).
extern const Error ErrRecordExists;  // "order record exists"

// The order operations, on the database and on one open transaction.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<uint64_t> CountOrders(const Context& ctx) = 0;
  // Archives all but the newest unarchived orders when a bound is set.
  // ErrRecordExists when the order has a record already.
  virtual Error CreateOrder(const Context& ctx, const Order& o) = 0;
  virtual Result<OrderPage> FetchManyOrders(const Context& ctx, const httpserver::Query& q) = 0;
  virtual Result<Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                               std::string_view external_id) = 0;
  virtual Result<Order> FetchOrderByID(const Context& ctx, std::string_view id) = 0;
  // Writes accepted_at, cancelled, closed_at and filled_quantity under the id.
  virtual Error UpdateOrder(const Context& ctx, const Order& o) = 0;
};

// One open transaction of order tracking. Dropping it while open rolls back.
// Its operations return the SQL layer's errors as they are (a missing row is
// errutil::ErrNoRows).
class DBTx : public Store {
 public:
  // As DB::CreateIntent, inside the transaction: the intents of placements
  // in flight at once share commits with each other and with the records
  // and changes waiting beside them.
  virtual Error CreateIntent(const Context& ctx, const Intent& i) = 0;
  // As DB::CloseIntent, inside the transaction: a placed order's record
  // and its intent's close commit together.
  virtual Error CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                            std::string_view external_id) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

// The order store, implemented by the system database.
class DB : public Store {
 public:
  virtual Result<std::unique_ptr<DBTx>> BeginTx(const Context& ctx) = 0;

  // Placement intents. Closed intents are trimmed with the orders' archive.
  virtual Error CreateIntent(const Context& ctx, const Intent& i) = 0;
  // Closes the open intent id with its outcome and the exchange's order id
  // (empty when none); a closed or missing intent is left as it is.
  virtual Error CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                            std::string_view external_id) = 0;
  // The open intents, oldest first; of one identity, or of all when the id
  // is empty.
  virtual Result<std::vector<Intent>> FetchOpenIntents(const Context& ctx,
                                                       std::string_view identity_id) = 0;
  // The record a placement of the open intent i stored without closing it:
  // the oldest unarchived order of its identity, symbol and side placed
  // from its creation to within after of it, that no closed intent names.
  // errutil::ErrNoRows when there is none.
  virtual Result<Order> FetchIntentRecord(const Context& ctx, const Intent& i, Duration after) = 0;
  // A write that changes nothing, committed: whether the store takes
  // writes at all (a full disk refuses it).
  virtual Error ProbeWrite(const Context& ctx) = 0;
};

}  // namespace qv::order

#endif  // QV_06_RECORDS_ORDER_ORDER_H_
