#!/usr/bin/env bash
# Load test of the remote access server with wrk over loopback:
#   GET /api/version (no login), and an authenticated GET of an order page
#   of 50 out of 10,000 orders; then the WebSocket fan-out benchmark.
# Usage: bench/remote/run_wrk.sh [seconds per run] [connections] [wrk threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
conns=${2:-64}
threads=${3:-4}

if ! command -v wrk >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get install -y --no-install-recommends wrk
fi
QV_JOBS=${QV_JOBS:-3} bash scripts/build.sh remote_serve remote_fanout_bench >/dev/null

fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm "$fifo"
out=$(mktemp)
build/bench/remote/remote_serve <&3 >"$out" 2>/dev/null &
server=$!
trap 'exec 3>&-; wait $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 1 600); do
  [ -s "$out" ] && break
  sleep 0.1
done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$out")
cookie=$(sed -n 's/.*"cookie":"\([^"]*\)".*/\1/p' "$out")
ua="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"

echo "== GET /api/version"
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/api/version"
echo "== GET /api/exchange/orders?limit=50&page=1 (cookie)"
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Cookie: $cookie" -H "User-Agent: $ua" \
  "http://127.0.0.1:$port/api/exchange/orders?limit=50&page=1"
echo "== GET /api/exchange/orders?limit=50&page=100 (cookie)"
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Cookie: $cookie" -H "User-Agent: $ua" \
  "http://127.0.0.1:$port/api/exchange/orders?limit=50&page=100"
exec 3>&-
wait $server || true
echo "== ticker fan-out to 100 WebSocket clients"
build/bench/remote/remote_fanout_bench
