/*
 * Reads one page and works out the total page count in a single transaction, running a count
 * statement only when the rows read do not settle the total.
 */
#include "internal/db/dbutil/page.h"

namespace qv::dbutil {

Result<uint64_t> FetchPage(const Context& ctx, Executor& exec, const sqlutil::SelectBuilder& b,
                           RowFunc fn) {
  // Also keeps a zero divisor out of PagesOf.
  if (!b.limit() || *b.limit() <= 0) return Fail(NewError("sql: a page read needs a limit"));
  auto limit = static_cast<uint64_t>(*b.limit());
  auto offset = static_cast<uint64_t>(b.offset().value_or(0));
  uint64_t pages = 0;
  Error err = WrapTx(ctx, exec, [&](Executor& tx) -> Error {
    uint64_t rows = 0;
    if (Error e = tx.Query(ctx, b.Build(), [&](const Row& row) -> Error {
          rows++;
          return fn(row);
        })) {
      return e;
    }
    // A short page ends the result, so the total is offset + rows: offset 20, limit 10 and 3 rows
    // give PagesOf(23, 10) = 3.
    if (rows > 0 && rows < limit) {
      pages = PagesOf(offset + rows, limit);  // the last page
      return Error();
    }
    if (rows == 0 && offset == 0) return Error();  // nothing matches
    sqlutil::Statement count = b.BuildCount();
    return tx.QueryRow(ctx, count.sql, count.args, [&](const Row& row) -> Error {
      pages = PagesOf(static_cast<uint64_t>(row.Int64(0)), limit);
      return Error();
    });
  });
  if (err) return Fail(err);
  return pages;
}

}  // namespace qv::dbutil
