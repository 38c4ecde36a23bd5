// Retention: keeping the newest rows of a table.
#ifndef QV_04_SQL_DBUTIL_RETENTION_H_
#define QV_04_SQL_DBUTIL_RETENTION_H_

#include <cstdint>
#include <string_view>

#include "04_sql/dbutil/database.h"

namespace qv::dbutil {

// Deletes all but the keep newest rows of table by column (newest = greatest
// value; among equal values the later inserted row counts as newer). keep 0
// means no bound and deletes nothing. table and column are fixed names of the
// caller, never outside text; column should be indexed: the statement walks
// the index from the newest end and stops reading early, where the
// "id NOT IN (SELECT id ... LIMIT n)" form reads and sorts every row.
Error KeepNewest(const Context& ctx, Executor& exec, std::string_view table,
                 std::string_view column, uint64_t keep);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_RETENTION_H_
