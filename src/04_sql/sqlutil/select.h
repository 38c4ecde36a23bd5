// List queries: a Query turned into the paged, filtered and sorted part of a
// SELECT.
//
// Select validates the query, sets LIMIT and OFFSET (both bound, after a
// range check), then calls the filter applier once per filter and the sort applier once per sort
// key, with every "-" of a key replaced by "_". With no filters the filter applier is called once
// with an empty key and value; with no sort keys the sort applier is called once with an empty key,
// which selects the store's default order. The store adds its columns, table and tie-break
// afterwards.
//
// Appliers map keys through fixed tables: outside text only ever becomes a
// bound value. The helpers below implement the shared rules.
//
// Thread safety: all functions are pure.
#ifndef QV_04_SQL_SQLUTIL_SELECT_H_
#define QV_04_SQL_SQLUTIL_SELECT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "02_util/listquery/query.h"
#include "04_sql/sqlutil/builder.h"

namespace qv::sqlutil {

using FilterApplier =
    std::function<Error(SelectBuilder&, std::string_view key, std::string_view value)>;
using SortApplier = std::function<Error(SelectBuilder&, std::string_view key, bool asc)>;

// 400 "invalid limit" / "invalid page" for a zero (or, for the limit, above
// 2^63-1) limit or page, or a page whose offset does not fit in 63 bits; else
// the errors of the appliers.
Result<SelectBuilder> Select(const listquery::Query& query, const FilterApplier& filter,
                             const SortApplier& sort);

// The LIKE pattern of "contains value": "%", value with "%", "_" and "\"
// escaped by "\", "%". Use with the condition "<column> LIKE ? ESCAPE '\'".
std::string ContainsPattern(std::string_view value);
// Adds "<column> LIKE ? ESCAPE '\'" for "contains value" (ASCII letter case
// ignored); an empty value, or one longer than kMaxContainsValue (SQLite
// refuses longer patterns), is 400 "invalid filter value".
inline constexpr std::size_t kMaxContainsValue = 20000;
Error WhereContains(SelectBuilder& b, std::string_view column, std::string_view value);

// An RFC 3339 filter value as the stored time form (UTC) to compare with a
// time column; 400 "invalid filter value" when it does not parse.
Result<std::string> FilterTime(std::string_view value);

// One sortable key of a store and the expression it orders by.
struct SortColumn {
  std::string_view key;
  std::string_view expr;
};
// The shared sort rule: an empty key orders by default_expr descending; a key
// of columns orders by its expression, ascending or descending; any other key
// is 400 "invalid sort key".
Error ApplySort(SelectBuilder& b, std::span<const SortColumn> columns,
                std::string_view default_expr, std::string_view key, bool asc);

}  // namespace qv::sqlutil

#endif  // QV_04_SQL_SQLUTIL_SELECT_H_
