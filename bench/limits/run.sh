#!/usr/bin/env bash
# What one client can make a real `quorvane engine run` spend, and how fast
# passwords can be guessed: the engine's peak RSS under large back-tests by a
# user who may only read configurations (one, then two at once), and the
# passwords checked per second for one attacking address and for 100
# (127.0.0.1 and 127.0.1.1-100), with whether the owner can still log in
# from an address that never failed. The market data comes from the
# stand-in exchange of the custom protocol (tests/dashboard/fake_exchange.js,
# on 127.0.0.1). Everything is on loopback, bounded in count and time, and
# stops by itself.
# Usage: bench/limits/run.sh [QUORVANE_BINARY...]  (default: the Release build)
# Environment (read by client.js): QV_LIMITS_GUESS_SECONDS (20).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ $# -eq 0 ]; then set -- "$repo/build/src/13_cmd/quorvane/quorvane"; fi
limit=$(( ${QV_LIMITS_GUESS_SECONDS:-20} * 2 + 300 ))
password='Limits-Bench-1!'
export QV_FAKE_SYMBOLS='BTC_USDT=10'

tmp=
engine=
cleanup() {
  if [ -n "$engine" ]; then kill -KILL "$engine" 2>/dev/null || true; fi
  if [ -n "${EXCH_PID:-}" ]; then kill "$EXCH_PID" 2>/dev/null || true; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT

for bin in "$@"; do
  tmp=$(mktemp -d)
  coproc EXCH { exec node "$repo/tests/dashboard/fake_exchange.js" 2>/dev/null; }
  xport=""
  read -r -t 30 xport <&"${EXCH[0]}" || true
  [ -n "$xport" ] || { echo "the stand-in exchange did not start" >&2; exit 1; }
  HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" XDG_CACHE_HOME="$tmp/cache" \
    QUORVANE_INITIAL_ROOT_PASSWORD="$password" DISPLAY= WAYLAND_DISPLAY= \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
    "$bin" engine run --no-browser --port 0 --db "$tmp" >"$tmp/out" 2>"$tmp/err" </dev/null &
  engine=$!
  for _ in $(seq 300); do grep -q "Stop the engine with Ctrl-C." "$tmp/out" && break; sleep 0.1; done
  port=$(sed -n 's#.*http://localhost:\([0-9]*\).*#\1#p' "$tmp/out" | head -1)
  [ -n "$port" ] || { cat "$tmp/out" "$tmp/err" >&2; exit 1; }
  echo "== $bin"
  timeout "$limit" node "$here/client.js" "$port" "$engine" "http://127.0.0.1:$xport" "$password"
  kill -TERM "$engine"
  wait "$engine" || true
  engine=
  kill "$EXCH_PID" 2>/dev/null || true
  wait "$EXCH_PID" 2>/dev/null || true
  EXCH_PID=
  rm -rf "$tmp"
  tmp=
done
