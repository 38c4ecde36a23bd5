#!/usr/bin/env bash
# Runs the indicator series benchmarks: ours (Google Benchmark), then the
# same series with the npm peers of peers.js (installed here from the lock
# file). The labels of ours and the last column of the peers show the last
# value of each series, for a side-by-side check.
# Usage: bench/indicators/run.sh [extra Google Benchmark arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/build.sh indicators_bench
build/bench/indicators/indicators_bench "$@"

if ! command -v npm >/dev/null; then
  echo "npm is missing: apt-get install nodejs npm" >&2
  exit 1
fi
(cd bench/indicators && npm ci --no-audit --no-fund --loglevel=error)
node bench/indicators/peers.js
