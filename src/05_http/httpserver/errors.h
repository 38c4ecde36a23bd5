// Error values of the HTTP edge and of the list queries the stores check.
#ifndef QV_05_HTTP_HTTPSERVER_ERRORS_H_
#define QV_05_HTTP_HTTPSERVER_ERRORS_H_

#include "01_vocab/base/error.h"
#include "02_util/listquery/query.h"

namespace qv::httpserver {

extern const Error ErrUnauthorized;      // 401 "unauthorized"
extern const Error ErrNotPermitted;      // 403 "not permitted"
extern const Error ErrMethodNotAllowed;  // 405 "method not allowed"
extern const Error ErrInvalidJSONBody;   // 400 "invalid JSON body"
extern const Error ErrInvalidFormData;   // 400 "invalid form data"
// The list query's own, under the names the handlers know them by.
using listquery::ErrInvalidFilterKey;    // 400 "invalid filter key"
using listquery::ErrInvalidFilterValue;  // 400 "invalid filter value"
using listquery::ErrInvalidSortKey;      // 400 "invalid sort key"

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_ERRORS_H_
