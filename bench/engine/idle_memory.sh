#!/usr/bin/env bash
# The idle engine's resident memory: starts `quorvane engine run --no-browser`
# on its defaults in temporary directories (a free port), waits until it
# listens and has settled, prints its VmRSS and VmHWM, and stops it with
# SIGTERM. Usage: bench/engine/idle_memory.sh [QUORVANE_BINARY [SETTLE_SECONDS]]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$repo/build/src/13_cmd/quorvane/quorvane}
settle=${2:-5}
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" XDG_CACHE_HOME="$tmp/cache" \
  "$binary" engine run --no-browser --port 0 >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -qs "dashboard is at" "$tmp/out" && break; sleep 0.1; done
grep -q "dashboard is at" "$tmp/out" || { cat "$tmp/out" >&2; exit 1; }
sleep "$settle"
grep -E "VmRSS|VmHWM" "/proc/$pid/status"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "exit status after SIGTERM: $status"
