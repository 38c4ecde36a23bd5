#include "04_sql/dbutil/page.h"

#include <algorithm>
#include <vector>

#include "02_util/errutil/status_error.h"

namespace qv::dbutil {

namespace {

// The key of the row at offset in seek's order: false when there is no such
// row, or a key column is NULL (which no row-value comparison matches; the
// page is then read with its offset).
Result<bool> SeekKey(const Context& ctx, Executor& tx, const Seek& seek, int64_t offset,
                     std::vector<Value>* key) {
  sqlutil::SelectBuilder k = seek.key;
  k.Limit(1).Offset(offset);
  // A read transaction remembers the key until the next commit: a page far
  // down a list is read again and again while nothing changes.
  auto found = tx.QueryFirstValues(ctx, k.Build());
  if (!found) return Fail(found.error());
  if (!*found) return false;
  *key = **std::move(found);
  return std::none_of(key->begin(), key->end(), [](const Value& v) { return v.is_null(); });
}

}  // namespace

Result<uint64_t> FetchPage(const Context& ctx, Executor& exec, const sqlutil::SelectBuilder& b,
                           RowFunc fn, const Seek* seek) {
  if (!b.limit() || *b.limit() <= 0) return Fail(NewError("sql: a page read needs a limit"));
  auto limit = static_cast<uint64_t>(*b.limit());
  auto offset = static_cast<uint64_t>(b.offset().value_or(0));
  uint64_t pages = 0;
  Error err = WrapTx(ctx, exec, [&](Executor& tx) -> Error {
    uint64_t rows = 0;
    sqlutil::Statement page;
    bool past_end = false;
    if (seek && offset > 0) {
      std::vector<Value> key;
      auto found = SeekKey(ctx, tx, *seek, static_cast<int64_t>(offset), &key);
      if (!found) return found.error();
      if (*found) {
        sqlutil::SelectBuilder from = b;
        from.WhereValues(seek->from, std::move(key)).Offset(0);
        page = from.Build();
      } else {
        // No row at the offset: the page is empty, unless a NULL key left
        // the offset to tell.
        past_end = key.empty();
      }
    }
    if (page.sql.empty() && !past_end) page = b.Build();
    if (!past_end) {
      if (Error e = tx.Query(ctx, page, [&](const Row& row) -> Error {
            rows++;
            return fn(row);
          })) {
        return e;
      }
    }
    if (rows > 0 && rows < limit) {
      pages = PagesOf(offset + rows, limit);  // the last page
      return Error();
    }
    if (rows == 0 && offset == 0) return Error();  // nothing matches
    auto total = tx.QueryCount(ctx, b.BuildCount());
    if (!total) return total.error();
    pages = PagesOf(static_cast<uint64_t>(*total), limit);
    return Error();
  });
  if (err) return Fail(err);
  return pages;
}

}  // namespace qv::dbutil
