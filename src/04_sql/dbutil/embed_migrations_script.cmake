# Run by qv_embed_migrations with -DOUTPUT, -DNAMESPACE and -DFILES ("|"-separated).
string(REPLACE "|" ";" files "${FILES}")
set(body "")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" content)
  string(FIND "${content}" ")qvsql\"" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw string terminator )qvsql\"")
  endif()
  string(APPEND body "    {\"${name}\", R\"qvsql(${content})qvsql\"},\n")
endforeach()
set(text "// Generated from the migrations folder by qv_embed_migrations; do not edit.
#include <span>

#include \"04_sql/dbutil/migrate.h\"

namespace ${NAMESPACE} {

std::span<const qv::dbutil::MigrationFile> EmbeddedMigrations() {
  static constexpr qv::dbutil::MigrationFile kFiles[] = {
${body}  };
  return kFiles;
}

}  // namespace ${NAMESPACE}
")
# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
