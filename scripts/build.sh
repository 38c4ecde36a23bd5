#!/usr/bin/env bash
# Configures and builds Quorvane.
# Usage: scripts/build.sh [--sanitize|--tsan|--fuzz|--program] [--configure] [ninja targets...]
# The build folders:
#   build/          (no option) Release: the program, every test and the
#                   benchmarks; scripts/run.sh runs the program from here.
#   build-asan/     --sanitize: everything with AddressSanitizer and
#                   UndefinedBehaviorSanitizer at -O0, compiled by clang-19;
#                   the build of scripts/test.sh, whose test programs, fuzz
#                   seed replays and benchmarks CI builds once.
#   build-tsan/     --tsan: ThreadSanitizer, compiled by clang-19.
# The sanitizer builds use clang-19 because it compiles this code base in
# about half the CPU time GCC 12 needs at the same flags (the CI budget);
# the Release builds, which are what runs, stay with GCC.
#   build-fuzz/     --fuzz: the libFuzzer targets, compiled by clang-19.
#   build-program/  --program: Release without tests and benchmarks, so that
#                   CI compiles the program with the optimiser's warnings.
# --configure only configures (always, even an existing folder), builds
# nothing. QV_BUILD_DIR names another folder; QV_CMAKE_ARGS adds CMake
# arguments. QV_WERROR=ON (as CI sets it) turns compiler warnings into
# errors; it is applied to an existing build folder too.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
clang=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
case "${1:-}" in
  --sanitize) dir=build-asan; flags=("${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
                                     -DQV_BUILD_BENCH=ON "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"); shift ;;
  --tsan) dir=build-tsan; flags=("${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON
                                 -DQV_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --fuzz) dir=build-fuzz; flags=("${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF
                                 -DQV_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --program) dir=build-program; flags=(-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
                                       -DQV_BUILD_BENCH=OFF); shift ;;
esac
configure_only=0
if [ "${1:-}" = "--configure" ]; then configure_only=1; shift; fi
dir=${QV_BUILD_DIR:-$dir}

if [ -n "${QV_WERROR:-}" ]; then flags+=("-DQV_WERROR=$QV_WERROR"); fi
# A folder configured for the other compiler (say a sanitizer build made
# with GCC before) is configured afresh: CMake cannot switch in place.
case " ${flags[*]} " in *" -DCMAKE_CXX_COMPILER=clang++-19 "*) want_clang=1 ;; *) want_clang=0 ;; esac
if [ -f "$dir/CMakeCache.txt" ]; then
  has_clang=0
  if grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$' "$dir/CMakeCache.txt"; then has_clang=1; fi
  if [ "$has_clang" != "$want_clang" ]; then rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"; fi
fi
if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$dir/build.ninja" ] || [ -n "${QV_WERROR:-}" ] || [ "$configure_only" = 1 ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${QV_CMAKE_ARGS:-} >/dev/null
fi
if [ "$configure_only" = 1 ]; then exit 0; fi
# Precompiled headers change between compilations only when the headers do.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
jobs=${QV_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs" -- "$@"
