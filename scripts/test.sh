#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs every test.
# Usage: scripts/test.sh [--sanitize|--tsan] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
mode=()
dir=build
case "${1:-}" in
  --sanitize) mode=(--sanitize); dir=build-asan; shift ;;
  --tsan) mode=(--tsan); dir=build-tsan; shift ;;
esac
scripts/build.sh "${mode[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure --parallel "${QV_JOBS:-$(nproc)}" "$@"
