#include "internal/db/dbutil/page.h"

namespace qv::dbutil {

void PageCount(sqlutil::SelectBuilder& b, int64_t limit) {
  // Integer arithmetic only: exact for every limit, no overflow.
  b.Column("COUNT(*) OVER() / ? + (COUNT(*) OVER() % ? > 0) AS page_count", Value(limit),
           Value(limit));
}

Result<uint64_t> FetchPage(const Context& ctx, Executor& exec, const sqlutil::SelectBuilder& b,
                           RowFunc fn) {
  sqlutil::Statement st = b.Build();
  int64_t pages = -1;
  Error err = exec.Query(ctx, st, [&](const Row& row) -> Error {
    if (pages < 0) {
      int i = row.Index("page_count");
      pages = i < 0 ? 0 : row.Int64(i);
    }
    return fn(row);
  });
  if (err) return Fail(err);
  if (pages >= 0) return static_cast<uint64_t>(pages);
  if (b.offset().value_or(0) == 0 || !b.limit() || *b.limit() <= 0) return 0;
  int64_t total = 0;
  sqlutil::Statement count = b.BuildCount();
  err = exec.QueryRow(ctx, count.sql, count.args, [&](const Row& row) -> Error {
    total = row.Int64(0);
    return Error();
  });
  if (err) return Fail(err);
  return PagesOf(static_cast<uint64_t>(total), static_cast<uint64_t>(*b.limit()));
}

}  // namespace qv::dbutil
