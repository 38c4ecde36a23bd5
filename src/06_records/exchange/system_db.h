// The system database as the exchange manager and its order tracking use
// it: the exchange configurations and the orders. Declared with the records
// so that the store that implements it never links the manager.
#ifndef QV_06_RECORDS_EXCHANGE_SYSTEM_DB_H_
#define QV_06_RECORDS_EXCHANGE_SYSTEM_DB_H_

#include "06_records/exchange/config.h"
#include "06_records/order/order.h"

namespace qv::exchange_scheme {

class SystemDB : public DB, public order::DB {};

}  // namespace qv::exchange_scheme

#endif  // QV_06_RECORDS_EXCHANGE_SYSTEM_DB_H_
