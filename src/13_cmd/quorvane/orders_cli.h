// The commands on placements whose outcome is not known:
// `exchange orders unknown ls` lists the open placement intents (oldest
// first, each "in flight" while its placement may still get its reply,
// else "outcome unknown") and `exchange orders unknown rm ID` dismisses one
// as never placed, as the dashboard does; one still in flight is refused.
//
// Neither keeps anything in memory that a running engine would write
// over, so both run beside it.
//
// Failures are printed and end the command with ErrCommandFailed (see
// manage.h).
//
// Thread safety: a command runs on the process's main task.
#ifndef QV_13_CMD_QUORVANE_ORDERS_CLI_H_
#define QV_13_CMD_QUORVANE_ORDERS_CLI_H_

#include <string>

#include "01_vocab/base/error.h"
#include "13_cmd/quorvane/flags.h"
#include "13_cmd/quorvane/output.h"

namespace qv::quorvane {

Error ListUnknownOrders(const SharedFlags& shared, Output& out);
Error RemoveUnknownOrder(const SharedFlags& shared, const std::string& id, Output& out);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_ORDERS_CLI_H_
