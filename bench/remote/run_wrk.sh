#!/usr/bin/env bash
# Load test of the remote access server with wrk over loopback:
#   GET /api/version (no login) beside Node's plain http module answering
#   the same JSON in the same run, and an authenticated GET of an order page
#   of 50 out of 10,000 orders (pages 1 and 100); then the WebSocket fan-out
#   benchmark.
# Usage: bench/remote/run_wrk.sh [seconds per run] [connections] [wrk threads]
# QV_OLD_SERVE names a remote_serve built from other sources (say the commit
# before a change, in a second build folder): each run is then repeated
# against it, one after the other, so both see the same machine state.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
conns=${2:-64}
threads=${3:-4}

if ! command -v wrk >/dev/null; then
  echo "wrk is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
QV_JOBS=${QV_JOBS:-3} bash scripts/build.sh remote_serve remote_fanout_bench >/dev/null

ua="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
servers=("new:build/bench/remote/remote_serve")
if [ -n "${QV_OLD_SERVE:-}" ]; then servers+=("old:$QV_OLD_SERVE"); fi

# wrk's requests per second and mean latency of one run, as "rps latency".
measure() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" |
    awk '/Requests\/sec/ {rps=$2} /^ +Latency/ {lat=$2} /Non-2xx/ {bad=$NF}
         END {printf "%10s req/s  mean latency %8s%s\n", rps, lat, bad ? "  NON-2XX: " bad : ""}'
}

# The servers serve until their standard input closes: plain pipes of
# coprocesses, so closing our end is the end of a run.
for entry in "${servers[@]}"; do
  name=${entry%%:*}
  bin=${entry#*:}
  coproc SERVE { exec "$bin" 2>/dev/null; }
  line=""
  read -r -t 120 line <&"${SERVE[0]}" || true
  [ -n "$line" ] || { echo "$bin did not start" >&2; exit 1; }
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$line")
  cookie=$(sed -n 's/.*"cookie":"\([^"]*\)".*/\1/p' <<<"$line")
  version=$(curl -s "http://127.0.0.1:$port/api/version")

  nout=$(mktemp)
  node bench/remote/node_version.js "$version" >"$nout" </dev/null &
  node_pid=$!
  for _ in $(seq 100); do
    [ -s "$nout" ] && break
    sleep 0.1
  done
  nport=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$nout")

  echo "== $name ($bin)"
  printf "%-44s" "GET /api/version"
  measure "http://127.0.0.1:$port/api/version"
  if [ -n "$nport" ]; then
    printf "%-44s" "GET / (Node http, the same JSON)"
    measure "http://127.0.0.1:$nport/"
  fi
  for page in 1 100; do
    printf "%-44s" "GET /api/exchange/orders?limit=50&page=$page"
    measure -H "Cookie: $cookie" -H "User-Agent: $ua" \
      "http://127.0.0.1:$port/api/exchange/orders?limit=50&page=$page"
  done
  kill "$node_pid"
  rm -f "$nout"
  exec {SERVE[1]}>&-
  wait
done
echo "== ticker fan-out to 100 WebSocket clients"
build/bench/remote/remote_fanout_bench
