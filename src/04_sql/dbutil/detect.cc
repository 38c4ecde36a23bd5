/*
 * Classifies database errors for callers: a missing row is turned into the shared not-found error,
 * and duplicate-key failures are recognised by extended code first, then by message text.
 */
#include "04_sql/dbutil/detect.h"

#include "02_util/errutil/status_error.h"
#include "04_sql/dbutil/database.h"

namespace qv::dbutil {

namespace {
constexpr int kConstraintPrimaryKey = 1555;
constexpr int kConstraintUnique = 2067;
}  // namespace

Error DetectNoRows(const Error& err) {
  if (err && err.Is(errutil::ErrNoRows)) return errutil::ErrNotFound;
  return err;
}

bool IsUniqueViolation(const Error& err, std::initializer_list<std::string_view> columns) {
  const SQLiteError* e = err.As<SQLiteError>();
  if (!e) return false;
  if (e->extended_code() != kConstraintPrimaryKey && e->extended_code() != kConstraintUnique) {
    return false;
  }
  for (std::string_view c : columns) {
    // A plain substring search: "items.id" also matches a message that names "items.id2".
    if (e->message().find(c) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::dbutil
