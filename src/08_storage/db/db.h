// The database pair: the system and the market database, opened together,
// handed out through their logging facades and closed together.
//
// New opens the system database, then the market database; when the market
// database fails, the system database is closed again and the error is the
// market failure (joined with any close failure). Both report their
// statements to the query metrics of the one factory (nothing when metrics
// are off); the families exist once, the series differ by their `database`
// label. Close closes the market database, then the system database, going
// on past a failure, all errors joined; later calls do nothing.
//
// Thread safety: System and Market may be used from any thread; SetLogger
// belongs to engine assembly, before other components use the facades.
#ifndef QV_08_STORAGE_DB_DB_H_
#define QV_08_STORAGE_DB_DB_H_

#include <memory>
#include <mutex>

#include "01_vocab/base/error.h"
#include "02_util/metricutil/factory.h"
#include "03_log/logutil/logger.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/marketdb/marketdb.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::db {

struct Options {
  systemdb::Options System;
  marketdb::Options Market;
};

class DB {
 public:
  ~DB();  // closes when still open
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::shared_ptr<dbproxy::SystemDBProxy>& System() const { return system_; }
  const std::shared_ptr<dbproxy::MarketDBProxy>& Market() const { return market_; }

  // Gives the system facade and handle the component logger "system
  // database", the market ones "market database".
  void SetLogger(const logutil::Logger& logger);
  Error Close();

 private:
  friend Result<std::unique_ptr<DB>> New(const metricutil::Factory& factory, logutil::Logger logger,
                                         Options opts);
  DB(std::shared_ptr<dbproxy::SystemDBProxy> system, std::shared_ptr<dbproxy::MarketDBProxy> market)
      : system_(std::move(system)), market_(std::move(market)) {}

  std::shared_ptr<dbproxy::SystemDBProxy> system_;
  std::shared_ptr<dbproxy::MarketDBProxy> market_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

// An observer already set in opts is kept (tests); otherwise both databases
// get the factory's query metrics.
Result<std::unique_ptr<DB>> New(const metricutil::Factory& factory, logutil::Logger logger,
                                Options opts);

}  // namespace qv::db

#endif  // QV_08_STORAGE_DB_DB_H_
