// Reading the list query (02_util/listquery) from a request: paging, filters,
// sort keys and omissions from its form values. The query and the errors of
// its keys are the list query package's; the names here are the ones the
// handlers know them by.
#ifndef QV_05_HTTP_HTTPSERVER_QUERY_H_
#define QV_05_HTTP_HTTPSERVER_QUERY_H_

#include "01_vocab/base/error.h"
#include "02_util/listquery/query.h"

namespace qv::httpserver {
class Request;
}

namespace qv::httpserver {

using listquery::Query;
using listquery::SortKey;

// The list query of a request's form values: "limit" and "page" (unsigned
// decimals; ErrInvalidFormData otherwise), "filter-<key>" (a non-empty
// value; ErrInvalidFilterValue otherwise), "sort-<priority>-<key>" with
// "asc" or "desc" (400 "invalid sort index", "invalid sort direction",
// "duplicate sort priority", "duplicate sort key") and "omissions". Keys are
// visited in byte order, so the same request always reports the same error.
// Does not call Validate.
Result<Query> ParseQuery(const Request& r);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_QUERY_H_
