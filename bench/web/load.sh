#!/usr/bin/env bash
# Load on loopback with wrk: the demo server ("/hello"; a missing path, answered 404; "/auth/register" with
# a JSON body that fails validation (422)) side by side with a bare Beast responder that gives the hello
# answer with the same number of threads and keep-alive. Prints requests/s, p99 latency,
# non-2xx answers and memory (resident after each run, peak at the end) of each server, then the ratios
# the framework is held to. Given a second build directory (an older build, say), its demo is measured in
# the same run.
#
#   bench/web/load.sh [BUILD_DIR [OTHER_BUILD_DIR]]     (default: build)
#   env: THREADS server loops (4), DURATION seconds per run (10), CONNECTIONS (64), WRK_THREADS (2)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
abs() { case $1 in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac; }
BIN=$(abs "${1:-build}")/bin
OTHER_BIN=${2:+$(abs "$2")/bin}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}

command -v wrk >/dev/null || { echo "load.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
for b in "$BIN/taloran-demo" "$BIN/bench_bare_responder" ${OTHER_BIN:+"$OTHER_BIN/taloran-demo"}; do
  [ -x "$b" ] || { echo "load.sh: $b is missing; build it first" >&2; exit 2; }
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

# Requests/s of each route per server, for the ratios at the end.
declare -A RPS

measure() {  # name pid port
  local name=$1 pid=$2 port=$3
  wrk -t1 -c8 -d2s "http://127.0.0.1:$port/hello" >/dev/null  # warm-up
  local rss0 rss=() route label result
  rss0=$(rss_kb "$pid")
  for route in hello missing invalid hello2; do
    case $route in
      hello|hello2) label="/hello"; result=$(run_wrk "http://127.0.0.1:$port/hello") ;;
      missing) label="/missing (404)"; result=$(run_wrk "http://127.0.0.1:$port/missing") ;;
      invalid) label="/auth/register (422)"
               result=$(run_wrk "http://127.0.0.1:$port/auth/register" -s "$ROOT/bench/web/invalid_register.lua") ;;
    esac
    [ "$route" = hello2 ] && label="/hello (again)"
    rss+=("$(rss_kb "$pid")")
    RPS[$name.$route]=${result%% *}
    printf '%-7s %-22s %12s %10s %8s\n' "$name" "$label" $result
  done
  printf '%-7s memory: rss after warm-up %s kB, after each run %s kB, peak %s kB\n' \
    "$name" "$rss0" "${rss[*]}" "$(peak_kb "$pid")"
}

start_demo() {  # bin port
  (cd examples/demo && TALORAN_PORT=$2 TALORAN_WORKERS=$THREADS TALORAN_HOST=127.0.0.1 \
    exec "$1/taloran-demo" --config-dir config 2>/tmp/taloran-load-demo.$$.log) &
}

run_demo() {  # name bin
  local port; port=$(free_port)
  start_demo "$2" "$port"
  local pid=$!; PIDS+=("$pid")
  wait_ready "$port"
  measure "$1" "$pid" "$port"
  kill -TERM "$pid"; wait "$pid" || true
}

echo "threads=$THREADS connections=$CONNECTIONS wrk_threads=$WRK_THREADS duration=${DURATION}s"
printf '%-7s %-22s %12s %10s %8s\n' server route "requests/s" p99 non-2xx

run_demo demo "$BIN"
[ -n "$OTHER_BIN" ] && run_demo other "$OTHER_BIN"

port=$(free_port)
"$BIN/bench_bare_responder" "$port" "$THREADS" &
bare=$!; PIDS+=("$bare")
wait_ready "$port"
measure bare "$bare" "$port"
kill -TERM "$bare"; wait "$bare" || true
rm -f /tmp/taloran-load-demo.$$.log

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "ratios (targets: bare/hello <= 1.15, hello/404 and hello/422 <= 1.3)"
for name in demo ${OTHER_BIN:+other}; do
  printf '%-7s bare/hello %s  hello/404 %s  hello/422 %s\n' "$name" \
    "$(ratio "${RPS[bare.hello]}" "${RPS[$name.hello]}")" \
    "$(ratio "${RPS[$name.hello]}" "${RPS[$name.missing]}")" \
    "$(ratio "${RPS[$name.hello]}" "${RPS[$name.invalid]}")"
done
