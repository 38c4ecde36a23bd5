// The system database: configurations, exchange identities, cycles, orders,
// logs, users and login sessions in one SQLite file.
//
// New opens (creating when missing) the file, applies the embedded
// migrations (a new file gets every table and the root user "admin"), makes
// the login-session store over the same connection and starts the hourly
// session sweep; after a failed sweep it logs "cannot delete old sessions"
// and starts over 5 s later. Close stops the sweep, waits for it and the
// session store's callback tasks, and closes the file.
//
// Every store operation belongs to Agent, so it exists in the same form on
// the database (DB) and on an open transaction (Tx). Operations on DB are
// normalised by DetectError in the logging facade; operations on a Tx return
// the SQL layer's errors as they are. A task that holds a Tx uses only that
// Tx until it commits or rolls back (the file has one connection).
//
// Thread safety: DB is safe for concurrent use; a Tx belongs to one task.
#ifndef QV_08_STORAGE_SYSTEMDB_SYSTEMDB_H_
#define QV_08_STORAGE_SYSTEMDB_SYSTEMDB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/dbutil/hooks.h"
#include "04_sql/dbutil/store.h"
#include "04_sql/sessionstore/login_session.h"
#include "04_sql/sessionstore/session_store.h"
#include "04_sql/sessionstore/sqlite_store.h"
#include "04_sql/sqlutil/document.h"
#include "06_records/cycle/cycle.h"
#include "06_records/exchange/config.h"
#include "06_records/exchutil/identity.h"
#include "06_records/log/log.h"
#include "06_records/order/order.h"
#include "06_records/user/user.h"
#include "07_strategy/config/config.h"

namespace qv::systemdb {

using PasswordHasher = std::function<Result<std::string>(std::string_view password)>;

struct Options {
  std::string LocalFile;  // path of the database file
  // Retention bounds of the stores; 0 means no bound.
  uint64_t MaxCycles = 0;
  uint64_t MaxUnarchivedOrders = 0;
  uint64_t MaxLogs = 0;

  // Collaborators; an empty one takes the production default.
  std::shared_ptr<dbutil::QueryObserver> observer;  // dbutil::NewQueryMetrics; none when null
  qv::Clock* clock = nullptr;                       // RealClock(); outlives the database
  PasswordHasher hash_password;                     // user::HashPassword
  // The typed forms of the stored documents; each default keeps the JSON text.
  sqlutil::DocumentMaker engine_scheme;    // config::NewRawScheme
  sqlutil::DocumentMaker exchange_scheme;  // exchange_scheme::NewRawScheme
  sqlutil::DocumentMaker cycle_report;     // cycle::NewRawReport
  Duration session_sweep_interval = kHour;
  Duration session_sweep_retry = 5 * kSecond;
};

// 400 "name is already in use".
extern const Error ErrNameInUse;
// 400 "default user cannot be deleted" (the user store refuses to delete the
// root user).
extern const Error ErrDefaultUserCannotBeDeleted;

// The store core: the statement executor (the database or one transaction)
// and the options. The stores' operations are its members.
//
// Lists take a Query (filters, sort keys and omissions from each store's
// fixed lists; 400 "invalid limit", "invalid page", "invalid filter key",
// "invalid filter value" or "invalid sort key" before anything is read) and
// order by the sort keys, then by id descending. A fetch of one record that
// finds nothing is errutil::ErrNoRows. Updates and deletes of rows that do
// not exist succeed without effect (except DeleteUser*, which fetch first).
// Writes of more than one statement run in a transaction of their own, or
// inside the Tx they are called on.
class Agent : public dbutil::AgentCore<Options> {
 public:
  // ---- Engine configurations ----
  Result<uint64_t> CountEngineConfigs(const Context& ctx) const;
  // A configuration without scheme is 400 "invalid scheme".
  Error CreateEngineConfig(const Context& ctx, const config::Config& c) const;
  Error DeleteEngineConfigByID(const Context& ctx, std::string_view id) const;
  Error DeleteEngineConfigByName(const Context& ctx, std::string_view name) const;
  Result<config::Config> FetchEngineConfigByID(const Context& ctx, std::string_view id) const;
  Result<config::Config> FetchEngineConfigByName(const Context& ctx, std::string_view name) const;
  // The configuration with the latest use time.
  Result<config::Config> FetchLastUsedEngineConfig(const Context& ctx) const;
  // Filter "name_includes"; sort keys "created_at" (default), "updated_at",
  // "used_at", "name"; omission "scheme".
  Result<config::ConfigPage> FetchManyEngineConfigs(const Context& ctx,
                                                    const httpserver::Query& q) const;
  // Writes name, scheme, update and use times under the id.
  Error UpdateEngineConfig(const Context& ctx, const config::Config& c) const;
  // Writes the update and use times alone (both at) under the id: a last
  // use never writes a held copy's name or scheme back.
  Error StampEngineConfigUse(const Context& ctx, std::string_view id, Time at) const;

  // ---- Exchange configurations and identities ----
  Result<uint64_t> CountExchangeConfigs(const Context& ctx) const;
  // Stores a fresh identity first, in the same transaction; once that has
  // committed the identity (every copy of it) is no longer fresh. Code names
  // are random, so a fresh identity's may already be taken for its type:
  // the store then draws others until one is free and, once committed,
  // writes the one stored into c.
  Error CreateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) const;
  Error DeleteExchangeConfigByID(const Context& ctx, std::string_view id) const;
  Error DeleteExchangeConfigByName(const Context& ctx, std::string_view name) const;
  Result<exchange_scheme::Config> FetchExchangeConfigByID(const Context& ctx,
                                                          std::string_view id) const;
  Result<exchange_scheme::Config> FetchExchangeConfigByName(const Context& ctx,
                                                            std::string_view name) const;
  Result<exchutil::Identity> FetchExchangeIdentityByID(const Context& ctx,
                                                       std::string_view id) const;
  Result<exchange_scheme::Config> FetchLastUsedExchangeConfig(const Context& ctx) const;
  // As FetchManyEngineConfigs; the keys name the configuration's columns.
  Result<exchange_scheme::ConfigPage> FetchManyExchangeConfigs(const Context& ctx,
                                                               const httpserver::Query& q) const;
  // No filter keys; sort keys "created_at" (default), "codename".
  Result<exchange_scheme::IdentityPage> FetchManyExchangeIdentities(
      const Context& ctx, const httpserver::Query& q) const;
  // Stores a fresh identity first, then writes the identity id, name,
  // scheme, update and use times under the id, in one transaction; once
  // committed the identity is no longer fresh (a taken code name as in
  // CreateExchangeConfig).
  Error UpdateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) const;
  // As StampEngineConfigUse: the update and use times alone.
  Error StampExchangeConfigUse(const Context& ctx, std::string_view id, Time at) const;

  // ---- Cycles ----
  Result<uint64_t> CountEngineCycles(const Context& ctx) const;
  // Then keeps the newest MaxCycles cycles by completion time.
  Error CreateEngineCycle(const Context& ctx, const cycle::Cycle& c) const;
  Result<cycle::Cycle> FetchEngineCycleByID(const Context& ctx, std::string_view id) const;
  // Filters "number_eq", "session_id_eq"; sort keys "completed_at"
  // (default), "started_at"; omission "report".
  Result<cycle::CyclePage> FetchManyEngineCycles(const Context& ctx,
                                                 const httpserver::Query& q) const;

  // ---- Logs ----
  Result<uint64_t> CountLogs(const Context& ctx) const;
  // Then keeps the newest MaxLogs records by creation time.
  Error CreateLog(const Context& ctx, const log::Log& l) const;
  Result<log::Log> FetchLogByID(const Context& ctx, std::string_view id) const;
  // Filters "level_eq", "message_includes"; sort keys "created_at"
  // (default), "message".
  Result<log::LogPage> FetchManyLogs(const Context& ctx, const httpserver::Query& q) const;

  // ---- Orders ----
  // Every row, archived ones included.
  Result<uint64_t> CountOrders(const Context& ctx) const;
  // Then archives the unarchived orders outside the newest
  // MaxUnarchivedOrders by placement time, over all identities.
  Error CreateOrder(const Context& ctx, const order::Order& o) const;
  // Unarchived orders only (see order_store.cc for the filter keys); sort keys
  // "placed_at" (default), "closed_at", "accepted_at", "filled_quantity".
  Result<order::OrderPage> FetchManyOrders(const Context& ctx, const httpserver::Query& q) const;
  Result<order::Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                              std::string_view external_id) const;
  Result<order::Order> FetchOrderByID(const Context& ctx, std::string_view id) const;
  // Writes accepted_at, cancelled, closed_at and filled_quantity under the id.
  Error UpdateOrder(const Context& ctx, const order::Order& o) const;

  // ---- Placement intents (closed ones are trimmed by CreateOrder to the
  // newest MaxUnarchivedOrders; open ones are kept) ----
  Error CreateIntent(const Context& ctx, const order::Intent& i) const;
  // Sets closed_at, the outcome and the exchange id of an open intent.
  Error CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                    std::string_view external_id) const;
  // Oldest first, with the identities; of all identities when the id is
  // empty.
  Result<std::vector<order::Intent>> FetchOpenIntents(const Context& ctx,
                                                      std::string_view identity_id) const;
  // The oldest unarchived order of i's identity, symbol and side placed
  // from i's creation to after later that no closed intent names.
  Result<order::Order> FetchIntentRecord(const Context& ctx, const order::Intent& i,
                                         Duration after) const;
  // Writes and removes a 64 KiB row in one committed transaction.
  Error ProbeWrite(const Context& ctx) const;

  // ---- Users ----
  Result<uint64_t> CountUsers(const Context& ctx) const;
  Error CreateUser(const Context& ctx, const user::User& u) const;
  // The root user is refused with ErrDefaultUserCannotBeDeleted; a missing
  // user is errutil::ErrNoRows.
  Error DeleteUserByID(const Context& ctx, std::string_view id) const;
  Error DeleteUserByName(const Context& ctx, std::string_view name) const;
  // Filter "name_includes"; sort keys "created_at" (default), "updated_at",
  // "name".
  Result<user::UserPage> FetchManyUsers(const Context& ctx, const httpserver::Query& q) const;
  Result<user::User> FetchUserByID(const Context& ctx, std::string_view id) const;
  Result<user::User> FetchUserByName(const Context& ctx, std::string_view name) const;
  // Writes name, password hash, permissions and update time under the id;
  // the root flag never changes.
  Error UpdateUser(const Context& ctx, const user::User& u) const;

 protected:
  using AgentCore::AgentCore;

 private:
  Result<uint64_t> CountRows(const Context& ctx, std::string_view sql) const;
  Error DeleteUser(const Context& ctx, std::string_view fetch, std::string_view del,
                   std::string_view key) const;
};

using Tx = dbutil::AgentTx<Agent>;

class DB final : public Agent {
 public:
  ~DB();  // closes when still open

  // Begins a (deferred) transaction; its store operations use the same
  // options. A Tx that is dropped while open rolls back.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx) {
    return handle_.BeginTx<Agent>(ctx, shared_opts());
  }
  Error Close();
  // Replaces the logger (the session sweep's failures go to it).
  void SetLogger(logutil::Logger logger) { handle_.SetLogger(std::move(logger)); }
  // The login-session store, shared with the remote access server.
  sessionstore::SessionStore& SessionStore() { return *sessions_; }
  Error DetectError(const Error& err) const;

 private:
  friend Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger);
  DB(std::shared_ptr<dbutil::Database> db, std::unique_ptr<sessionstore::SQLiteStore> sessions,
     std::shared_ptr<const Options> opts, logutil::Logger logger);
  void StartSessionSweep();

  dbutil::Handle handle_;
  std::unique_ptr<sessionstore::SQLiteStore> sessions_;
  supervisor::Supervisor sweep_;
};

// logger: where the session sweep logs (the default discards everything).
Result<std::unique_ptr<DB>> New(Options opts, logutil::Logger logger = {});

// A missing row becomes 404 "not found"; a taken engine configuration,
// exchange configuration or user name 400 "name is already in use"; anything
// else is returned as it is.
Error DetectError(const Error& err);

}  // namespace qv::systemdb

#endif  // QV_08_STORAGE_SYSTEMDB_SYSTEMDB_H_
