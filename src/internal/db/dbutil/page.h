// Page reads of list queries.
//
// PageCount is the base applier of every list select: it adds the first
// result column, "page_count", the number of pages of limit rows that all
// rows meeting the conditions fill (the integer ceiling of count / limit),
// computed by the database alongside the page. FetchPage runs such a select
// and returns that number; for a page past the end, which has no row to carry
// it, it counts the rows with a second statement, so the caller still learns
// the real number of pages.
//
// Thread safety: as the Executor they run on.
#ifndef QV_INTERNAL_DB_DBUTIL_PAGE_H_
#define QV_INTERNAL_DB_DBUTIL_PAGE_H_

#include <cstdint>

#include "internal/db/dbutil/database.h"
#include "util/sqlutil/builder.h"

namespace qv::dbutil {

void PageCount(sqlutil::SelectBuilder& b, int64_t limit);

// Runs b (built by sqlutil::Select with PageCount), calls fn for each row and
// returns the page count: 0 when no row meets the conditions.
Result<uint64_t> FetchPage(const Context& ctx, Executor& exec, const sqlutil::SelectBuilder& b,
                           RowFunc fn);

// The integer ceiling of total / limit (limit > 0).
inline uint64_t PagesOf(uint64_t total, uint64_t limit) {
  return total / limit + (total % limit != 0 ? 1 : 0);
}

}  // namespace qv::dbutil

#endif  // QV_INTERNAL_DB_DBUTIL_PAGE_H_
