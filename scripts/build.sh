#!/usr/bin/env bash
# Configures and builds Quorvane.
# Usage: scripts/build.sh [--sanitize|--tsan|--fuzz] [ninja targets...]
# The build folder is build/ (build-asan/ or build-tsan/ for sanitizer builds,
# build-fuzz/ for the libFuzzer targets, compiled by clang-19).
# QV_WERROR=ON (as CI sets it) turns compiler warnings into errors; it is
# applied to an existing build folder too.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
  --sanitize) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
                                     "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"); shift ;;
  --tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
                                 "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --fuzz) dir=build-fuzz; flags=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
                                 -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF
                                 -DQV_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
esac

if [ -n "${QV_WERROR:-}" ]; then flags+=("-DQV_WERROR=$QV_WERROR"); fi
if [ ! -f "$dir/build.ninja" ] || [ -n "${QV_WERROR:-}" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${QV_CMAKE_ARGS:-} >/dev/null
fi
# Precompiled headers change between compilations only when the headers do.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
jobs=${QV_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs" -- "$@"
