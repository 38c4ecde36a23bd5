# qv_embed_migrations(<output .cc> NAMESPACE <c++ namespace> DIR <folder>)
#
# Generates, at build time, a source file defining
#   std::span<const qv::dbutil::MigrationFile> <namespace>::EmbeddedMigrations()
# over every <folder>/*.sql, so the migrations are part of the program. The
# generated file lives in the build tree only.
set(QV_EMBED_MIGRATIONS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_migrations_script.cmake")

function(qv_embed_migrations output)
  cmake_parse_arguments(ARG "" "NAMESPACE;DIR" "" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS "${ARG_DIR}/*.sql")
  list(SORT files)
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DFILES=${joined}" -P "${QV_EMBED_MIGRATIONS_SCRIPT}"
    DEPENDS ${files} "${QV_EMBED_MIGRATIONS_SCRIPT}"
    COMMENT "Embedding migrations of ${ARG_NAMESPACE}"
    VERBATIM)
endfunction()
