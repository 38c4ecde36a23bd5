// Schema migrations.
//
// The migration files of a database are embedded in the program (generated
// by CMake from the package's migrations/*.sql). Each file holds an up part
// after the line "-- +migrate Up" and a down part after "-- +migrate Down";
// only up parts are run. Migrate creates the table "migrations" (id = file
// name, applied_at = stored time) when missing, refuses a database that
// records a migration the program lacks, and applies every file not yet
// recorded, in the order of the number its name begins with, each in its own
// transaction together with its record. A failing statement rolls that file
// back and stops with the statement's error, " handling " and the file name;
// files applied before stay applied.
//
// Thread safety: runs on the database's connection like any statement.
#ifndef QV_04_SQL_DBUTIL_MIGRATE_H_
#define QV_04_SQL_DBUTIL_MIGRATE_H_

#include <functional>
#include <span>
#include <string_view>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "04_sql/dbutil/database.h"

namespace qv::dbutil {

struct MigrationFile {
  std::string_view name;  // such as "20210323100852_initial.sql"
  std::string_view sql;
};

// clock stamps applied_at (the real clock when null).
Error Migrate(const Context& ctx, Database& db, std::span<const MigrationFile> files,
              Clock* clock = nullptr);

}  // namespace qv::dbutil

#endif  // QV_04_SQL_DBUTIL_MIGRATE_H_
