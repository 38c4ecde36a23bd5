#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs every test.
# Usage: scripts/test.sh [--sanitize|--tsan|--fuzz] [extra ctest arguments...]
# --sanitize: every test program built with AddressSanitizer and
#   UndefinedBehaviorSanitizer, and the fuzz targets replaying their seeds
#   (the dashboard's node tests, which the plain run covers, are left out).
# --tsan: the programs labelled "concurrency" (threads, tasks, sockets) built
#   with ThreadSanitizer; for the whole suite under it:
#   scripts/build.sh --tsan && ctest --test-dir build-tsan
# --fuzz: the fuzz targets (clang-19), each run over its seed corpus plus a
#   few seconds of new input (QV_FUZZ_SECONDS; see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=()
dir=build
deps=()
targets=()
select=()
case "${1:-}" in
  --sanitize) mode=(--sanitize); dir=build-asan; targets=(all_tests); select=(-LE dashboard)
              shift ;;
  --tsan) mode=(--tsan); dir=build-tsan; targets=(concurrency_tests); select=(-L concurrency)
          shift ;;
  --fuzz) mode=(--fuzz); dir=build-fuzz; deps=(--fuzz); targets=(fuzzers); shift ;;
esac
scripts/install-deps.sh "${deps[@]}"
start=$(date +%s)
scripts/build.sh "${mode[@]}" "${targets[@]}"
built=$(date +%s)
echo "== $dir: build $((built - start))s"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure --parallel "${QV_JOBS:-$(nproc)}" "${select[@]}" "$@"
echo "== $dir: tests $(($(date +%s) - built))s"
