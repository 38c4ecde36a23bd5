// The system database's migration files, embedded at build time from
// migrations/*.sql.
#ifndef QV_INTERNAL_DB_SYSTEMDB_MIGRATIONS_H_
#define QV_INTERNAL_DB_SYSTEMDB_MIGRATIONS_H_

#include <span>

#include "internal/db/dbutil/migrate.h"

namespace qv::systemdb {

std::span<const dbutil::MigrationFile> EmbeddedMigrations();

}  // namespace qv::systemdb

#endif  // QV_INTERNAL_DB_SYSTEMDB_MIGRATIONS_H_
