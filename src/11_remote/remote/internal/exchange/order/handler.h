// The order area of the API: manual orders on the active exchange, the
// tracked orders, and the "update@exchange.orders" publisher.
//
// A manual order takes the active exchange and its configuration's identity
// together before anything is placed (409 "active exchange changed" when an
// activation came in between; nothing is placed then). Once the exchange
// has placed the order the answer is always 201 with the order: the
// recorded one with its Location, or, when its record cannot be read back,
// the order as placed, without id or Location. A placed order is never
// answered as a failure that would invite placing it again.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_ORDER_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_ORDER_HANDLER_H_

#include <memory>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/order/order.h"
#include "06_records/order/tracking.h"
#include "09_beast/ws/wsserver/router.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::remote::orders {

// 409 "active exchange changed".
extern const Error ErrActiveExchangeChanged;
// 409 "placement still in flight".
extern const Error ErrPlacementInFlight;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<order::DB> db,
          std::shared_ptr<order::Analyst> analyst, std::shared_ptr<exchange::Activer> exchanges);

  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The placements whose outcome is not known (open intents, oldest first):
  // {"intents": [{"id","identity","client_order_id","symbol","side",
  // "quantity","price","manual","created_at","status"}]}, the status "in
  // flight" while the placement may still get its reply, else "outcome
  // unknown".
  void FetchUnknown(httpserver::ResponseWriter& w, httpserver::Request& r);
  // A person's resolution of an open intent {id}: dismissed as never
  // placed (204), or recorded with the exchange's id of the order the
  // person found, {"exchange_order_id": "..."} (201 with the order, as
  // FetchByID answers, and its Location). 404 when no open intent has the
  // id, 409 "placement still in flight" while it is in flight.
  void DismissUnknown(httpserver::ResponseWriter& w, httpserver::Request& r);
  void RecordUnknown(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindUpdate(std::shared_ptr<wsserver::Topic> topic);

 private:
  logutil::Logger log_;
  std::shared_ptr<order::DB> db_;
  std::shared_ptr<order::Analyst> analyst_;
  std::shared_ptr<exchange::Activer> exchanges_;
};

}  // namespace qv::remote::orders

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_ORDER_HANDLER_H_
