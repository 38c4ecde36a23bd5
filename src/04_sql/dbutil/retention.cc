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

}  // namespace qv::dbutil
