#!/usr/bin/env bash
# Load on loopback with wrk against one demo server: "/hello", the notes list (GET /api/notes?limit=20
# with 1,000 notes in each of two tenants) and the insert (POST /api/notes), each by a logged-in editor,
# in the same run; on SQLite, then on PostgreSQL when a server is given. Prints requests/s, p99 latency,
# non-2xx answers, the ratios to "/hello", whether every answered insert is stored, and the server's
# resident memory after each run.
#
#   bench/demo/notes_load.sh [BUILD_DIR]        (default: build)
#   env: THREADS server loops (2), DURATION seconds per run (10), CONNECTIONS (64), WRK_THREADS (2),
#        NOTES notes per tenant before the runs (1000),
#        PG_URL  a PostgreSQL server (postgresql://user@127.0.0.1:PORT/postgres) for the second pass
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BIN=$ROOT/${1:-build}/bin
THREADS=${THREADS:-2}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
NOTES=${NOTES:-1000}
BENCH_NAME=notes_load.sh
. "$ROOT/bench/demo/common.sh"

command -v wrk >/dev/null || { echo "notes_load.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
[ -x "$BIN/taloran-demo" ] || { echo "notes_load.sh: $BIN/taloran-demo is missing; build it first" >&2; exit 2; }

bench_scratch notes-load

rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# One wrk run; prints "requests/s p99 non2xx answered_2xx".
run_wrk() {
  local url=$1; shift
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url" | wrk_fields
}

pass() {  # kind auth_url meta_url demo_url
  local kind=$1 auth_url=$2 meta_url=$3 demo_url=$4
  local port; port=$(free_port)
  start_demo "$BIN/taloran-demo" examples/demo "$port" "$THREADS" "$auth_url" "$meta_url" "$demo_url" \
    "$WORK/demo-$kind.log"
  local pid=$DEMO_PID; PIDS+=("$pid")
  wait_ready "$port"

  local tokens; tokens=$(python3 "$ROOT/bench/demo/notes_setup.py" "$port" "$ADMIN_PASSWORD" "$NOTES")
  local token_a; token_a=$(sed -n 's/^TOKEN_A=//p' <<<"$tokens")
  wrk -t1 -c8 -d2s "http://127.0.0.1:$port/hello" >/dev/null  # warm-up
  TOKEN=$token_a wrk -t1 -c8 -d2s -s "$ROOT/bench/demo/notes_list.lua" "http://127.0.0.1:$port" >/dev/null

  local before; before=$(count_notes "$kind" "$demo_url")
  local rss0; rss0=$(rss_kb "$pid")
  local hello list insert hello2 rss1 rss2 rss3 rss4
  hello=$(run_wrk "http://127.0.0.1:$port/hello"); rss1=$(rss_kb "$pid")
  list=$(TOKEN=$token_a run_wrk "http://127.0.0.1:$port" -s "$ROOT/bench/demo/notes_list.lua"); rss2=$(rss_kb "$pid")
  insert=$(TOKEN=$token_a run_wrk "http://127.0.0.1:$port" -s "$ROOT/bench/demo/notes_insert.lua"); rss3=$(rss_kb "$pid")
  hello2=$(run_wrk "http://127.0.0.1:$port/hello"); rss4=$(rss_kb "$pid")
  local after; after=$(count_notes "$kind" "$demo_url")

  printf '%-8s %-24s %12s %10s %8s %10s\n' "$kind" "/hello" $hello
  printf '%-8s %-24s %12s %10s %8s %10s\n' "$kind" "GET /api/notes?limit=20" $list
  printf '%-8s %-24s %12s %10s %8s %10s\n' "$kind" "POST /api/notes" $insert
  printf '%-8s %-24s %12s %10s %8s %10s\n' "$kind" "/hello (again)" $hello2
  read -r h_rps _ <<<"$hello"; read -r h2_rps _ <<<"$hello2"
  read -r l_rps l_p99 l_bad _ <<<"$list"; read -r i_rps i_p99 i_bad i_ok _ <<<"$insert"
  python3 - "$kind" "$h_rps" "$h2_rps" "$l_rps" "$i_rps" "$(to_ms "$l_p99")" "$(to_ms "$i_p99")" \
    "$l_bad" "$i_bad" <<'PY'
import sys
kind = sys.argv[1]
h1, h2, l, i, lp, ip = map(float, sys.argv[2:8])
bad = int(sys.argv[8]) + int(sys.argv[9])
h = (h1 + h2) / 2  # "/hello" before and after, against the machine's drift
verdict = lambda ok: "met" if ok else "MISSED"
print(f"{kind:8s} list/hello {100 * l / h:.1f}% (target >= 25%: {verdict(l >= 0.25 * h)}), "
      f"insert/hello {100 * i / h:.1f}% (target >= 5%: {verdict(i >= 0.05 * h)})")
print(f"{kind:8s} p99 list {lp:.2f} ms, insert {ip:.2f} ms (target < 10 ms: {verdict(lp < 10 and ip < 10)}), "
      f"non-2xx {bad} (target 0: {verdict(bad == 0)})")
PY
  echo "$kind     inserts answered 2xx: $i_ok, stored in tenant 1 during the run: $((after - before))" \
       "($([ "$((after - before))" -ge "$i_ok" ] && echo "all present" || echo "MISSING ROWS"))"
  echo "$kind     rss kB: after warm-up $rss0, after /hello $rss1, list $rss2, insert $rss3, /hello $rss4"
  kill -TERM "$pid"; wait "$pid" || true
}

echo "threads=$THREADS connections=$CONNECTIONS wrk_threads=$WRK_THREADS duration=${DURATION}s notes/tenant=$NOTES"
printf '%-8s %-24s %12s %10s %8s %10s\n' db route "requests/s" p99 non-2xx "2xx seen"
pass sqlite "sqlite:///$WORK/auth.db" "sqlite:///$WORK/meta.db" "sqlite:///$WORK/demo.db"
if [ -n "${PG_URL:-}" ]; then
  # A database of its own on the given server, dropped at the end.
  db=taloran_notes_load_$$
  url=$(pg_create_db "$db")
  pass postgres "$url" "$url" "$url"
  pg_drop_db "$db"
fi
