// The login-session store over the system database's connection.
//
// SQLiteStore keeps sessions in one table (created by New when missing; its
// name must be a plain identifier) with the columns id, user_key,
// expires_at, created_at, ip, agent_os, agent_browser and meta. Times are
// written in the databases' stored UTC form, so the expiry condition the
// sweep gives SQLite compares instants; meta is the JSON object's bytes, or
// NULL when a session has none. Deletions run in an immediate transaction, so
// the rows read are the rows deleted even when another process writes the
// file; after the commit each deleted session is announced to every
// registered callback on a task of its own (two callbacks and three sessions
// make six tasks), with the deleting call's context.
//
// Cleanup is the expiry sweep: it waits an interval, deletes the sessions
// whose expiry is at or before the current instant, and repeats until its
// context ends or a sweep fails.
//
// Thread safety: safe for concurrent use; callbacks may call the store.
#ifndef QV_04_SQL_SESSIONSTORE_SQLITE_STORE_H_
#define QV_04_SQL_SESSIONSTORE_SQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/clock.h"
#include "02_util/supervisor/supervisor.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/sessionstore/session_store.h"

namespace qv::sessionstore {

class SQLiteStore final : public SessionStore {
 public:
  // Creates the table when missing. clock gives the current time (the real
  // clock when null); it must outlive the store.
  static Result<std::unique_ptr<SQLiteStore>> New(std::shared_ptr<dbutil::Database> db,
                                                  std::string_view table, Clock* clock = nullptr);
  // Waits for the callback tasks.
  ~SQLiteStore() override;

  Error Create(const Context& ctx, const LoginSession& s) override;
  Error DeleteByID(const Context& ctx, std::string_view id) override;
  Error DeleteByUserKey(const Context& ctx, std::string_view user_key,
                        std::span<const std::string> keep) override;
  Result<std::optional<LoginSession>> FetchByID(const Context& ctx, std::string_view id) override;
  Result<std::vector<LoginSession>> FetchByUserKey(const Context& ctx,
                                                   std::string_view user_key) override;
  Remover OnDeletion(DeletionCallback cb) override;

  // "invalid cleanup interval" for an interval of zero or less; otherwise
  // sweeps every interval until ctx ends (its error is returned) or a sweep
  // fails (that error is returned).
  Error Cleanup(const Context& ctx, Duration interval);

  // Waits until every callback task started so far has ended.
  void WaitCallbacks();

 private:
  struct Registry {
    // Guards next and callbacks.
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, DeletionCallback> callbacks;
  };

  SQLiteStore(std::shared_ptr<dbutil::Database> db, std::string_view table, Clock* clock);
  Time CurrentTime() const { return clock_->Now(); }
  Result<std::vector<LoginSession>> SelectSessions(const Context& ctx, dbutil::Executor& exec,
                                                   const std::string& sql,
                                                   std::span<const dbutil::Value> args);
  // Reads and deletes in one immediate transaction, then announces.
  Error DeleteWhere(const Context& ctx, const std::string& select_sql,
                    const std::string& delete_sql, std::span<const dbutil::Value> args);
  void Announce(const Context& ctx, const std::vector<LoginSession>& deleted);
  Error RemoveExpiredSessions(const Context& ctx);

  std::shared_ptr<dbutil::Database> db_;
  Clock* const clock_;
  std::shared_ptr<Registry> registry_;
  supervisor::Supervisor tasks_;

  // Statement texts, made once from the table name.
  std::string insert_sql_;
  std::string select_by_id_sql_;
  std::string select_by_user_sql_;
  std::string select_user_except_sql_;
  std::string select_expired_sql_;
  std::string delete_by_id_sql_;
  std::string delete_user_except_sql_;
  std::string delete_expired_sql_;
};

}  // namespace qv::sessionstore

#endif  // QV_04_SQL_SESSIONSTORE_SQLITE_STORE_H_
