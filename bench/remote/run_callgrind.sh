#!/usr/bin/env bash
# Instructions per request of GET /api/version, counted by callgrind: the
# server's own user-space work, whatever the machine's load. Each server is
# started under callgrind with instrumentation off, then a fixed number of
# requests is sent over a few keep-alive connections (the request wrk sends)
# with it on; the instructions of all threads are divided by the
# number of requests.
# Usage: bench/remote/run_callgrind.sh [requests] [connections]
# QV_OLD_SERVE names a remote_serve built from other sources, counted after
# this one's; QV_IO_THREADS is passed on (default here: 1, so that the
# count does not depend on how connections are dealt to threads).
# QV_KEEP_CALLGRIND=1 keeps the profiles (callgrind_annotate reads them).
set -euo pipefail
cd "$(dirname "$0")/../.."
requests=${1:-20000}
conns=${2:-8}
export QV_IO_THREADS=${QV_IO_THREADS:-1}

if ! command -v valgrind >/dev/null || ! command -v callgrind_control >/dev/null; then
  echo "valgrind is missing (apt-get install valgrind)" >&2
  exit 1
fi
QV_JOBS=${QV_JOBS:-3} bash scripts/build.sh remote_serve >/dev/null

servers=("new:build/bench/remote/remote_serve")
if [ -n "${QV_OLD_SERVE:-}" ]; then servers+=("old:$QV_OLD_SERVE"); fi

# Sends n requests spread over c connections, each waiting for its answer
# before the next; fails on any answer but 200.
client() {
  python3 - "$1" "$2" "$3" <<'EOF'
import selectors, socket, sys
port, n, c = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
req = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
sel = selectors.DefaultSelector()
sent = 0
done = 0
def send(s):
    global sent
    if sent < n:
        s.sendall(req)
        sent += 1
        return True
    return False
bufs = {}
for _ in range(min(c, n)):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    bufs[s] = b""
    send(s)
    sel.register(s, selectors.EVENT_READ)
while done < n:
    for key, _ in sel.select():
        s = key.fileobj
        data = s.recv(65536)
        if not data:
            sys.exit("connection closed early")
        buf = bufs[s] + data
        while True:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            head = buf[:end].decode()
            if not head.startswith("HTTP/1.1 200 "):
                sys.exit("unexpected answer: " + head.splitlines()[0])
            length = 0
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            if len(buf) < end + 4 + length:
                break
            buf = buf[end + 4 + length:]
            done += 1
            send(s)
        bufs[s] = buf
for s in bufs:
    s.close()
EOF
}

for entry in "${servers[@]}"; do
  name=${entry%%:*}
  bin=${entry#*:}
  out=$(mktemp -d)
  coproc SERVE {
    exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg.out" \
      "$bin" 2>"$out/valgrind.log"
  }
  line=""
  read -r -t 600 line <&"${SERVE[0]}" || true
  [ -n "$line" ] || { echo "$bin did not start" >&2; cat "$out/valgrind.log" >&2; exit 1; }
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$line")
  pid=$SERVE_PID
  # Warm up (connections, caches, pools), then count.
  client "$port" 1000 "$conns"
  callgrind_control -i on "$pid" >/dev/null
  client "$port" "$requests" "$conns"
  callgrind_control -i off "$pid" >/dev/null
  exec {SERVE[1]}>&-
  wait || true
  total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/valgrind.log")
  printf "== %-4s %s: %d instructions per request (%d requests, %d connections)\n" \
    "$name" "$bin" $((total / requests)) "$requests" "$conns"
  if [ -n "${QV_KEEP_CALLGRIND:-}" ]; then
    echo "   profiles kept in $out"
  else
    rm -rf "$out"
  fi
done
