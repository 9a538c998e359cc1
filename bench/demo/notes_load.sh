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
ADMIN_PASSWORD=bench-admin-password

command -v wrk >/dev/null || { echo "notes_load.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
[ -x "$BIN/taloran-demo" ] || { echo "notes_load.sh: $BIN/taloran-demo is missing; build it first" >&2; exit 2; }

WORK=$(mktemp -d /tmp/taloran-notes-load.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_ready() {
  for _ in $(seq 200); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/hello', timeout=1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "notes_load.sh: server on port $1 did not come up" >&2; return 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# One wrk run; prints "requests/s p99 non2xx answered_2xx".
run_wrk() {
  local url=$1; shift
  local out rps p99 bad ok errs
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk -F': ' '/Non-2xx or 3xx responses/ {print $2}' <<<"$out")
  ok=$(awk '/^answered_2xx/ {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {gsub(/ /, ""); print}' <<<"$out")
  echo "$rps $p99 ${bad:-0} ${ok:--}${errs:+ $errs}"
}

# Milliseconds from wrk's latency text ("812.00us", "3.10ms", "1.02s").
to_ms() {
  python3 -c "import sys,re; v=sys.argv[1]; m=re.match(r'([0-9.]+)(us|ms|s)', v); \
print(float(m.group(1)) * {'us': 0.001, 'ms': 1, 's': 1000}[m.group(2)])" "$1"
}

# Notes of tenant 1 stored now.
count_notes() {  # kind url
  if [ "$1" = sqlite ]; then
    sqlite3 "${2#sqlite:///}" "SELECT count(*) FROM t_note WHERE tenant_id = 1"
  else
    psql -qtAX "$2" -c "SELECT count(*) FROM demo.t_note WHERE tenant_id = 1"
  fi
}

pass() {  # kind auth_url meta_url demo_url
  local kind=$1 auth_url=$2 meta_url=$3 demo_url=$4
  local port; port=$(free_port)
  (cd examples/demo && TALORAN_PORT=$port TALORAN_WORKERS=$THREADS TALORAN_HOST=127.0.0.1 \
    TALORAN_JWT_SECRET=bench-secret-bench-secret-bench-secret TALORAN_DEFAULT_ADMIN_PASSWORD=$ADMIN_PASSWORD \
    TALORAN_DB_AUTH_URL=$auth_url TALORAN_DB_META_URL=$meta_url TALORAN_DB_DEMO_URL=$demo_url \
    exec "$BIN/taloran-demo" --config-dir config 2>"$WORK/demo-$kind.log") &
  local pid=$!; PIDS+=("$pid")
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
  psql -qtAX "$PG_URL" -c "CREATE DATABASE $db" >/dev/null
  url="${PG_URL%/*}/$db"
  pass postgres "$url" "$url" "$url"
  psql -qtAX "$PG_URL" -c "DROP DATABASE $db WITH (FORCE)" >/dev/null
fi
