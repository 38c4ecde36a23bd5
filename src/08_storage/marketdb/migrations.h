// The market database's migration files, embedded at build time from
// migrations/*.sql.
#ifndef QV_08_STORAGE_MARKETDB_MIGRATIONS_H_
#define QV_08_STORAGE_MARKETDB_MIGRATIONS_H_

#include <span>

#include "04_sql/dbutil/migrate.h"

namespace qv::marketdb {

std::span<const dbutil::MigrationFile> EmbeddedMigrations();

}  // namespace qv::marketdb

#endif  // QV_08_STORAGE_MARKETDB_MIGRATIONS_H_
