#!/usr/bin/env bash
# Load benchmark of a real `quorvane engine run`: 150 concurrent API clients
# on 127.0.0.1 mixing reads (orders, cycles, configurations, version) and
# writes (PATCH of an engine and of an exchange configuration) while the
# engine cycles every second over 22 symbols on a paper exchange, whose
# market data comes from a stand-in exchange of the custom protocol
# (tests/dashboard/fake_exchange.js, on 127.0.0.1). Prints per-route p50/p99/max, the
# engine's RSS before, at its peak and 30 s after the load, and its threads.
# Every run is bounded in time and count, and stops by itself.
# Usage: bench/load/run.sh [QUORVANE_BINARY...]
#   Several binaries (say an older build beside this one) are run one after
#   the other, QV_LOAD_ROUNDS times (default 1) in turn, so that they see the
#   same machine. Default: build/src/13_cmd/quorvane/quorvane.
# Environment (read by client.js): QV_LOAD_CLIENTS (150), QV_LOAD_SECONDS
# (40), QV_LOAD_AFTER (30), QV_LOAD_THINK_MS (200), QV_LOAD_MAX_REQUESTS
# (300000), QV_LOAD_WRK (seconds of wrk alone on a cycles page first; unset: none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ $# -eq 0 ]; then set -- "$repo/build/src/13_cmd/quorvane/quorvane"; fi
rounds=${QV_LOAD_ROUNDS:-1}
limit=$(( ${QV_LOAD_SECONDS:-40} + ${QV_LOAD_AFTER:-30} + 120 ))
password='Load-Bench-1!'
# The 22 symbols of the stand-in and of the engine's lineup, with their
# base prices.
QV_FAKE_SYMBOLS=
i=0
for b in BTC ETH SOL XRP ADA DOGE DOT LTC LINK AVAX ATOM TRX BCH XLM UNI ETC FIL NEAR APT ARB OP SUI; do
  QV_FAKE_SYMBOLS+="${QV_FAKE_SYMBOLS:+,}${b}_USDT=$((10 + 7 * i))"
  i=$((i + 1))
done
export QV_FAKE_SYMBOLS

tmp=
engine=
cleanup() {
  if [ -n "$engine" ]; then kill -KILL "$engine" 2>/dev/null || true; fi
  if [ -n "${EXCH_PID:-}" ]; then kill "$EXCH_PID" 2>/dev/null || true; wait "$EXCH_PID" 2>/dev/null || true; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT

run_one() {
  local bin=$1
  tmp=$(mktemp -d)
  # The stand-in prints its port, then serves until it is stopped.
  coproc EXCH { exec node "$repo/tests/dashboard/fake_exchange.js" 2>/dev/null; }
  local xport=""
  read -r -t 30 xport <&"${EXCH[0]}" || true
  [ -n "$xport" ] || { echo "the stand-in exchange did not start" >&2; exit 1; }

  HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" XDG_CACHE_HOME="$tmp/cache" \
    QUORVANE_INITIAL_ROOT_PASSWORD="$password" DISPLAY= WAYLAND_DISPLAY= \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
    "$bin" engine run --no-browser --port 0 --db "$tmp" >"$tmp/out" 2>"$tmp/err" </dev/null &
  engine=$!
  for _ in $(seq 300); do grep -q "Stop the engine with Ctrl-C." "$tmp/out" && break; sleep 0.1; done
  local port
  port=$(sed -n 's#.*http://localhost:\([0-9]*\).*#\1#p' "$tmp/out" | head -1)
  [ -n "$port" ] || { cat "$tmp/out" "$tmp/err" >&2; exit 1; }

  echo "== $bin"
  timeout "$limit" node "$here/client.js" "$port" "$engine" "http://127.0.0.1:$xport" "$password"

  kill -TERM "$engine"
  local status=0
  wait "$engine" || status=$?
  engine=
  [ "$status" = 0 ] || echo "the engine's exit status after SIGTERM: $status" >&2
  kill "$EXCH_PID" 2>/dev/null || true
  wait "$EXCH_PID" 2>/dev/null || true
  EXCH_PID=
  rm -rf "$tmp"
  tmp=
}

for _ in $(seq "$rounds"); do
  for bin in "$@"; do run_one "$bin"; done
done
