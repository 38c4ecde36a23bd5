#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs every test.
# Usage: scripts/test.sh [--sanitize|--plain|--tsan|--fuzz] [extra ctest arguments...]
# Without an option (or with --sanitize, the same): everything built once with
#   AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ (the
#   program, every test program, the fuzz targets as replays of their seeds,
#   the benchmarks), and every test run, the dashboard's included. One build
#   serves both the test command and the sanitizer check, so that CI compiles
#   the tests once.
# --plain: the same tests in the Release build (build/), without the seed
#   replays.
# --tsan: the programs labelled "concurrency" (threads, tasks, sockets) built
#   with ThreadSanitizer; for the whole suite under it:
#   scripts/build.sh --tsan && ctest --test-dir build-tsan
# --fuzz: the fuzz targets (clang-19), each run over its seed corpus plus a
#   few seconds of new input (QV_FUZZ_SECONDS; see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(--sanitize)
dir=build-asan
deps=()
targets=()
select=()
case "${1:-}" in
  --sanitize) shift ;;
  --plain) mode=(); dir=build; shift ;;
  --tsan) mode=(--tsan); dir=build-tsan; targets=(concurrency_tests); select=(-L concurrency)
          shift ;;
  --fuzz) mode=(--fuzz); dir=build-fuzz; deps=(--fuzz); targets=(fuzzers); shift ;;
esac
scripts/install-deps.sh "${deps[@]}"
start=$(date +%s)
scripts/build.sh "${mode[@]}" "${targets[@]}"
built=$(date +%s)
echo "== $dir: build $((built - start))s"
# The sanitizer runtimes of clang name files and lines through llvm-symbolizer.
if [ -d /usr/lib/llvm-19/bin ]; then export PATH="$PATH:/usr/lib/llvm-19/bin"; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure --parallel "${QV_JOBS:-$(nproc)}" "${select[@]}" "$@"
echo "== $dir: tests $(($(date +%s) - built))s"
