#!/usr/bin/env bash
# Runs the decimal benchmarks: ours against double, then the same operations
# with big.js (installed with npm into bench/node/ from its lock file).
# Usage: bench/decimal/run.sh [extra Google Benchmark arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/build.sh decimal_bench
build/bench/decimal/decimal_bench "$@"

if ! command -v npm >/dev/null; then
  echo "npm is missing: apt-get install nodejs npm" >&2
  exit 1
fi
(cd bench/node && npm ci --no-audit --no-fund --loglevel=error)
node bench/decimal/bigjs_bench.js
