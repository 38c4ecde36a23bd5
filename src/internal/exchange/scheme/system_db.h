// The system database as the exchange manager and its order tracking use
// it: the exchange configurations and the orders. Declared with the records
// so that the store that implements it never links the manager.
#ifndef QV_INTERNAL_EXCHANGE_SCHEME_SYSTEM_DB_H_
#define QV_INTERNAL_EXCHANGE_SCHEME_SYSTEM_DB_H_

#include "internal/exchange/order/order.h"
#include "internal/exchange/scheme/config.h"

namespace qv::exchange {

class SystemDB : public DB, public order::DB {};

}  // namespace qv::exchange

#endif  // QV_INTERNAL_EXCHANGE_SCHEME_SYSTEM_DB_H_
