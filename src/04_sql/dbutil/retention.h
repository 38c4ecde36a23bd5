// Retention: keeping the newest rows of a table.
#ifndef QV_04_SQL_DBUTIL_RETENTION_H_
#define QV_04_SQL_DBUTIL_RETENTION_H_

#include <cstdint>
#include <functional>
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

// Runs insert, which adds one row whose column holds incoming, and leaves
// the table as insert followed by KeepNewest(keep) would. When the new row
// is among the keep newest, the rows it pushes out are deleted before it is
// inserted: the pages they free then take the new row in the same
// transaction. Deleted after the insert, a large row's pages are written
// twice per commit (once as the new row's, once zeroed as freed ones, where
// SQLite overwrites deleted content).
Error InsertKeepingNewest(const Context& ctx, Executor& exec, std::string_view table,
                          std::string_view column, uint64_t keep, const Value& incoming,
                          const std::function<Error()>& insert);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_RETENTION_H_
