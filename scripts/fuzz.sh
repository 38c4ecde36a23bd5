#!/usr/bin/env bash
# Runs one fuzz target for a while.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#        scripts/fuzz.sh --list
# Builds TARGET in build-fuzz/ (clang-19 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), then fuzzes it from the committed seeds in
# fuzz/corpus/TARGET/ and the inputs earlier runs found, which are kept in
# build-fuzz/fuzz-corpus/TARGET/ (new ones go there, never into the seeds).
# A crash, sanitizer report, leak or time-out stops the run and leaves the
# input in build-fuzz/fuzz-crashes/TARGET/; replay it with
#   build-fuzz/fuzz/TARGET FILE
# Extra options go to libFuzzer (for example -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--list" ]; then
  sed -n 's/^qv_fuzz(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...] (targets: scripts/fuzz.sh --list)" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "unknown fuzz target: $target (see scripts/fuzz.sh --list)" >&2
  exit 2
fi

scripts/install-deps.sh --fuzz
QV_JOBS=${QV_JOBS:-3} scripts/build.sh --fuzz "$target"
scratch="build-fuzz/fuzz-corpus/$target"
crashes="build-fuzz/fuzz-crashes/$target"
mkdir -p "$scratch" "$crashes"
symbolizer=$(command -v llvm-symbolizer-19 || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
exec "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$scratch" "fuzz/corpus/$target"
