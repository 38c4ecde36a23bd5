#!/usr/bin/env bash
# The dashboard end to end: a real "quorvane engine run --no-browser" with
# temporary directories on a free port, trading on the paper exchange whose
# market data comes from a custom-protocol exchange on 127.0.0.1
# (fake_exchange.js), driven through Debian's chromium by puppeteer-core
# (from package-lock.json, which scripts/install-deps.sh installs).
# Usage: tests/dashboard/e2e.sh [QUORVANE_BINARY [OUTPUT_DIR]]
# The screenshots go to OUTPUT_DIR (default: build/dashboard-e2e).
# Exits 77 (a skip) only when chromium is missing and cannot be installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
binary=${1:-$repo/build/src/13_cmd/quorvane/quorvane}
out=${2:-$repo/build/dashboard-e2e}

chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo -n); fi
  echo "e2e: installing chromium"
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium; } >/dev/null 2>&1 ||
     [ ! -x "$chromium" ]; then
    echo "e2e: SKIPPED: chromium is not installed and cannot be installed here"
    exit 77
  fi
fi
[ -x "$binary" ] || { echo "e2e: no quorvane program at $binary" >&2; exit 1; }

# scripts/install-deps.sh installs puppeteer-core; a fresh clone gets it here.
# Copies of this test started at once install one after the other: npm ci
# empties the folder first, under the feet of another install.
(
  flock 9
  if [ ! -f "$here/node_modules/.package-lock.json" ] ||
     [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
) 9>"$here/.install.lock"

tmp=$(mktemp -d)
exchange_pid=
engine_pid=
# What the processes end with here is no result of the test (set -e must
# not turn it into one).
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$engine_pid"
  stop "$exchange_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

node "$here/fake_exchange.js" >"$tmp/exchange.port" &
exchange_pid=$!
for _ in $(seq 50); do [ -s "$tmp/exchange.port" ] && break; sleep 0.1; done
exchange_port=$(cat "$tmp/exchange.port")

mkdir -p "$tmp/db" "$tmp/logs" "$tmp/home"
port=$(free_port)
password='E2e-Dashboard-1!'
HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CACHE_HOME="$tmp/home/cache" \
XDG_STATE_HOME="$tmp/home/state" XDG_CONFIG_HOME="$tmp/home/config" \
QUORVANE_INITIAL_ROOT_PASSWORD="$password" \
  "$binary" engine run --no-browser --db "$tmp/db" --log "$tmp/logs" --port "$port" -vv \
  >"$tmp/engine.out" 2>&1 &
engine_pid=$!

base="http://127.0.0.1:$port/"
for _ in $(seq 150); do
  curl -fsS "${base}api/version" >/dev/null 2>&1 && break
  kill -0 "$engine_pid" 2>/dev/null || break
  sleep 0.2
done
if ! curl -fsS "${base}api/version" >/dev/null 2>&1; then
  echo "e2e: the engine did not come up on port $port:" >&2
  cat "$tmp/engine.out" >&2
  exit 1
fi

rm -rf "$out"
status=0
node "$here/e2e.js" "$base" "$out" "$password" "http://127.0.0.1:$exchange_port" || status=$?
if [ "$status" -eq 0 ]; then
  # SIGTERM ends the engine cleanly.
  kill -TERM "$engine_pid"
  engine_status=0
  wait "$engine_pid" || engine_status=$?
  engine_pid=
  if [ "$engine_status" -ne 0 ]; then
    echo "e2e: the engine ended with status $engine_status after SIGTERM" >&2
    status=1
  fi
fi
if [ "$status" -ne 0 ]; then
  echo "e2e: engine output:" >&2
  tail -n 60 "$tmp/engine.out" >&2
  tail -n 60 "$tmp/logs/quorvane.log" >&2 2>/dev/null || true
fi
exit "$status"
