#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs every test.
# Usage: scripts/test.sh [--sanitize|--tsan|--fuzz] [extra ctest arguments...]
# --fuzz builds the fuzz targets and runs each over its seed corpus plus a
# few seconds of new input (QV_FUZZ_SECONDS, see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=()
dir=build
deps=()
case "${1:-}" in
  --sanitize) mode=(--sanitize); dir=build-asan; shift ;;
  --tsan) mode=(--tsan); dir=build-tsan; shift ;;
  --fuzz) mode=(--fuzz); dir=build-fuzz; deps=(--fuzz); shift ;;
esac
scripts/install-deps.sh "${deps[@]}"
scripts/build.sh "${mode[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure --parallel "${QV_JOBS:-$(nproc)}" "$@"
