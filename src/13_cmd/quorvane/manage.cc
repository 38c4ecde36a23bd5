/*
 * Opens the database pair for short commands and folds a command's work and clean-up into one
 * error, which the process entry compares with ErrCommandFailed to decide whether to print.
 */
#include "13_cmd/quorvane/manage.h"

#include "02_util/metricutil/factory.h"
#include "03_log/logutil/logger.h"

namespace qv::quorvane {

const Error ErrCommandFailed = NewError("command failed");

Result<std::unique_ptr<db::DB>> OpenManagementDB(
    const SharedFlags& flags, std::shared_ptr<const exchange_scheme::ProducerKinds> kinds) {
  db::Options opts;
  opts.System.LocalFile = flags.SystemDBPath();
  opts.Market.LocalFile = flags.MarketDBPath();
  opts.Market.DisableCron = true;
  opts.System.exchange_scheme = exchange_scheme::SchemeMaker(std::move(kinds));
  return db::New(metricutil::Factory(), logutil::Logger::Nop(), std::move(opts));
}

Error FinishCommand(bool work_ok, std::vector<std::shared_ptr<ioutil::Closer>> closers) {
  // Closing comes before the work_ok check, so the closers run after failed work too, and a close
  // error replaces ErrCommandFailed and gets printed.
  if (Error err = ioutil::MultiCloser(true, std::move(closers))->Close()) return err;
  return work_ok ? Error() : ErrCommandFailed;
}

}  // namespace qv::quorvane
