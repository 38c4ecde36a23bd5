// Page reads of list queries.
//
// FetchPage runs a list select (sqlutil::Select plus the store's columns and
// table) and returns the number of pages of `limit` rows that all rows
// meeting its conditions fill: the integer ceiling of count / limit, also
// for a page past the end. The count comes from the page itself when the page
// is not full (offset plus its rows), else from a COUNT(*) over the same
// conditions, run in the same transaction as the page (QueryCount: a read
// transaction counts once per committed version of the file). Counting separately
// lets SQLite stop a sorted read after one page, where a COUNT(*) OVER()
// window column would make it read and sort every matching row.
//
// Past the first page, a Seek replaces the row skip of OFFSET with keyset
// paging: one read of the order's key columns at the page's offset (which
// an index holding those columns answers without touching the table; a
// read transaction remembers it until the next commit, as it does counts),
// then the page from that key on. The rows are the same as with the offset as
// long as the order is total (its last key unique): both reads run in one
// transaction, so they see one snapshot.
//
// Thread safety: as the Executor it runs on.
#ifndef QV_04_SQL_DBUTIL_PAGE_H_
#define QV_04_SQL_DBUTIL_PAGE_H_

#include <cstdint>

#include "04_sql/dbutil/database.h"
#include "04_sql/sqlutil/builder.h"

namespace qv::dbutil {

// How a page past the first finds its first row.
struct Seek {
  // b's conditions and order selecting only the order's key columns (Limit
  // and Offset are set here).
  sqlutil::SelectBuilder key;
  // The condition that starts the page at a key, one "?" per key column in
  // their order, such as "(t.a, t.id) <= (?, ?)" for "a DESC, id DESC".
  std::string_view from;
};

// Runs b, calls fn for each row and returns the page count: 0 when no row
// meets the conditions. b must have a limit (sqlutil::Select sets one).
// With seek, a page past the first is read from its first row's key.
Result<uint64_t> FetchPage(const Context& ctx, Executor& exec, const sqlutil::SelectBuilder& b,
                           RowFunc fn, const Seek* seek = nullptr);

// The integer ceiling of total / limit (limit > 0).
inline uint64_t PagesOf(uint64_t total, uint64_t limit) {
  return total / limit + (total % limit != 0 ? 1 : 0);
}

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_PAGE_H_
