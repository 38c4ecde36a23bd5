/*
 * Turns a list query into a partly filled SelectBuilder and holds the helpers that appliers share.
 * Select checks the limit and offset before building, binds both, then passes the filters and
 * after them the sort keys to the caller's appliers, stopping at the first error. WhereContains
 * and ApplySort add their part to the builder they are given, while ContainsPattern and FilterTime
 * only prepare values to bind.
 */
#include "04_sql/sqlutil/select.h"

#include <limits>

#include "02_util/errutil/status_error.h"
#include "02_util/listquery/query.h"

namespace qv::sqlutil {

namespace {

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// key with every "-" replaced by "_", in buf.
std::string_view SnakeKey(std::string_view key, std::string* buf) {
  if (key.find('-') == std::string_view::npos) return key;
  buf->assign(key);
  for (char& c : *buf) {
    if (c == '-') c = '_';
  }
  return *buf;
}

}  // namespace

Result<SelectBuilder> Select(const listquery::Query& query, const FilterApplier& filter,
                             const SortApplier& sort) {
  if (Error err = query.Validate()) return Fail(err);
  if (query.Limit > kMaxInt64) return Fail(errutil::NewStatus(400, "invalid limit"));
  uint64_t offset;
  // Pages count from 1, so limit 15 and page 3 give offset 30. Both tests are needed: 2^31 times
  // (2^32 + 1) is 2^63 + 2^31, which fits the unsigned product but not the signed value that is
  // bound.
  if (__builtin_mul_overflow(query.Limit, query.Page - 1, &offset) || offset > kMaxInt64) {
    return Fail(errutil::NewStatus(400, "invalid page"));
  }
  auto limit = static_cast<int64_t>(query.Limit);

  SelectBuilder b;
  b.Limit(limit).Offset(static_cast<int64_t>(offset));

  // One buffer serves all keys, so a key view is good only during the applier call; an applier
  // that keeps the key must copy it.
  std::string buf;
  if (query.Filters.empty()) {
    if (Error err = filter(b, "", "")) return Fail(err);
  }
  for (const auto& [key, value] : query.Filters) {
    if (Error err = filter(b, SnakeKey(key, &buf), value)) return Fail(err);
  }
  if (query.SortKeys.empty()) {
    if (Error err = sort(b, "", false)) return Fail(err);
  }
  for (const listquery::SortKey& k : query.SortKeys) {
    if (Error err = sort(b, SnakeKey(k.Key, &buf), k.Asc)) return Fail(err);
  }
  return b;
}

std::string ContainsPattern(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  out.push_back('%');
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

Error WhereContains(SelectBuilder& b, std::string_view column, std::string_view value) {
  if (value.empty() || value.size() > kMaxContainsValue) return listquery::ErrInvalidFilterValue;
  std::string cond(column);
  cond.append(" LIKE ? ESCAPE '\\'");
  // The column becomes SQL text as it stands and must come from code, while the value is bound.
  b.Where(cond, ContainsPattern(value));
  return Error();
}

Result<std::string> FilterTime(std::string_view value) {
  auto t = Time::ParseRFC3339(value);
  if (!t) return Fail(listquery::ErrInvalidFilterValue);
  return FormatTime(*t);
}

Error ApplySort(SelectBuilder& b, std::span<const SortColumn> columns,
                std::string_view default_expr, std::string_view key, bool asc) {
  std::string term;
  if (key.empty()) {
    term.assign(default_expr);
    term.append(" DESC");
  } else {
    const SortColumn* found = nullptr;
    for (const SortColumn& c : columns) {
      if (c.key == key) {
        found = &c;
        break;
      }
    }
    if (!found) return listquery::ErrInvalidSortKey;
    term.assign(found->expr);
    term.append(asc ? " ASC" : " DESC");
  }
  b.OrderBy(term);
  return Error();
}

}  // namespace qv::sqlutil
