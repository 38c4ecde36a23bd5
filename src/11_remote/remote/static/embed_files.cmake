# qv_embed_files(<output .cc> NAMESPACE <c++ namespace> FUNCTION <name> DIR <folder>
#                [DEPENDS <files or targets...>])
#
# Generates, at build time, a source file defining
#   std::span<const qv::staticfs::EmbeddedFile> <namespace>::<name>()
# over every file below <folder> (paths relative to it, "/"-separated, in
# byte order), so the files are part of the program image. The folder is
# read when the command runs, so it may itself be made by the build (list
# what makes it under DEPENDS). The generated file lives in the build tree
# only.
set(QV_EMBED_FILES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake")

function(qv_embed_files output)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;DIR" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DFUNCTION=${ARG_FUNCTION}" "-DROOT=${ARG_DIR}" -P "${QV_EMBED_FILES_SCRIPT}"
    DEPENDS ${ARG_DEPENDS} "${QV_EMBED_FILES_SCRIPT}"
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
endfunction()
