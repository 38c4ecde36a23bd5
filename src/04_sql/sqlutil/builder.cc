/*
 * Turns the collected fragments into one SELECT and its list of bound values. Text and values grow
 * together through AppendFragment, so a placeholder's number is its value's position in the list,
 * counted from 1 across columns, conditions, limit and offset.
 */
#include "04_sql/sqlutil/builder.h"

#include <cassert>

namespace qv::sqlutil {

// With one value already bound, "a = ? OR b = ?" becomes "a = $2 OR b = $3". A "?" inside a quoted
// string is taken as a marker too.
void AppendFragment(Statement* st, std::string_view fragment, const std::vector<Value>& args) {
  size_t used = 0;
  for (char c : fragment) {
    if (c != '?') {
      st->sql.push_back(c);
      continue;
    }
    st->sql.push_back('$');
    st->sql.append(std::to_string(st->args.size() + 1));
    assert(used < args.size() && "more markers than values");
    st->args.push_back(used < args.size() ? args[used] : Value());
    used++;
  }
  assert(used == args.size() && "more values than markers");
}

void SelectBuilder::AppendFrom(Statement* st, bool count) const {
  st->sql.append(" FROM ");
  st->sql.append(count && count_from_ ? *count_from_ : from_);
  for (const std::string& j : joins_) {
    if (count && !count_joins_) break;
    st->sql.push_back(' ');
    st->sql.append(j);
  }
  for (size_t i = 0; i < where_.size(); i++) {
    st->sql.append(i == 0 ? " WHERE " : " AND ");
    AppendFragment(st, where_[i].text, where_[i].args);
  }
}

Statement SelectBuilder::Build() const {
  Statement st;
  st.sql.reserve(256);
  st.sql.append("SELECT ");
  for (size_t i = 0; i < columns_.size(); i++) {
    if (i > 0) st.sql.append(", ");
    AppendFragment(&st, columns_[i].text, columns_[i].args);
  }
  AppendFrom(&st);
  for (size_t i = 0; i < order_.size(); i++) {
    st.sql.append(i == 0 ? " ORDER BY " : ", ");
    st.sql.append(order_[i]);
  }
  // An offset without a limit is left out: SQLite's grammar allows OFFSET only after LIMIT.
  if (limit_) {
    AppendFragment(&st, " LIMIT ?", {Value(*limit_)});
    if (offset_) AppendFragment(&st, " OFFSET ?", {Value(*offset_)});
  }
  return st;
}

Statement SelectBuilder::BuildCount() const {
  Statement st;
  // The fixed statement goes out with no values; joins and conditions are ignored.
  if (count_by_) {
    st.sql = *count_by_;
    return st;
  }
  st.sql.append("SELECT COUNT(*)");
  AppendFrom(&st, true);
  return st;
}

}  // namespace qv::sqlutil
