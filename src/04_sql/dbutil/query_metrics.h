// Query metrics over the metrics factory.
//
// NewQueryMetrics gives the QueryObserver (hooks.h) that counts every
// statement in the counter "database_queries_total" and times every
// successful one in the histogram "database_queries_seconds_duration"
// (seconds, the registry's default buckets), both labelled `database` (the
// handle's label) and `query` (the statement label). Both databases take
// their observer from the process's one factory: the registry hands the
// second caller the families the first one registered, so each family
// exists once and the databases' series differ by their `database` label.
// With metrics off (a factory without registry) there is nothing to
// observe and the observer is null, so statements cost nothing extra.
//
// Thread safety: the observer is safe for concurrent use; each series'
// handles are made once and kept.
#ifndef QV_04_SQL_DBUTIL_QUERY_METRICS_H_
#define QV_04_SQL_DBUTIL_QUERY_METRICS_H_

#include <memory>

#include "02_util/metricutil/factory.h"
#include "04_sql/dbutil/hooks.h"

namespace qv::dbutil {

std::shared_ptr<QueryObserver> NewQueryMetrics(const metricutil::Factory& factory);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_QUERY_METRICS_H_
