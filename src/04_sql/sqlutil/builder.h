// A SELECT statement assembled from fixed fragments with bound values.
//
// Fragments are SQL text chosen by the program (column lists, table names,
// conditions from a store's fixed tables); every value from outside is passed
// separately and bound. A "?" in a fragment marks one bound value; Build
// numbers the markers "$1", "$2", ... in order of appearance in the final
// text, so fragments must not hold a literal "?" of their own. LIMIT and
// OFFSET are bound too, which keeps the statement text the same for every
// page.
//
// Conditions are joined with AND; a condition that uses OR brings its own
// parentheses.
//
// Thread safety: a builder is a plain value; use one per thread.
#ifndef QV_04_SQL_SQLUTIL_BUILDER_H_
#define QV_04_SQL_SQLUTIL_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "04_sql/sqlutil/value.h"

namespace qv::sqlutil {

// A statement ready to run: its text and the values of its placeholders.
struct Statement {
  std::string sql;
  std::vector<Value> args;
};

class SelectBuilder {
 public:
  template <class... Args>
  SelectBuilder& Column(std::string_view expr, Args&&... args) {
    Fragment& f = columns_.emplace_back();
    f.text.assign(expr);
    (f.args.emplace_back(std::forward<Args>(args)), ...);
    return *this;
  }
  SelectBuilder& From(std::string_view table) {
    from_ = table;
    return *this;
  }
  // A join clause such as "INNER JOIN t ON a.x = t.id".
  SelectBuilder& Join(std::string_view clause) {
    joins_.emplace_back(clause);
    return *this;
  }
  // The count leaves the joins out: for joins that match exactly one row
  // each (a required foreign key) and conditions that do not name them.
  SelectBuilder& CountWithoutJoins() {
    count_joins_ = false;
    return *this;
  }
  // The count reads this table expression in place of From's (an index hint
  // that suits counting better than the page's).
  SelectBuilder& CountFrom(std::string_view table) {
    count_from_ = table;
    return *this;
  }
  // The count is this fixed statement's one value in place of a COUNT(*)
  // over the page's rows: a count the file keeps itself (by triggers), for
  // a page whose conditions select exactly the rows it counts.
  SelectBuilder& CountBy(std::string_view statement) {
    count_by_ = statement;
    return *this;
  }
  template <class... Args>
  SelectBuilder& Where(std::string_view cond, Args&&... args) {
    Fragment& f = where_.emplace_back();
    f.text.assign(cond);
    (f.args.emplace_back(std::forward<Args>(args)), ...);
    return *this;
  }
  // As Where, with the values in a list (one per "?" of cond).
  SelectBuilder& WhereValues(std::string_view cond, std::vector<Value> args) {
    where_.push_back(Fragment{std::string(cond), std::move(args)});
    return *this;
  }
  // One ordering term such as "created_at DESC".
  SelectBuilder& OrderBy(std::string_view term) {
    order_.emplace_back(term);
    return *this;
  }
  SelectBuilder& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  SelectBuilder& Offset(int64_t n) {
    offset_ = n;
    return *this;
  }

  std::optional<int64_t> limit() const { return limit_; }
  std::optional<int64_t> offset() const { return offset_; }
  bool has_conditions() const { return !where_.empty(); }

  // SELECT columns FROM table joins WHERE conditions ORDER BY terms LIMIT OFFSET.
  Statement Build() const;
  // SELECT COUNT(*) over the same table, joins and conditions (or CountBy's
  // statement).
  Statement BuildCount() const;

 private:
  struct Fragment {
    std::string text;
    std::vector<Value> args;
  };
  void AppendFrom(Statement* st, bool count = false) const;

  std::vector<Fragment> columns_;
  std::string from_;
  std::vector<std::string> joins_;
  std::vector<Fragment> where_;
  std::vector<std::string> order_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  bool count_joins_ = true;
  std::optional<std::string> count_from_;
  std::optional<std::string> count_by_;
};

// Appends fragment to st->sql with each "?" replaced by the next placeholder
// number, and its args to st->args.
void AppendFragment(Statement* st, std::string_view fragment, const std::vector<Value>& args);

}  // namespace qv::sqlutil

#endif  // QV_04_SQL_SQLUTIL_BUILDER_H_
