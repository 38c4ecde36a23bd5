#!/usr/bin/env bash
# Configures and builds Quorvane. Usage: scripts/build.sh [--sanitize|--tsan] [ninja targets...]
# The build folder is build/ (build-asan/ or build-tsan/ for sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
  --sanitize) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
                                     "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
  --tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
                                 "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"); shift ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${QV_CMAKE_ARGS:-} >/dev/null
fi
jobs=${QV_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs" -- "$@"
