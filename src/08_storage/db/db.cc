/*
 * Opens two databases as one unit and closes them as one unit, with a logging proxy around each.
 * New moves each opened store into its proxy only once both are open, so a DB object never holds
 * half a pair.
 */
#include "08_storage/db/db.h"

#include "03_log/logutil/logutil.h"
#include "04_sql/dbutil/query_metrics.h"

namespace qv::db {

Result<std::unique_ptr<DB>> New(const metricutil::Factory& factory, logutil::Logger logger,
                                Options opts) {
  std::shared_ptr<dbutil::QueryObserver> metrics = dbutil::NewQueryMetrics(factory);
  if (!opts.System.observer) opts.System.observer = metrics;
  if (!opts.Market.observer) opts.Market.observer = metrics;

  auto system = systemdb::New(std::move(opts.System), logger);
  if (!system) return Fail(system.error());
  auto market = marketdb::New(std::move(opts.Market), logger);
  if (!market) {
    Error err = market.error();
    // No DB object exists yet whose destructor could close this one.
    if (Error close = (*system)->Close()) err = AppendErrors(err, {close});
    return Fail(err);
  }
  return std::unique_ptr<DB>(
      new DB(std::make_shared<dbproxy::SystemDBProxy>(logger, std::move(*system)),
             std::make_shared<dbproxy::MarketDBProxy>(logger, std::move(*market))));
}

// Callers that need the outcome of closing call Close themselves.
DB::~DB() { (void)Close(); }

void DB::SetLogger(const logutil::Logger& logger) {
  system_->SetLogger(logutil::Component("system database", logger));
  market_->SetLogger(logutil::Component("market database", logger));
}

Error DB::Close() {
  {
    // The lock covers only the flag, not the closing. A second caller returns at once without an
    // error, possibly while the first is still closing.
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  Error market = market_->Close();
  Error system = system_->Close();
  if (market && system) return AppendErrors(market, {system});
  return market ? market : system;
}

}  // namespace qv::db
