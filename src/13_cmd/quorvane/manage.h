// What every management command shares: the database pair opened for a
// short job (no metrics, no retention limits, no hourly candle expiry, all
// logging discarded) and the rule that turns its work and its clean-up into
// the command's result.
//
// A command prints its own failures. Its result is the joined error of
// closing what it opened when that failed; otherwise ErrCommandFailed when
// its work failed (already printed, so the process entry adds nothing and
// only exits with status 1); otherwise nothing.
//
// Thread safety: a command runs on the process's main task.
#ifndef QV_13_CMD_QUORVANE_MANAGE_H_
#define QV_13_CMD_QUORVANE_MANAGE_H_

#include <functional>
#include <memory>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/ioutil/closer.h"
#include "06_records/exchange/scheme.h"
#include "08_storage/db/db.h"
#include "13_cmd/quorvane/flags.h"

namespace qv::quorvane {

// "command failed": the command printed why.
extern const Error ErrCommandFailed;

// The pair at flags.DBDir: both files, retention off, no candle job.
Result<std::unique_ptr<db::DB>> OpenManagementDB(
    const SharedFlags& flags, std::shared_ptr<const exchange_scheme::ProducerKinds> kinds);

// Closes closers in order, going on past failures; the close errors when
// any, else ErrCommandFailed when !work_ok, else nothing.
Error FinishCommand(bool work_ok, std::vector<std::shared_ptr<ioutil::Closer>> closers);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_MANAGE_H_
