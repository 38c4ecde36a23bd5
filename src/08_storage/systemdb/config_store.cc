// Engine configurations, exchange configurations and exchange identities.
#include <string>

#include "01_vocab/base/function_ref.h"
#include "04_sql/dbutil/detect.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "06_records/exchutil/identity.h"
#include "08_storage/systemdb/store_util.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::systemdb {

namespace {

using dbutil::Row;
using dbutil::Value;
using internal::DocumentAt;
using internal::DocumentBytes;
using internal::ReadTime;

// Single reads select the scheme last, so list reads share the row reader.
constexpr char kEngineColumns[] = "id, created_at, updated_at, used_at, name";
// The column order is a contract with the row readers, which go by index: 0 to 4 are the fields of
// kEngineColumns and scheme is 5. A column added before scheme would shift it and break
// ReadEngineConfig.
constexpr char kEngineFetchByID[] =
    "SELECT id, created_at, updated_at, used_at, name, scheme FROM engine_configs "
    "WHERE id = $1 LIMIT 1";
constexpr char kEngineFetchByName[] =
    "SELECT id, created_at, updated_at, used_at, name, scheme FROM engine_configs "
    "WHERE name = $1 LIMIT 1";
constexpr char kEngineFetchLastUsed[] =
    "SELECT id, created_at, updated_at, used_at, name, scheme FROM engine_configs "
    "ORDER BY used_at DESC LIMIT 1";
// No column names are given, so the values must follow the table's own order. A migration that
// adds or moves a column has to change this text and the arguments in CreateEngineConfig.
constexpr char kEngineInsert[] = "INSERT INTO engine_configs VALUES ($1, $2, $3, $4, $5, $6)";
// Numbers its values in another order than the insert, with the id last. created_at isn't written,
// so it keeps the value from the insert.
constexpr char kEngineUpdate[] =
    "UPDATE engine_configs SET name = $1, scheme = $2, updated_at = $3, used_at = $4 "
    "WHERE id = $5";
constexpr char kEngineStamp[] =
    "UPDATE engine_configs SET updated_at = $1, used_at = $2 WHERE id = $3";

// A macro and not a constant, because adjacent string literals can be joined at compile time and
// arrays cannot. Column indexes are 0 to 4 for the configuration, 5 to 8 for the identity, and 9
// for the scheme that single reads add at the end.
#define QV_EXCHANGE_COLUMNS                                                                      \
  "exchange_configs.id, exchange_configs.created_at, exchange_configs.updated_at, "              \
  "exchange_configs.used_at, exchange_configs.name, exchange_identities.id AS \"identity.id\", " \
  "exchange_identities.created_at AS \"identity.created_at\", "                                  \
  "exchange_identities.type AS \"identity.type\", "                                              \
  "exchange_identities.codename AS \"identity.codename\""
// An inner join leaves out a configuration whose identity row is missing, so CountExchangeConfigs
// would count such a row while the fetches would not return it.
#define QV_EXCHANGE_JOIN               \
  "INNER JOIN exchange_identities ON " \
  "exchange_configs.fk_exchange_identities_id_belongs_to = exchange_identities.id"

constexpr char kExchangeColumns[] = QV_EXCHANGE_COLUMNS;
constexpr char kExchangeJoin[] = QV_EXCHANGE_JOIN;
constexpr char kExchangeFetchByID[] =
    "SELECT " QV_EXCHANGE_COLUMNS
    ", exchange_configs.scheme FROM exchange_configs " QV_EXCHANGE_JOIN
    " WHERE exchange_configs.id = $1 LIMIT 1";
constexpr char kExchangeFetchByName[] =
    "SELECT " QV_EXCHANGE_COLUMNS
    ", exchange_configs.scheme FROM exchange_configs " QV_EXCHANGE_JOIN
    " WHERE exchange_configs.name = $1 LIMIT 1";
constexpr char kExchangeFetchLastUsed[] =
    "SELECT " QV_EXCHANGE_COLUMNS
    ", exchange_configs.scheme FROM exchange_configs " QV_EXCHANGE_JOIN
    " ORDER BY exchange_configs.used_at DESC LIMIT 1";
#undef QV_EXCHANGE_COLUMNS
#undef QV_EXCHANGE_JOIN
// Follows the table's order, where the identity id is the sixth column, just before scheme.
// kExchangeUpdate starts with the identity id instead, so the two argument lists are not
// interchangeable.
constexpr char kExchangeInsert[] =
    "INSERT INTO exchange_configs VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr char kExchangeUpdate[] =
    "UPDATE exchange_configs SET fk_exchange_identities_id_belongs_to = $1, name = $2, "
    "scheme = $3, updated_at = $4, used_at = $5 WHERE id = $6";
constexpr char kExchangeStamp[] =
    "UPDATE exchange_configs SET updated_at = $1, used_at = $2 WHERE id = $3";
constexpr char kIdentityInsert[] = "INSERT INTO exchange_identities VALUES ($1, $2, $3, $4)";
constexpr char kIdentityColumns[] = "id, created_at, type, codename";
constexpr char kIdentityFetchByID[] =
    "SELECT id, created_at, type, codename FROM exchange_identities WHERE id = $1 LIMIT 1";

// Reads id, created_at, updated_at, used_at, name from column 0 on.
Error ReadCore(const Row& r, configutil::Core* c) {
  // A time that can't be read leaves c partly filled. FetchOne and the list methods drop their
  // result on an error, so such a value doesn't reach a caller.
  c->ID.assign(r.Text(0));
  if (Error err = ReadTime(r, 1, &c->CreatedAt)) return err;
  if (Error err = ReadTime(r, 2, &c->UpdatedAt)) return err;
  if (Error err = ReadTime(r, 3, &c->UsedAt)) return err;
  c->Name.assign(r.Text(4));
  return Error();
}

// Reads id, created_at, type, codename from column first on.
Error ReadIdentity(const Row& r, int first, exchutil::Identity* id) {
  // first is 5 in a joined exchange row, after the five core columns, and 0 where the identity is
  // selected by itself.
  id->ID.assign(r.Text(first));
  if (id->ID.empty()) return NewError("missing exchange identity");
  if (Error err = ReadTime(r, first + 1, &id->CreatedAt)) return err;
  id->Type.assign(r.Text(first + 2));
  id->Codename.assign(r.Text(first + 3));
  return Error();
}

// with_scheme must match the SELECT that produced the row: without the scheme column there is no
// index 5 to read. When it is false, reading stops after the core fields and c->Scheme stays as it
// was.
Error ReadEngineConfig(const Row& r, bool with_scheme, const sqlutil::DocumentMaker& maker,
                       config::Config* c) {
  if (Error err = ReadCore(r, c)) return err;
  if (!with_scheme) return Error();
  auto scheme = DocumentAt(r, 5, maker);
  if (!scheme) return scheme.error();
  c->Scheme = std::move(*scheme);
  return Error();
}

Error ReadExchangeConfig(const Row& r, bool with_scheme, const sqlutil::DocumentMaker& maker,
                         exchange_scheme::Config* c) {
  if (Error err = ReadCore(r, c)) return err;
  if (Error err = ReadIdentity(r, 5, &c->Identity)) return err;
  if (!with_scheme) return Error();
  auto scheme = DocumentAt(r, 9, maker);
  if (!scheme) return scheme.error();
  c->Scheme = std::move(*scheme);
  return Error();
}

// The one key accepted is name_includes. The column is passed in because the exchange query writes
// it with its table name. An empty key adds no condition and succeeds, while an unknown key is an
// error and not ignored.
Error ApplyNameFilter(sqlutil::SelectBuilder& b, std::string_view column, std::string_view key,
                      std::string_view value) {
  if (key.empty()) return Error();
  if (key == "name_includes") return sqlutil::WhereContains(b, column, value);
  return httpserver::ErrInvalidFilterKey;
}

Error ApplyEngineSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"created_at", "created_at"},
                                                     {"updated_at", "updated_at"},
                                                     {"used_at", "used_at"},
                                                     {"name", "name"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

// The keys name the configuration's columns, not the identity's.
Error ApplyExchangeSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  // The table names are needed: created_at exists in both joined tables, and the bare name would
  // be ambiguous.
  static constexpr sqlutil::SortColumn kColumns[] = {{"created_at", "exchange_configs.created_at"},
                                                     {"updated_at", "exchange_configs.updated_at"},
                                                     {"used_at", "exchange_configs.used_at"},
                                                     {"name", "exchange_configs.name"}};
  return sqlutil::ApplySort(b, kColumns, "exchange_configs.created_at", key, asc);
}

// Identity lists have no filters. A key that isn't empty is refused, so a caller can't mistake the
// full list for a filtered one.
Error ApplyIdentityFilter(sqlutil::SelectBuilder&, std::string_view key, std::string_view) {
  return key.empty() ? Error() : httpserver::ErrInvalidFilterKey;
}

Error ApplyIdentitySort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"created_at", "created_at"},
                                                     {"codename", "codename"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

// Shared by the single reads. The row is decoded inside the QueryRow callback, and a decoding
// error is returned to QueryRow, so it leaves by the same path as a database error. On failure the
// partly filled value is dropped.
template <class T, class ReadFn>
Result<T> FetchOne(const Context& ctx, dbutil::Executor& exec, std::string_view sql,
                   std::initializer_list<Value> args, ReadFn read) {
  T out;
  Error err = exec.QueryRow(ctx, sql, args, [&](const Row& r) { return read(r, &out); });
  if (err) return Fail(err);
  return out;
}

// How many code names a fresh identity tries before its insert fails: with
// 4096 two-word names a type would need thousands of identities before
// this many draws all miss.
constexpr int kCodenameDraws = 64;

// Inserts a fresh identity, drawing another code name while the one tried is
// taken for the type. *codename starts as the identity's and ends as the
// one stored.
Error InsertFreshIdentity(const Context& ctx, dbutil::Executor& tx, const exchutil::Identity& id,
                          std::string* codename) {
  // The first try uses the code name the identity came with, so up to 63 new ones are drawn before
  // the 64th insert gives up. A clash must leave the transaction usable, because the next insert
  // runs in the same one.
  for (int draw = 1;; ++draw) {
    Error err = tx.Exec(ctx, kIdentityInsert,
                        {Value::TextRef(id.ID), Value::Time(id.CreatedAt), Value::TextRef(id.Type),
                         Value::TextRef(*codename)});
    // Success, the last draw and errors of another kind leave here together. A new code name can
    // cure a clash on the code name alone; a duplicate id would fail again on each try. After the
    // last draw the caller gets the uniqueness error itself.
    if (!err || draw == kCodenameDraws ||
        !dbutil::IsUniqueViolation(err, {"exchange_identities.codename"})) {
      return err;
    }
    Result<std::string> next = exchutil::NewCodename();
    if (!next) return next.error();
    *codename = std::move(*next);
  }
}

// Runs save in a transaction after inserting c's identity when it is fresh;
// once committed the identity is stored, under the code name it got.
Error SaveWithIdentity(const Context& ctx, dbutil::Executor& db, exchange_scheme::Config& c,
                       FunctionRef<Error(dbutil::Executor&)> save) {
  // Both values are copied out so that c stays untouched until the transaction commits. If the
  // save fails, c is still fresh and keeps its own code name, and the caller can try again with
  // it.
  const bool fresh = c.Identity.IsFresh();
  std::string codename = c.Identity.Codename;
  Error err = dbutil::WrapTx(ctx, db, [&](dbutil::Executor& tx) -> Error {
    if (fresh) {
      // The identity goes in first because the configuration row refers to its id. An error from
      // either step is returned to WrapTx, so a failed save leaves no identity behind without its
      // configuration.
      if (Error err = InsertFreshIdentity(ctx, tx, c.Identity, &codename)) return err;
    }
    return save(tx);
  });
  // Committed: later saves of this configuration must not insert it again.
  if (!err && fresh) {
    c.Identity.Codename = std::move(codename);
    c.Identity.MarkStored();
  }
  return err;
}

}  // namespace

// ---- Engine configurations ----

Result<uint64_t> Agent::CountEngineConfigs(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM engine_configs");
}

// The scheme is turned into bytes before the database is touched, so a bad one ends the call with
// nothing written. The bytes stay in scope until Exec has returned.
Error Agent::CreateEngineConfig(const Context& ctx, const config::Config& c) const {
  auto scheme = DocumentBytes(c.Scheme.get(), configutil::ErrInvalidScheme);
  if (!scheme) return scheme.error();
  return sql().Exec(ctx, kEngineInsert,
                    {Value::TextRef(c.ID), Value::Time(c.CreatedAt), Value::Time(c.UpdatedAt),
                     Value::Time(c.UsedAt), Value::TextRef(c.Name), Value::BlobRef(*scheme)});
}

Error Agent::DeleteEngineConfigByID(const Context& ctx, std::string_view id) const {
  return sql().Exec(ctx, "DELETE FROM engine_configs WHERE id = $1", {Value::TextRef(id)});
}

Error Agent::DeleteEngineConfigByName(const Context& ctx, std::string_view name) const {
  return sql().Exec(ctx, "DELETE FROM engine_configs WHERE name = $1", {Value::TextRef(name)});
}

Result<config::Config> Agent::FetchEngineConfigByID(const Context& ctx, std::string_view id) const {
  return FetchOne<config::Config>(ctx, sql(), kEngineFetchByID, {Value::TextRef(id)},
                                  [&](const Row& r, config::Config* c) {
                                    return ReadEngineConfig(r, true, opts().engine_scheme, c);
                                  });
}

Result<config::Config> Agent::FetchEngineConfigByName(const Context& ctx,
                                                      std::string_view name) const {
  return FetchOne<config::Config>(ctx, sql(), kEngineFetchByName, {Value::TextRef(name)},
                                  [&](const Row& r, config::Config* c) {
                                    return ReadEngineConfig(r, true, opts().engine_scheme, c);
                                  });
}

Result<config::Config> Agent::FetchLastUsedEngineConfig(const Context& ctx) const {
  return FetchOne<config::Config>(ctx, sql(), kEngineFetchLastUsed, {},
                                  [&](const Row& r, config::Config* c) {
                                    return ReadEngineConfig(r, true, opts().engine_scheme, c);
                                  });
}

// Select turns the request's filters and sorts into a statement and refuses bad keys, so a bad
// request ends before a reader is taken. FetchPage then hands over the rows one by one and returns
// the page count.
Result<config::ConfigPage> Agent::FetchManyEngineConfigs(const Context& ctx,
                                                         const httpserver::Query& q) const {
  auto b = sqlutil::Select(
      q,
      [](sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
        return ApplyNameFilter(b, "name", key, value);
      },
      ApplyEngineSort);
  if (!b) return Fail(b.error());
  // Leaving the scheme out saves decoding a document for each row. The flag decides both the
  // column list and what the row reader expects, so the two must use the same value.
  bool with_scheme = !q.Omissions.contains("scheme");
  b->Column(kEngineColumns);
  if (with_scheme) b->Column("scheme");
  // Added after the requested sort as a tie-breaker. Rows with an equal name or time still have
  // one fixed order, so while the table is unchanged a row can't land on two pages or on none.
  b->From("engine_configs").OrderBy("id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  config::ConfigPage out;
  // The element is added first and filled in place. If its columns fail to decode, out holds a
  // half-read entry, but the error return below drops the whole page.
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadEngineConfig(r, with_scheme, opts().engine_scheme, &out.configs.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

Error Agent::UpdateEngineConfig(const Context& ctx, const config::Config& c) const {
  auto scheme = DocumentBytes(c.Scheme.get(), configutil::ErrInvalidScheme);
  if (!scheme) return scheme.error();
  return sql().Exec(ctx, kEngineUpdate,
                    {Value::TextRef(c.Name), Value::BlobRef(*scheme), Value::Time(c.UpdatedAt),
                     Value::Time(c.UsedAt), Value::TextRef(c.ID)});
}

// Marks a use without loading or rewriting the scheme. Both times get the same value, so a use
// also counts as an update. A time later than the other rows' makes this the one that
// FetchLastUsedEngineConfig returns.
Error Agent::StampEngineConfigUse(const Context& ctx, std::string_view id, Time at) const {
  return sql().Exec(ctx, kEngineStamp, {Value::Time(at), Value::Time(at), Value::TextRef(id)});
}

// ---- Exchange configurations and identities ----

Result<uint64_t> Agent::CountExchangeConfigs(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM exchange_configs");
}

// c isn't const because a fresh identity is stored along with the configuration, and on commit c
// takes over the code name it got. Drawing again changes the code name but not the identity's id,
// so the foreign key value is right whichever name was accepted.
Error Agent::CreateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) const {
  auto scheme = DocumentBytes(c.Scheme.get(), configutil::ErrInvalidScheme);
  if (!scheme) return scheme.error();
  return SaveWithIdentity(ctx, sql(), c, [&](dbutil::Executor& tx) {
    return tx.Exec(ctx, kExchangeInsert,
                   {Value::TextRef(c.ID), Value::Time(c.CreatedAt), Value::Time(c.UpdatedAt),
                    Value::Time(c.UsedAt), Value::TextRef(c.Name), Value::TextRef(c.Identity.ID),
                    Value::BlobRef(*scheme)});
  });
}

// The statement names exchange_configs alone: the identity has its own row, which other
// configurations may refer to.
Error Agent::DeleteExchangeConfigByID(const Context& ctx, std::string_view id) const {
  return sql().Exec(ctx, "DELETE FROM exchange_configs WHERE id = $1", {Value::TextRef(id)});
}

Error Agent::DeleteExchangeConfigByName(const Context& ctx, std::string_view name) const {
  return sql().Exec(ctx, "DELETE FROM exchange_configs WHERE name = $1", {Value::TextRef(name)});
}

Result<exchange_scheme::Config> Agent::FetchExchangeConfigByID(const Context& ctx,
                                                               std::string_view id) const {
  return FetchOne<exchange_scheme::Config>(ctx, sql(), kExchangeFetchByID, {Value::TextRef(id)},
                                           [&](const Row& r, exchange_scheme::Config* c) {
                                             return ReadExchangeConfig(r, true,
                                                                       opts().exchange_scheme, c);
                                           });
}

Result<exchange_scheme::Config> Agent::FetchExchangeConfigByName(const Context& ctx,
                                                                 std::string_view name) const {
  return FetchOne<exchange_scheme::Config>(ctx, sql(), kExchangeFetchByName, {Value::TextRef(name)},
                                           [&](const Row& r, exchange_scheme::Config* c) {
                                             return ReadExchangeConfig(r, true,
                                                                       opts().exchange_scheme, c);
                                           });
}

Result<exchutil::Identity> Agent::FetchExchangeIdentityByID(const Context& ctx,
                                                            std::string_view id) const {
  return FetchOne<exchutil::Identity>(
      ctx, sql(), kIdentityFetchByID, {Value::TextRef(id)},
      [](const Row& r, exchutil::Identity* out) { return ReadIdentity(r, 0, out); });
}

Result<exchange_scheme::Config> Agent::FetchLastUsedExchangeConfig(const Context& ctx) const {
  return FetchOne<exchange_scheme::Config>(
      ctx, sql(), kExchangeFetchLastUsed, {}, [&](const Row& r, exchange_scheme::Config* c) {
        return ReadExchangeConfig(r, true, opts().exchange_scheme, c);
      });
}

// Works as the engine list does, but over the join, so id and scheme carry their table name too.
// The scheme is added last to land on index 9, where ReadExchangeConfig looks for it.
Result<exchange_scheme::ConfigPage> Agent::FetchManyExchangeConfigs(
    const Context& ctx, const httpserver::Query& q) const {
  auto b = sqlutil::Select(
      q,
      [](sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
        return ApplyNameFilter(b, "exchange_configs.name", key, value);
      },
      ApplyExchangeSort);
  if (!b) return Fail(b.error());
  bool with_scheme = !q.Omissions.contains("scheme");
  b->Column(kExchangeColumns);
  if (with_scheme) b->Column("exchange_configs.scheme");
  b->From("exchange_configs").Join(kExchangeJoin).OrderBy("exchange_configs.id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  exchange_scheme::ConfigPage out;
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadExchangeConfig(r, with_scheme, opts().exchange_scheme, &out.configs.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

// Identities have no document, so there is nothing to omit and the column list is fixed.
// ApplyIdentityFilter refuses filter keys, which leaves sorting and paging.
Result<exchange_scheme::IdentityPage> Agent::FetchManyExchangeIdentities(
    const Context& ctx, const httpserver::Query& q) const {
  auto b = sqlutil::Select(q, ApplyIdentityFilter, ApplyIdentitySort);
  if (!b) return Fail(b.error());
  b->Column(kIdentityColumns).From("exchange_identities").OrderBy("id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  exchange_scheme::IdentityPage out;
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadIdentity(r, 0, &out.identities.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

// Can also move the configuration to another identity. A fresh one is inserted in the same
// transaction before the row points to it; one already stored is just linked by id, and changes to
// its fields aren't written.
Error Agent::UpdateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) const {
  auto scheme = DocumentBytes(c.Scheme.get(), configutil::ErrInvalidScheme);
  if (!scheme) return scheme.error();
  return SaveWithIdentity(ctx, sql(), c, [&](dbutil::Executor& tx) {
    return tx.Exec(ctx, kExchangeUpdate,
                   {Value::TextRef(c.Identity.ID), Value::TextRef(c.Name), Value::BlobRef(*scheme),
                    Value::Time(c.UpdatedAt), Value::Time(c.UsedAt), Value::TextRef(c.ID)});
  });
}

// Runs one statement without going through SaveWithIdentity, because a use changes neither the
// identity nor the link to it.
Error Agent::StampExchangeConfigUse(const Context& ctx, std::string_view id, Time at) const {
  return sql().Exec(ctx, kExchangeStamp, {Value::Time(at), Value::Time(at), Value::TextRef(id)});
}

}  // namespace qv::systemdb
