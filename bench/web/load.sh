#!/usr/bin/env bash
# Load on loopback with wrk: the demo server ("/hello", and "/demo/orders" with three dependencies and a
# JSON body) side by side with a bare Beast responder that gives the same answers with the same number of
# threads and keep-alive. Prints requests/s, p99 latency, non-2xx answers and memory (resident after each
# run, peak at the end) of both.
#
#   bench/web/load.sh [BUILD_DIR]      (default: build)
#   env: THREADS server loops (2), DURATION seconds per run (10), CONNECTIONS (64), WRK_THREADS (2)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BIN=$ROOT/${1:-build}/bin
THREADS=${THREADS:-2}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}

command -v wrk >/dev/null || { echo "load.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
for b in taloran-demo bench_bare_responder; do
  [ -x "$BIN/$b" ] || { echo "load.sh: $BIN/$b is missing; build it first" >&2; exit 2; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_ready() {
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/hello', timeout=1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "load.sh: server on port $1 did not come up" >&2; return 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
peak_kb() { awk '/^VmHWM/ {print $2}' /proc/"$1"/status; }

PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# One wrk run; prints "requests/s p99 non2xx".
run_wrk() {
  local url=$1; shift
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url")
  local rps p99 bad
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk -F': ' '/Non-2xx or 3xx responses/ {print $2}' <<<"$out")
  local errs
  errs=$(awk '/Socket errors/ {print}' <<<"$out")
  echo "$rps $p99 ${bad:-0}${errs:+ ($errs)}"
}

measure() {  # name pid port
  local name=$1 pid=$2 port=$3
  wrk -t1 -c8 -d2s "http://127.0.0.1:$port/hello" >/dev/null  # warm-up
  local rss0; rss0=$(rss_kb "$pid")
  local hello1 rss1 hello2 rss2 order rss3
  hello1=$(run_wrk "http://127.0.0.1:$port/hello"); rss1=$(rss_kb "$pid")
  order=$(run_wrk "http://127.0.0.1:$port/demo/orders" -s "$ROOT/bench/web/order.lua"); rss2=$(rss_kb "$pid")
  hello2=$(run_wrk "http://127.0.0.1:$port/hello"); rss3=$(rss_kb "$pid")
  printf '%-6s %-22s %12s %10s %8s\n' "$name" "/hello" $hello1
  printf '%-6s %-22s %12s %10s %8s\n' "$name" "/demo/orders (3 deps)" $order
  printf '%-6s %-22s %12s %10s %8s\n' "$name" "/hello (again)" $hello2
  printf '%-6s memory: rss after warm-up %s kB, after runs %s / %s / %s kB, peak %s kB\n' \
    "$name" "$rss0" "$rss1" "$rss2" "$rss3" "$(peak_kb "$pid")"
}

echo "threads=$THREADS connections=$CONNECTIONS wrk_threads=$WRK_THREADS duration=${DURATION}s"
printf '%-6s %-22s %12s %10s %8s\n' server route "requests/s" p99 non-2xx

port=$(free_port)
(cd examples/demo && TALORAN_PORT=$port TALORAN_WORKERS=$THREADS TALORAN_HOST=127.0.0.1 \
  exec "$BIN/taloran-demo" --config-dir config 2>/tmp/taloran-load-demo.$$.log) &
demo=$!; PIDS+=("$demo")
wait_ready "$port"
measure demo "$demo" "$port"
kill -TERM "$demo"; wait "$demo" || true

port=$(free_port)
"$BIN/bench_bare_responder" "$port" "$THREADS" &
bare=$!; PIDS+=("$bare")
wait_ready "$port"
measure bare "$bare" "$port"
kill -TERM "$bare"; wait "$bare" || true
rm -f /tmp/taloran-load-demo.$$.log
