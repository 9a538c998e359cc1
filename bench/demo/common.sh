# shellcheck shell=bash
# Shell pieces shared by the demo load scripts (notes_load.sh, ab.sh); sourced, not run.
# The caller sets BENCH_NAME (its own name, for messages) before it sources this file.

ADMIN_PASSWORD=bench-admin-password
JWT_SECRET=bench-secret-bench-secret-bench-secret

# A scratch folder (WORK) and a list of the servers started (PIDS): when the script exits the servers
# are stopped and the folder removed.
bench_scratch() {  # name
  WORK=$(mktemp -d "/tmp/taloran-$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_ready() {  # port
  for _ in $(seq 200); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/hello', timeout=1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: server on port $1 did not come up" >&2
  return 1
}

# Starts the demo in the background and sets DEMO_PID. A non-empty CPU list pins it (and every thread it
# starts) to those cores.
start_demo() {  # bin demo_dir port loops auth_url meta_url demo_url log [cpus]
  local bin=$1 dir=$2 port=$3 loops=$4 auth_url=$5 meta_url=$6 demo_url=$7 log=$8 cpus=${9:-}
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  (cd "$dir" && TALORAN_PORT=$port TALORAN_WORKERS=$loops TALORAN_HOST=127.0.0.1 \
    TALORAN_JWT_SECRET=$JWT_SECRET TALORAN_DEFAULT_ADMIN_PASSWORD=$ADMIN_PASSWORD \
    TALORAN_DB_AUTH_URL=$auth_url TALORAN_DB_META_URL=$meta_url TALORAN_DB_DEMO_URL=$demo_url \
    exec "${pin[@]}" "$bin" --config-dir config 2>"$log") &
  # shellcheck disable=SC2034  # read by the caller
  DEMO_PID=$!
}

# The figures of one wrk --latency run, from its text on standard input:
# "requests/s p99 non2xx answered_2xx [socket errors]" ("-" when the script counts no answers).
wrk_fields() {
  local out rps p99 bad ok errs
  out=$(cat)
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

# A database of its own on the server PG_URL names; prints its URL.
pg_create_db() {  # name
  psql -qtAX "$PG_URL" -c "CREATE DATABASE $1" >/dev/null
  echo "${PG_URL%/*}/$1"
}
pg_drop_db() {  # name
  psql -qtAX "$PG_URL" -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)" >/dev/null
}
