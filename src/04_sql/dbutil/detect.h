// Error normalisation shared by the databases' DetectError.
#ifndef QV_04_SQL_DBUTIL_DETECT_H_
#define QV_04_SQL_DBUTIL_DETECT_H_

#include <initializer_list>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::dbutil {

// The SQL layer's no-rows result (errutil::ErrNoRows) becomes the shared 404
// "not found" (errutil::ErrNotFound); anything else is returned as it is.
Error DetectNoRows(const Error& err);

// Whether err is a primary-key (1555) or unique (2067) constraint failure
// whose message names one of the "table.column" texts given.
bool IsUniqueViolation(const Error& err, std::initializer_list<std::string_view> columns);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_DETECT_H_
