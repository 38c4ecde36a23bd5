#include "04_sql/dbutil/page.h"

#include <vector>

#include "02_util/errutil/status_error.h"

namespace qv::dbutil {

namespace {

// A column of row as the value it holds, to bind it again.
Value ValueOf(const Row& row, int i) {
  switch (row.ColumnType(i)) {
    case Row::Type::kInt:
      return Value(row.Int64(i));
    case Row::Type::kReal:
      return Value(row.Real(i));
    case Row::Type::kText:
      return Value::Text(row.Text(i));
    case Row::Type::kBlob:
      return Value::Blob(row.Text(i));
    case Row::Type::kNull:
      break;
  }
  return Value();
}

// The key of the row at offset in seek's order: false when there is no such
// row, or a key column is NULL (which no row-value comparison matches; the
// page is then read with its offset).
Result<bool> SeekKey(const Context& ctx, Executor& tx, const Seek& seek, int64_t offset,
                     std::vector<Value>* key) {
  sqlutil::SelectBuilder k = seek.key;
  k.Limit(1).Offset(offset);
  bool usable = true;
  sqlutil::Statement st = k.Build();
  Error err = tx.QueryRow(ctx, st.sql, st.args, [&](const Row& row) -> Error {
    for (int i = 0; i < row.Count(); ++i) {
      if (row.IsNull(i)) usable = false;
      key->push_back(ValueOf(row, i));
    }
    return Error();
  });
  if (err == errutil::ErrNoRows) return false;
  if (err) return Fail(err);
  return usable;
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
