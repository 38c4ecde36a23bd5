#include "04_sql/dbutil/retention.h"

#include <limits>
#include <string>

namespace qv::dbutil {

Error KeepNewest(const Context& ctx, Executor& exec, std::string_view table,
                 std::string_view column, uint64_t keep) {
  if (keep == 0 || keep > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error();
  }
  std::string sql;
  sql.reserve(128);
  sql.append("DELETE FROM ").append(table);
  sql.append(" WHERE rowid IN (SELECT rowid FROM ").append(table);
  sql.append(" ORDER BY ").append(column).append(" DESC LIMIT -1 OFFSET $1)");
  return exec.Exec(ctx, sql, {Value(static_cast<int64_t>(keep))});
}

Error InsertKeepingNewest(const Context& ctx, Executor& exec, std::string_view table,
                          std::string_view column, uint64_t keep, const Value& incoming,
                          const std::function<Error()>& insert) {
  if (keep == 0 || keep > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return insert();
  }
  // The keep-th newest row decides: the new row counts as newer than rows
  // of an equal value (it is inserted later), so it stays and pushes that
  // row and the older ones out. With fewer rows nothing is pushed out.
  std::string sql;
  sql.reserve(128);
  sql.append("SELECT $1 >= ").append(column).append(" FROM ").append(table);
  sql.append(" ORDER BY ").append(column).append(" DESC LIMIT 1 OFFSET $2");
  bool first = false, decided = false;
  Error err = exec.Query(ctx, sql, {incoming, Value(static_cast<int64_t>(keep - 1))},
                         [&](const Row& r) -> Error {
                           decided = true;
                           first = r.ColumnType(0) == Row::Type::kInt && r.Int64(0) == 1;
                           return Error();
                         });
  if (err) return err;
  if (!decided) return insert();
  if (!first) {
    // Older than the rows kept: in, then out, as before.
    if (Error err = insert()) return err;
    return KeepNewest(ctx, exec, table, column, keep);
  }
  sql.clear();
  sql.append("DELETE FROM ").append(table);
  if (keep > 1) {
    sql.append(" WHERE rowid IN (SELECT rowid FROM ").append(table);
    sql.append(" ORDER BY ").append(column).append(" DESC LIMIT -1 OFFSET $1)");
    if (Error err = exec.Exec(ctx, sql, {Value(static_cast<int64_t>(keep - 1))})) return err;
  } else if (Error err = exec.Exec(ctx, sql)) {
    return err;
  }
  return insert();
}

}  // namespace qv::dbutil
