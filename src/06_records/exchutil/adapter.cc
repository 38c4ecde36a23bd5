/*
 * Holds the shared empty lists, the lookup errors and the default order lookups of Adapter, which
 * report "cannot be asked" until a connector overrides them, and builds the status errors for
 * failed REST replies.
 */
#include "06_records/exchutil/adapter.h"

#include "02_util/errutil/status_error.h"

namespace qv::exchutil {

const SymbolList& EmptySymbolList() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid even
  // while other statics are destroyed at exit.
  static const SymbolList* list = new SymbolList(std::make_shared<std::vector<asset::Symbol>>());
  return *list;
}

const IntervalList& EmptyIntervalList() {
  static const IntervalList* list =
      new IntervalList(std::make_shared<std::vector<chartutil::Interval>>());
  return *list;
}

const Error ErrNoSuchOrder = errutil::NewStatus(404, "no order with this client order id");
const Error ErrNoClientOrderLookup =
    errutil::NewStatus(501, "the exchange cannot look orders up by client order id");

const Error ErrNoSuchOrderID = errutil::NewStatus(404, "the exchange has no order of this id");
const Error ErrNoOrderLookup = errutil::NewStatus(501, "the exchange cannot look orders up by id");

Result<OrderLookup> Adapter::OrderByClientID(const Context&, const asset::Symbol&, std::string_view,
                                             Time) {
  return Fail(ErrNoClientOrderLookup);
}

Result<OrderLookup> Adapter::OrderByID(const Context&, const asset::Symbol&, std::string_view) {
  return Fail(ErrNoOrderLookup);
}

Error NewHTTPError(std::string_view exchange_type, std::string_view message, int code) {
  std::string text(exchange_type);
  text.append(": ");
  // An empty message with "binance" and 404 gives "binance: Not Found".
  if (message.empty()) {
    text.append(errutil::StatusText(code));
  } else {
    // Appended as it is, so braces or percent signs from an exchange stay plain text.
    text.append(message);
  }
  return errutil::NewStatus(code, std::move(text));
}

}  // namespace qv::exchutil
