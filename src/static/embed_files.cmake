# qv_embed_files(<output .cc> NAMESPACE <c++ namespace> FUNCTION <name> DIR <folder>)
#
# Generates, at build time, a source file defining
#   std::span<const qv::staticfs::EmbeddedFile> <namespace>::<name>()
# over every file below <folder> (paths relative to it, "/"-separated, in
# byte order), so the files are part of the program image. The generated
# file lives in the build tree only.
set(QV_EMBED_FILES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake")

function(qv_embed_files output)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIR}/*")
  list(SORT files)
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DFUNCTION=${ARG_FUNCTION}" "-DROOT=${ARG_DIR}" "-DFILES=${joined}"
            -P "${QV_EMBED_FILES_SCRIPT}"
    DEPENDS ${files} "${QV_EMBED_FILES_SCRIPT}"
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
endfunction()
