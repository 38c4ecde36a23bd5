// Logging facades of the two databases: what the rest of the system holds.
//
// Each proxy offers its database's store operations. Around each call it
// writes one debug line naming the operation (with the call's key: "id",
// "name", "query", "identity_id", "external_id"), before the store runs, and
// passes a failing call's error through the database's DetectError, so a
// missing row reaches callers as 404 "not found" and, on the system
// database, a taken name as 400 "name is already in use". CreateLog writes
// no line (the log writer stores every record through it). What a proxy
// hands out, the login-session store and order tracking's transactions, is
// used directly: no lines, errors as the SQL layer gives them.
//
// Thread safety: safe for concurrent use; SetLogger is meant for engine
// assembly, before other components use the proxy.
#ifndef QV_08_STORAGE_DBPROXY_DBPROXY_H_
#define QV_08_STORAGE_DBPROXY_DBPROXY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"
#include "04_sql/sessionstore/sqlite_store.h"
#include "05_http/httpserver/query.h"
#include "06_records/cycle/cycle.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/system_db.h"
#include "06_records/log/log.h"
#include "06_records/order/order.h"
#include "06_records/user/user.h"
#include "07_strategy/config/config.h"
#include "08_storage/marketdb/candle_store.h"
#include "08_storage/marketdb/marketdb.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::dbproxy {

class SystemDBProxy final : public config::DB,
                            public exchange_scheme::SystemDB,
                            public cycle::DB,
                            public log::DB,
                            public user::DB {
 public:
  SystemDBProxy(logutil::Logger logger, std::shared_ptr<systemdb::DB> store)
      : logger_(std::move(logger)), store_(std::move(store)) {}

  // Order tracking's transaction; no line, no normalisation.
  Result<std::unique_ptr<order::DBTx>> BeginTx(const Context& ctx) override;
  // Writes "closing" and closes the database.
  Error Close();
  sessionstore::SessionStore& SessionStore() { return store_->SessionStore(); }
  // Replaces the proxy's logger and gives it to the database too.
  void SetLogger(logutil::Logger logger);

  Result<uint64_t> CountEngineConfigs(const Context& ctx) override;
  Result<uint64_t> CountEngineCycles(const Context& ctx) override;
  Result<uint64_t> CountExchangeConfigs(const Context& ctx) override;
  Result<uint64_t> CountLogs(const Context& ctx) override;
  Result<uint64_t> CountOrders(const Context& ctx) override;
  Result<uint64_t> CountUsers(const Context& ctx) override;
  Error CreateEngineConfig(const Context& ctx, const config::Config& c) override;
  Error CreateEngineCycle(const Context& ctx, const cycle::Cycle& c) override;
  Error CreateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) override;
  Error CreateLog(const Context& ctx, const log::Log& l) override;
  Error CreateOrder(const Context& ctx, const order::Order& o) override;
  Error CreateUser(const Context& ctx, const user::User& u) override;
  Error DeleteEngineConfigByID(const Context& ctx, std::string_view id) override;
  Error DeleteEngineConfigByName(const Context& ctx, std::string_view name) override;
  Error DeleteExchangeConfigByID(const Context& ctx, std::string_view id) override;
  Error DeleteExchangeConfigByName(const Context& ctx, std::string_view name) override;
  Error DeleteUserByID(const Context& ctx, std::string_view id) override;
  Error DeleteUserByName(const Context& ctx, std::string_view name) override;
  Result<config::Config> FetchEngineConfigByID(const Context& ctx, std::string_view id) override;
  Result<config::Config> FetchEngineConfigByName(const Context& ctx,
                                                 std::string_view name) override;
  Result<cycle::Cycle> FetchEngineCycleByID(const Context& ctx, std::string_view id) override;
  Result<exchange_scheme::Config> FetchExchangeConfigByID(const Context& ctx,
                                                          std::string_view id) override;
  Result<exchange_scheme::Config> FetchExchangeConfigByName(const Context& ctx,
                                                            std::string_view name) override;
  Result<exchutil::Identity> FetchExchangeIdentityByID(const Context& ctx,
                                                       std::string_view id) override;
  Result<config::Config> FetchLastUsedEngineConfig(const Context& ctx) override;
  Result<exchange_scheme::Config> FetchLastUsedExchangeConfig(const Context& ctx) override;
  Result<log::Log> FetchLogByID(const Context& ctx, std::string_view id) override;
  Result<config::ConfigPage> FetchManyEngineConfigs(const Context& ctx,
                                                    const httpserver::Query& q) override;
  Result<cycle::CyclePage> FetchManyEngineCycles(const Context& ctx,
                                                 const httpserver::Query& q) override;
  Result<exchange_scheme::ConfigPage> FetchManyExchangeConfigs(const Context& ctx,
                                                               const httpserver::Query& q) override;
  Result<exchange_scheme::IdentityPage> FetchManyExchangeIdentities(
      const Context& ctx, const httpserver::Query& q) override;
  Result<log::LogPage> FetchManyLogs(const Context& ctx, const httpserver::Query& q) override;
  Result<order::OrderPage> FetchManyOrders(const Context& ctx, const httpserver::Query& q) override;
  Result<user::UserPage> FetchManyUsers(const Context& ctx, const httpserver::Query& q) override;
  Result<order::Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                              std::string_view external_id) override;
  Result<order::Order> FetchOrderByID(const Context& ctx, std::string_view id) override;
  Result<user::User> FetchUserByID(const Context& ctx, std::string_view id) override;
  Result<user::User> FetchUserByName(const Context& ctx, std::string_view name) override;
  Error UpdateEngineConfig(const Context& ctx, const config::Config& c) override;
  Error UpdateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) override;
  Error StampEngineConfigUse(const Context& ctx, std::string_view id, Time at) override;
  Error StampExchangeConfigUse(const Context& ctx, std::string_view id, Time at) override;
  Error UpdateOrder(const Context& ctx, const order::Order& o) override;
  Error CreateIntent(const Context& ctx, const order::Intent& i) override;
  Error CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                    std::string_view external_id) override;
  Result<std::vector<order::Intent>> FetchOpenIntents(const Context& ctx,
                                                      std::string_view identity_id) override;
  Result<order::Order> FetchIntentRecord(const Context& ctx, const order::Intent& i,
                                         Duration after) override;
  Error ProbeWrite(const Context& ctx) override;
  Error UpdateUser(const Context& ctx, const user::User& u) override;

 private:
  logutil::Logger logger() const;
  template <class T>
  Result<T> Detect(Result<T> r) const {
    if (!r) return Fail(store_->DetectError(r.error()));
    return r;
  }
  Error Detect(const Error& err) const { return err ? store_->DetectError(err) : err; }

  mutable std::mutex mu_;  // guards logger_
  logutil::Logger logger_;
  std::shared_ptr<systemdb::DB> store_;
};

class MarketDBProxy final : public marketdb::CandleStore {
 public:
  MarketDBProxy(logutil::Logger logger, std::shared_ptr<marketdb::DB> store)
      : logger_(std::move(logger)), store_(std::move(store)) {}

  // Writes "closing" and closes the database.
  Error Close();
  Result<uint64_t> CountCandles(const Context& ctx) override;
  Error CreateCandles(const Context& ctx, std::span<const marketdb::Candle> candles) override;
  Result<marketdb::CandlePage> FetchManyCandles(const Context& ctx,
                                                const httpserver::Query& q) override;
  Duration MaxCacheAge() const override { return store_->opts().MaxCacheAge; }
  // Replaces the proxy's logger and gives it to the database too.
  void SetLogger(logutil::Logger logger);

 private:
  logutil::Logger logger() const;

  mutable std::mutex mu_;  // guards logger_
  logutil::Logger logger_;
  std::shared_ptr<marketdb::DB> store_;
};

}  // namespace qv::dbproxy

#endif  // QV_08_STORAGE_DBPROXY_DBPROXY_H_
