/*
 * Keeps login sessions in one SQLite table and tells registered callbacks about deleted ones. The
 * constructor builds the statement texts once; SelectSessions turns rows into sessions for both
 * the fetches and the deletions. Each deletion goes through DeleteWhere, which reads the rows,
 * deletes them, commits and only then calls Announce to start the callbacks as tasks. The
 * callbacks live in a shared registry with its own mutex, so a Remover can outlast the store.
 */
#include "04_sql/sessionstore/sqlite_store.h"

#include <nlohmann/json.hpp>

#include "02_util/jsonutil/parse.h"

namespace qv::sessionstore {

namespace {

using dbutil::Row;
using dbutil::Value;

// The order is shared by the CREATE TABLE in New, the values bound in Create and the column
// numbers read in SelectSessions. INSERT names no columns, so a change in one place needs the same
// change in the others.
constexpr char kColumns[] =
    "id, user_key, expires_at, created_at, ip, agent_os, agent_browser, meta";

// A table name cannot be bound as a parameter and is joined into the SQL text, so only ASCII
// letters, digits and underscores pass, with no digit first: "sessions_2" is accepted, "2sessions"
// and the empty name are not.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> EncodeMeta(const std::map<std::string, std::string>& meta) {
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an Error for the
    // caller.
    return nlohmann::json(meta).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("cannot encode session meta: {}", e.what()));
  }
}

Error DecodeMeta(std::string_view bytes, std::map<std::string, std::string>* out) {
  nlohmann::json j = jsonutil::Parse<nlohmann::json>(bytes);
  if (j.is_discarded() || !j.is_object()) return NewError("cannot decode session meta");
  for (auto& [k, v] : j.items()) {
    if (!v.is_string()) return NewError("cannot decode session meta");
    (*out)[k] = v.get<std::string>();
  }
  return Error();
}

// An empty span gives "[]". NOT IN over no values holds for every id, so all sessions of the user
// are then deleted.
Result<std::string> EncodeIDs(std::span<const std::string> ids) {
  try {
    return nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("cannot encode session ids: {}", e.what()));
  }
}

}  // namespace

// Joins table into the statements unchecked, so it must have passed IsIdentifier, as New ensures.
// Each delete text has the same condition and parameters as its select text, which lets
// DeleteWhere run both with one argument list.
SQLiteStore::SQLiteStore(std::shared_ptr<dbutil::Database> db, std::string_view table, Clock* clock)
    : db_(std::move(db)), clock_(ClockOr(clock)), registry_(std::make_shared<Registry>()) {
  std::string t(table);
  std::string select = std::string("SELECT ") + kColumns + " FROM " + t + " WHERE ";
  insert_sql_ = "INSERT INTO " + t + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
  select_by_id_sql_ = select + "id = $1";
  select_by_user_sql_ = select + "user_key = $1";
  // The ids to keep travel as one JSON array, so the text is the same for
  // any number of them.
  std::string user_except = "user_key = $1 AND id NOT IN (SELECT value FROM json_each($2))";
  select_user_except_sql_ = select + user_except;
  select_expired_sql_ = select + "expires_at <= $1";
  delete_by_id_sql_ = "DELETE FROM " + t + " WHERE id = $1";
  delete_user_except_sql_ = "DELETE FROM " + t + " WHERE " + user_except;
  delete_expired_sql_ = "DELETE FROM " + t + " WHERE expires_at <= $1";
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::New(std::shared_ptr<dbutil::Database> db,
                                                      std::string_view table, Clock* clock) {
  if (!IsIdentifier(table)) return Fail(Errorf("invalid session table name {:?}", table));
  std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(table) +
                       " (id TEXT PRIMARY KEY, user_key TEXT NOT NULL, expires_at DATETIME NOT "
                       "NULL, created_at DATETIME NOT NULL, ip TEXT, agent_os TEXT, agent_browser "
                       "TEXT, meta BLOB)";
  // An existing table is left as it is, whatever its columns.
  if (Error err = db->Exec(Context(), create)) return Fail(err);
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(db), table, clock));
}

SQLiteStore::~SQLiteStore() { tasks_.CloseAndWait(); }

void SQLiteStore::WaitCallbacks() { tasks_.Wait(); }

Error SQLiteStore::Create(const Context& ctx, const LoginSession& s) {
  Value meta;
  // Meta that is present but empty is stored as "{}" and read back as an empty map, so it stays
  // distinct from absent meta.
  if (s.meta) {
    auto encoded = EncodeMeta(*s.meta);
    if (!encoded) return encoded.error();
    meta = Value::Blob(*encoded);
  }
  // An unknown address is stored as the text "<nil>", which ParseIP reads back as empty.
  return db_->Exec(ctx, insert_sql_,
                   {Value::TextRef(s.id), Value::TextRef(s.user_key), Value::Time(s.expires_at),
                    Value::Time(s.created_at), Value(IPText(s.ip)), Value::TextRef(s.agent.os),
                    Value::TextRef(s.agent.browser), std::move(meta)});
}

// Runs one of the select texts on exec, which may be the database or an open transaction. A bad
// time or bad meta in one row ends the query with that error, and the rows read before it are
// dropped.
Result<std::vector<LoginSession>> SQLiteStore::SelectSessions(const Context& ctx,
                                                              dbutil::Executor& exec,
                                                              const std::string& sql,
                                                              std::span<const Value> args) {
  std::vector<LoginSession> out;
  Error err = exec.Query(ctx, sql, args, [&](const Row& r) -> Error {
    LoginSession s;
    s.id = r.Text(0);
    s.user_key = r.Text(1);
    auto expires = r.TimeAt(2);
    if (!expires) return expires.error();
    s.expires_at = *expires;
    auto created = r.TimeAt(3);
    if (!created) return created.error();
    s.created_at = *created;
    s.ip = ParseIP(r.Text(4));
    s.agent.os = r.Text(5);
    s.agent.browser = r.Text(6);
    if (std::string_view meta = r.Text(7); !r.IsNull(7) && !meta.empty()) {
      s.meta.emplace();
      if (Error e = DecodeMeta(meta, &*s.meta)) return e;
    }
    out.push_back(std::move(s));
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<std::optional<LoginSession>> SQLiteStore::FetchByID(const Context& ctx,
                                                           std::string_view id) {
  const Value args[] = {Value::TextRef(id)};
  // Every authenticated request looks its session up: on a read connection
  // the lookups run side by side and never wait behind the writer.
  auto tx = db_->BeginRead(ctx);
  if (!tx) return Fail(tx.error());
  auto rows = SelectSessions(ctx, **tx, select_by_id_sql_, args);
  if (!rows) return Fail(rows.error());
  (void)(*tx)->Commit();
  // Before is strict, so a session whose expiry equals the current time is still returned. An
  // expired row is reported as absent but not deleted here.
  if (rows->empty() || (*rows)[0].expires_at.Before(CurrentTime())) {
    return std::optional<LoginSession>();
  }
  return std::optional<LoginSession>(std::move((*rows)[0]));
}

Result<std::vector<LoginSession>> SQLiteStore::FetchByUserKey(const Context& ctx,
                                                              std::string_view user_key) {
  const Value args[] = {Value::TextRef(user_key)};
  auto rows = SelectSessions(ctx, *db_, select_by_user_sql_, args);
  if (!rows) return Fail(rows.error());
  // One reading of the clock judges all rows, so they are filtered against the same instant.
  Time now = CurrentTime();
  std::erase_if(*rows, [&](const LoginSession& s) { return s.expires_at.Before(now); });
  return rows;
}

// Deletes the rows that args choose and announces them. The rows are read first because the
// callbacks need the full sessions, which are gone after the delete.
Error SQLiteStore::DeleteWhere(const Context& ctx, const std::string& select_sql,
                               const std::string& delete_sql, std::span<const Value> args) {
  // The write lock is taken before the read, so nobody changes the rows in
  // between.
  auto tx = db_->Begin(ctx, dbutil::TxMode::kImmediate);
  if (!tx) return tx.error();
  auto rows = SelectSessions(ctx, **tx, select_sql, args);
  if (!rows) return rows.error();  // the transaction rolls back as it goes
  // With nothing to delete, the transaction ends without a commit and no callback runs.
  if (rows->empty()) return (*tx)->Rollback();
  if (Error err = (*tx)->Exec(ctx, delete_sql, args)) return err;
  if (Error err = (*tx)->Commit()) return err;
  // Reached only after a successful commit, so no callback hears of a deletion that was rolled
  // back.
  Announce(ctx, *rows);
  return Error();
}

Error SQLiteStore::DeleteByID(const Context& ctx, std::string_view id) {
  const Value args[] = {Value::TextRef(id)};
  return DeleteWhere(ctx, select_by_id_sql_, delete_by_id_sql_, args);
}

Error SQLiteStore::DeleteByUserKey(const Context& ctx, std::string_view user_key,
                                   std::span<const std::string> keep) {
  auto ids = EncodeIDs(keep);
  if (!ids) return ids.error();
  const Value args[] = {Value::TextRef(user_key), Value(std::move(*ids))};
  return DeleteWhere(ctx, select_user_except_sql_, delete_user_except_sql_, args);
}

Error SQLiteStore::RemoveExpiredSessions(const Context& ctx) {
  const Value args[] = {Value::Time(CurrentTime())};
  return DeleteWhere(ctx, select_expired_sql_, delete_expired_sql_, args);
}

// Starts one task per session and callback: 2 sessions and 3 callbacks give 6 tasks, with no order
// promised among them.
void SQLiteStore::Announce(const Context& ctx, const std::vector<LoginSession>& deleted) {
  std::vector<DeletionCallback> callbacks;
  {
    // The callbacks are copied so that the mutex is free while tasks start. One removed after the
    // copy can therefore still run for this deletion.
    std::lock_guard lock(registry_->mu);
    callbacks.reserve(registry_->callbacks.size());
    for (const auto& [n, cb] : registry_->callbacks) callbacks.push_back(cb);
  }
  for (const LoginSession& s : deleted) {
    for (const DeletionCallback& cb : callbacks) {
      // The session and the callback are captured by value, since the caller's rows and the local
      // list may be gone when the task runs. The callback gets the context of the deletion, not
      // the one of the task.
      tasks_.Go([ctx, cb, s](const Context&) { cb(ctx, s); });
    }
  }
}

Remover SQLiteStore::OnDeletion(DeletionCallback cb) {
  uint64_t n;
  {
    std::lock_guard lock(registry_->mu);
    n = registry_->next++;
    registry_->callbacks.emplace(n, std::move(cb));
  }
  // The weak pointer keeps the remover from extending the registry's life: once the store is gone,
  // lock gives null and nothing happens. Numbers grow with each registration, so a repeated call
  // finds no entry to erase and does not hit a later callback.
  return [weak = std::weak_ptr<Registry>(registry_), n] {
    if (auto reg = weak.lock()) {
      std::lock_guard lock(reg->mu);
      reg->callbacks.erase(n);
    }
  };
}

// Removes expired sessions once per interval until the context ends or a removal fails, and
// returns that error; it has no successful return. The first removal comes after one full
// interval, not at the start.
Error SQLiteStore::Cleanup(const Context& ctx, Duration interval) {
  // A zero or negative interval would leave no pause between the removals.
  if (interval <= Duration::zero()) return NewError("invalid cleanup interval");
  while (true) {
    if (!ctx.SleepFor(interval)) return ctx.Err();
    if (Error err = RemoveExpiredSessions(ctx)) return err;
  }
}

}  // namespace qv::sessionstore
