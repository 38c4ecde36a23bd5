// Query metrics seam.
//
// Every statement sent through a database handle or one of its transactions
// (migrations included; connection set-up and BEGIN/COMMIT/ROLLBACK not) is
// reported once to the database's QueryObserver, after it ran: with its
// duration in seconds when it succeeded, without one when it failed (failed
// statements are counted, not timed). NewQueryMetrics (query_metrics.h)
// implements the observer over the metrics factory.
//
// The query label is the statement text with its literal numbers replaced by
// "?" and white space collapsed, so statements that differ only in a limit
// share one series and the label set stays bounded.
//
// Thread safety: OnQuery is called from any task; implementations must be
// safe for concurrent use.
#ifndef QV_04_SQL_DBUTIL_HOOKS_H_
#define QV_04_SQL_DBUTIL_HOOKS_H_

#include <optional>
#include <string>
#include <string_view>

namespace qv::dbutil {

class QueryObserver {
 public:
  virtual ~QueryObserver() = default;
  // database is the handle's label ("systemdb", "marketdb"); query the
  // statement label.
  virtual void OnQuery(std::string_view database, std::string_view query,
                       std::optional<double> seconds) = 0;
};

// The label of a statement text (see above). Quoted strings and identifiers
// and placeholders such as "$1" are kept.
std::string StatementLabel(std::string_view sql);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_HOOKS_H_
