#!/usr/bin/env bash
# GET /api/version of two remote_serve builds and Node's plain http module
# (bench/remote/node_version.js, the same JSON) side by side: all three are
# started at once and measured by short wrk runs in rotating order, so that
# a machine whose load changes by the minute weighs on each alike. Prints
# each run's requests per second and the server's CPU time per request
# (user and system time of its process over the run), then the medians.
# Usage: bench/remote/run_rotating.sh OLD_REMOTE_SERVE [cycles] [seconds per run]
# NEW_IO / OLD_IO set the I/O threads of each (QV_IO_THREADS); pass this
# tree's own build as OLD to compare thread counts of one build.
set -euo pipefail
cd "$(dirname "$0")/../.."
old=${1:?usage: run_rotating.sh OLD_REMOTE_SERVE [cycles] [seconds]}
cycles=${2:-6}
secs=${3:-3}
new=build/bench/remote/remote_serve
QV_JOBS=${QV_JOBS:-3} bash scripts/build.sh remote_serve >/dev/null

port_of() { sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$1"; }
# The servers serve until their standard input closes.
coproc NEW { exec env QV_IO_THREADS="${NEW_IO:-}" "$new" 2>/dev/null; }
new_pid=$NEW_PID
read -r -t 120 line <&"${NEW[0]}" || { echo "$new did not start" >&2; exit 1; }
new_port=$(port_of "$line")
exec {new_in}>&"${NEW[1]}"
coproc OLD { exec env QV_IO_THREADS="${OLD_IO:-}" "$old" 2>/dev/null; }
old_pid=$OLD_PID
read -r -t 120 line <&"${OLD[0]}" || { echo "$old did not start" >&2; exit 1; }
old_port=$(port_of "$line")
nout=$(mktemp)
node bench/remote/node_version.js "$(curl -s "http://127.0.0.1:$new_port/api/version")" \
  >"$nout" </dev/null &
node_pid=$!
for _ in $(seq 100); do
  [ -s "$nout" ] && break
  sleep 0.1
done
node_port=$(port_of "$(cat "$nout")")
results=$(mktemp)
cleanup() {
  kill "$node_pid" 2>/dev/null || true
  exec {new_in}>&- 2>/dev/null || true
  rm -f "$nout" "$results"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run() {  # name port pid path
  local before after out
  before=$(cpu "$3")
  out=$(wrk -t4 -c64 -d"${secs}s" "http://127.0.0.1:$2$4")
  after=$(cpu "$3")
  awk -v n="$1" -v c=$((after - before)) -v t="$ticks" '
    /requests in/ {q = $1} /Requests\/sec/ {r = $2}
    END {printf "%-5s %10.0f req/s  %6.2f us CPU/request\n", n, r, c / t * 1e6 / q}' <<<"$out" |
    tee -a "$results"
}
for i in $(seq "$cycles"); do
  echo "-- cycle $i, load average $(cut -d' ' -f1 /proc/loadavg)"
  case $((i % 3)) in
    1) run new "$new_port" "$new_pid" /api/version; run old "$old_port" "$old_pid" /api/version
       run node "$node_port" "$node_pid" / ;;
    2) run old "$old_port" "$old_pid" /api/version; run node "$node_port" "$node_pid" /
       run new "$new_port" "$new_pid" /api/version ;;
    0) run node "$node_port" "$node_pid" /; run new "$new_port" "$new_pid" /api/version
       run old "$old_port" "$old_pid" /api/version ;;
  esac
done
echo "-- medians"
for name in new old node; do
  awk -v n="$name" '$1 == n {print $2, $4}' "$results" | sort -n | awk -v n="$name" '
    {r[NR] = $1; c[NR] = $2} END {m = int((NR + 1) / 2); printf "%-5s %10.0f req/s\n", n, r[m]}'
  awk -v n="$name" '$1 == n {print $4}' "$results" | sort -n | awk -v n="$name" '
    {c[NR] = $1} END {m = int((NR + 1) / 2); printf "%-5s %10.2f us CPU/request\n", n, c[m]}'
done
