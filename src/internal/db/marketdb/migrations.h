// The market database's migration files, embedded at build time from
// migrations/*.sql.
#ifndef QV_INTERNAL_DB_MARKETDB_MIGRATIONS_H_
#define QV_INTERNAL_DB_MARKETDB_MIGRATIONS_H_

#include <span>

#include "internal/db/dbutil/migrate.h"

namespace qv::marketdb {

std::span<const dbutil::MigrationFile> EmbeddedMigrations();

}  // namespace qv::marketdb

#endif  // QV_INTERNAL_DB_MARKETDB_MIGRATIONS_H_
