# Helpers shared by every package's CMakeLists.txt.
#
#   qv_library(<name> SOURCES <files...> [DEPS <targets...>])
#     One library target per package folder. Headers are included by their
#     path from src/ ("02_util/errutil/status_error.h").
#   qv_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#     A GoogleTest executable registered with CTest, built by the target
#     all_tests (the sanitizer stage builds only that). The label
#     "concurrency" marks programs that exercise threads, tasks and sockets:
#     the target concurrency_tests builds them, and the ThreadSanitizer stage
#     of CI runs them (scripts/test.sh --tsan).
#   qv_bench(<name> SOURCES <files...> [DEPS <targets...>])
#     A Google Benchmark executable (not run by CTest).
#   qv_fuzz(<name> SOURCES <files...> [DEPS <targets...>])
#     A libFuzzer target (with QV_FUZZ), part of the "fuzzers" target. Its
#     seed corpus is fuzz/corpus/<name>/; CTest runs every seed and then
#     QV_FUZZ_SECONDS of new input, which goes to the build tree only.
#     The sanitizer build (QV_SANITIZE) links the same target with
#     fuzz/replay_main.cc instead, as a test program labelled "fuzz" that
#     runs every seed once.

# The dashboard's web/ folder (index.html, favicon.svg, assets/), built into
# the build tree by the target qv_dashboard (src/11_remote/remote/static/
# dashboard). Whatever embeds the folder depends on qv_dashboard and on the
# stamp file, which is touched whenever the folder was rebuilt.
set(QV_DASHBOARD_DIR "${CMAKE_BINARY_DIR}/dashboard/web")
set(QV_DASHBOARD_STAMP "${CMAKE_BINARY_DIR}/dashboard/web.stamp")

# Precompiled headers: the heavy headers almost every translation unit reads
# (nlohmann-json, fmt, the standard library; GoogleTest for tests) are parsed
# once per build instead of once per file. A target whose flags differ from
# the header's owner silently falls back to reading the headers, so this only
# ever costs nothing or saves time. The header also declares the common JSON
# templates extern (cmake/pch/json_templates.h), so that the files which use
# it reference one compilation of them instead of each compiling its own.
set(QV_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> "${CMAKE_SOURCE_DIR}/cmake/pch/json_templates.h")
set(QV_TEST_PCH_HEADERS ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Unity builds: every target's sources are compiled in batches of
# QV_UNITY_BATCH_SIZE files, one translation unit per batch, so that the
# headers and the template instantiations that the files of a package share
# are compiled once per batch instead of once per file (most of a file's
# compile time goes to them). Names that are local to a file (anonymous
# namespaces, static functions) must therefore be unique within their target,
# and a file must not rely on what an earlier one declares. A file that
# cannot share a unit leaves its batch with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# and a whole target with
#   set_target_properties(<target> PROPERTIES UNITY_BUILD OFF)
# QV_UNITY=OFF compiles one file at a time, for finding such a fault.
option(QV_UNITY "Compile each target in batches of files (unity build)" ON)
set(QV_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
# Targets whose files still share local names (helpers written twice, which
# the code-health work folds into shared ones).
set(QV_UNITY_EXCLUDED_TARGETS strategy_test tool_test)

function(qv_unity name)
  if(QV_UNITY AND NOT name IN_LIST QV_UNITY_EXCLUDED_TARGETS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
    # In a batch every source is an included file, so GCC takes a .cc file's
    # own types in anonymous namespaces for types a header gives out.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

if(QV_BUILD_TESTS AND NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
  add_custom_target(all_tests)
endif()

# Test code is compiled without optimisation: it is most of the build's
# translation units and its speed does not matter; the libraries it tests keep
# the build type's optimisation.
set(QV_TEST_COMPILE_OPTIONS -O0 -g0)

if(QV_USE_PCH)
  # The owner of the shared header also holds the one compilation of the JSON
  # templates the header declares extern; whatever uses the header links it.
  add_library(qv_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch/json_templates.cc")
  target_link_libraries(qv_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json date::date-tz Threads::Threads)
  target_include_directories(qv_pch PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
  target_precompile_headers(qv_pch PRIVATE ${QV_PCH_HEADERS})
  if(QV_BUILD_TESTS)
    # An executable, so that it is compiled as position-independent
    # executable code like the test programs that reuse its header.
    file(WRITE "${CMAKE_BINARY_DIR}/qv_test_pch_main.cc" "int main() { return 0; }\n")
    add_executable(qv_test_pch "${CMAKE_BINARY_DIR}/qv_test_pch_main.cc")
    target_link_libraries(qv_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json date::date-tz
                          GTest::gmock GTest::gtest Threads::Threads)
    target_include_directories(qv_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
    target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
    target_precompile_headers(qv_test_pch PRIVATE ${QV_TEST_PCH_HEADERS})
  endif()
endif()

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    qv_unity(${name})
    if(QV_USE_PCH)
      # The shared header carries its owner's compile definitions; a package
      # without those dependencies of its own would not match it.
      target_link_libraries(${name} PRIVATE qv_pch fmt::fmt nlohmann_json::nlohmann_json date::date-tz)
      target_precompile_headers(${name} REUSE_FROM qv_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

function(qv_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  qv_unity(${name})
  add_dependencies(all_tests ${name})
  if(QV_USE_PCH)
    target_link_libraries(${name} PRIVATE qv_pch fmt::fmt nlohmann_json::nlohmann_json date::date-tz)
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1
           WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if("concurrency" IN_LIST ARG_LABELS)
      add_dependencies(concurrency_tests ${name})
    endif()
  endif()
endfunction()

function(qv_bench name)
  if(NOT QV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

if(QV_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
  find_program(QV_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
endif()

function(qv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
  if(NOT QV_FUZZ)
    if(QV_SANITIZE AND QV_BUILD_TESTS)
      add_executable(${name} ${ARG_SOURCES} "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc")
      target_link_libraries(${name} PRIVATE ${ARG_DEPS})
      target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
      target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
      add_dependencies(all_tests ${name})
      add_test(NAME ${name} COMMAND ${name} "${corpus}")
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(scratch "${CMAKE_BINARY_DIR}/fuzz-corpus/${name}")
  set(crashes "${CMAKE_BINARY_DIR}/fuzz-crashes/${name}")
  file(MAKE_DIRECTORY "${scratch}" "${crashes}")
  # New inputs land in the scratch folder (listed first); the seeds are
  # only read. A failing input is kept in the crashes folder.
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${QV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 "-artifact_prefix=${crashes}/" "${scratch}" "${corpus}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  if(QV_SYMBOLIZER)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${QV_SYMBOLIZER}")
  endif()
endfunction()
