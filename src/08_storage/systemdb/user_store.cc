// Users of the remote access server.
#include <string>

#include "04_sql/dbutil/page.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_util.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::systemdb {

namespace {

using dbutil::Row;
using dbutil::Value;
using internal::ReadTime;

// ReadUser reads by position, so this list, the two fetch statements and its column numbers must
// keep the same order.
constexpr char kUserColumns[] =
    "id, created_at, updated_at, name, password_hash, permissions, root";
constexpr char kUserFetchByID[] =
    "SELECT id, created_at, updated_at, name, password_hash, permissions, root FROM users "
    "WHERE id = $1 LIMIT 1";
constexpr char kUserFetchByName[] =
    "SELECT id, created_at, updated_at, name, password_hash, permissions, root FROM users "
    "WHERE name = $1 LIMIT 1";
// Names no columns, so the values go in by the table's own column order. A migration that adds or
// moves a column in users has to change this statement too.
constexpr char kUserInsert[] = "INSERT INTO users VALUES ($1, $2, $3, $4, $5, $6, $7)";
// Leaves created_at and root alone: changing those fields in a user and updating it has no effect
// on the row.
constexpr char kUserUpdate[] =
    "UPDATE users SET name = $1, password_hash = $2, permissions = $3, updated_at = $4 "
    "WHERE id = $5";

// Fills u from a row with the columns of kUserColumns. A time that cannot be read ends it early
// with u partly filled, so callers drop the user on error.
Error ReadUser(const Row& r, user::User* u) {
  u->ID.assign(r.Text(0));
  if (Error err = ReadTime(r, 1, &u->CreatedAt)) return err;
  if (Error err = ReadTime(r, 2, &u->UpdatedAt)) return err;
  u->Name.assign(r.Text(3));
  // Written as a BLOB; the seeded root user's hash is TEXT.
  u->PasswordHash.assign(r.Text(4));
  u->Permissions = user::Permissions(r.Int64(5));
  u->Root = r.Bool(6);
  return Error();
}

// An empty key means no filter. "name_includes" is the one key accepted; others are refused
// instead of ignored, so a mistyped filter cannot silently return every user.
Error ApplyUserFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "name_includes") return sqlutil::WhereContains(b, "name", value);
  return httpserver::ErrInvalidFilterKey;
}

// Maps the allowed sort keys to columns, with created_at as the default. Only names from this
// table reach the SQL text, so a key such as "permissions" is rejected.
Error ApplyUserSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {
      {"name", "name"}, {"created_at", "created_at"}, {"updated_at", "updated_at"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

// Runs one of the single-user queries with key as $1. When no row matches, the error of QueryRow
// is passed on, which callers see as ErrNoRows.
Result<user::User> FetchUser(const Context& ctx, dbutil::Executor& exec, std::string_view sql,
                             std::string_view key) {
  user::User out;
  Error err = exec.QueryRow(ctx, sql, {Value::TextRef(key)},
                            [&](const Row& r) { return ReadUser(r, &out); });
  if (err) return Fail(err);
  return out;
}

}  // namespace

Result<uint64_t> Agent::CountUsers(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM users");
}

// A name that is taken comes back as the plain database error; callers pass it through DetectError
// to get ErrNameInUse.
Error Agent::CreateUser(const Context& ctx, const user::User& u) const {
  return sql().Exec(ctx, kUserInsert,
                    {Value::TextRef(u.ID), Value::Time(u.CreatedAt), Value::Time(u.UpdatedAt),
                     Value::TextRef(u.Name), Value::BlobRef(u.PasswordHash), u.Permissions.bits(),
                     Value::Bool(u.Root)});
}

// fetch and del both take key as $1 and must test the same column, otherwise the root check would
// look at a different user than the delete removes.
Error Agent::DeleteUser(const Context& ctx, std::string_view fetch, std::string_view del,
                        std::string_view key) const {
  // The check and the delete share one transaction, so the row deleted is
  // the row checked.
  return dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    auto u = FetchUser(ctx, tx, fetch, key);
    // An unknown user ends here with ErrNoRows; the DELETE alone would match no row and could not
    // tell the caller.
    if (!u) return u.error();
    if (u->Root) return ErrDefaultUserCannotBeDeleted;
    return tx.Exec(ctx, del, {Value::TextRef(key)});
  });
}

Error Agent::DeleteUserByID(const Context& ctx, std::string_view id) const {
  return DeleteUser(ctx, kUserFetchByID, "DELETE FROM users WHERE id = $1", id);
}

Error Agent::DeleteUserByName(const Context& ctx, std::string_view name) const {
  return DeleteUser(ctx, kUserFetchByName, "DELETE FROM users WHERE name = $1", name);
}

// Builds the query from the request's filters and sort keys, then reads one page of users along
// with the number of pages.
Result<user::UserPage> Agent::FetchManyUsers(const Context& ctx, const httpserver::Query& q) const {
  auto b = sqlutil::Select(q, ApplyUserFilter, ApplyUserSort);
  if (!b) return Fail(b.error());
  // Added after the requested sort, so the id only decides between equal rows. Ids are unique,
  // which gives a fixed order and keeps a user from moving between pages when creation times are
  // equal.
  b->Column(kUserColumns).From("users").OrderBy("id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  user::UserPage out;
  // Each row is read straight into a new element at the end of the list. If one fails, the whole
  // partly filled page is dropped and the error returned.
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadUser(r, &out.users.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

Result<user::User> Agent::FetchUserByID(const Context& ctx, std::string_view id) const {
  return FetchUser(ctx, sql(), kUserFetchByID, id);
}

Result<user::User> Agent::FetchUserByName(const Context& ctx, std::string_view name) const {
  return FetchUser(ctx, sql(), kUserFetchByName, name);
}

// The values follow the numbering in kUserUpdate, with the id last as $5, not the column order.
// UpdatedAt is stored as given, so the caller has to set it to the new time beforehand.
Error Agent::UpdateUser(const Context& ctx, const user::User& u) const {
  return sql().Exec(ctx, kUserUpdate,
                    {Value::TextRef(u.Name), Value::BlobRef(u.PasswordHash), u.Permissions.bits(),
                     Value::Time(u.UpdatedAt), Value::TextRef(u.ID)});
}

}  // namespace qv::systemdb
