#!/usr/bin/env bash
# Configures and builds Quorvane.
# Usage: scripts/build.sh [--sanitize|--tsan|--fuzz|--program] [--configure] [ninja targets...]
# The build folders:
#   build/          (no option) Release: the program, every test and the
#                   benchmarks; scripts/run.sh runs the program from here.
#   build-asan/     --sanitize: everything with AddressSanitizer and
#                   UndefinedBehaviorSanitizer at -O0; the build of
#                   scripts/test.sh, whose test programs, fuzz seed replays
#                   and benchmarks CI builds once.
#   build-tsan/     --tsan: ThreadSanitizer.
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
case "${1:-}" in
  --sanitize) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=ON
                                     "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"); shift ;;
  --tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
                                 "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --fuzz) dir=build-fuzz; flags=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
                                 -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF
                                 -DQV_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --program) dir=build-program; flags=(-DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
                                       -DQV_BUILD_BENCH=OFF); shift ;;
esac
configure_only=0
if [ "${1:-}" = "--configure" ]; then configure_only=1; shift; fi
dir=${QV_BUILD_DIR:-$dir}

if [ -n "${QV_WERROR:-}" ]; then flags+=("-DQV_WERROR=$QV_WERROR"); fi
if [ ! -f "$dir/build.ninja" ] || [ -n "${QV_WERROR:-}" ] || [ "$configure_only" = 1 ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${QV_CMAKE_ARGS:-} >/dev/null
fi
if [ "$configure_only" = 1 ]; then exit 0; fi
# Precompiled headers change between compilations only when the headers do.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
jobs=${QV_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs" -- "$@"
